// Files named inside a container (VMDK extents, EWF segments, split-raw pieces, qcow backing
// files) are hostile: only regular files in the image's folder or below are read, never one
// reached through a link out of it, never a FIFO, device or socket.
#include "storage/image_member.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "storage/image_dev.h"
#include "storage/image_open.h"
#include "testkit/container_fixtures.h"
#include "testkit/fixtures.h"

namespace {

namespace fs = std::filesystem;

// Size, in sectors, of the single FLAT extent the descriptor declares.
constexpr std::uint64_t kExtentSectors = 64;

// Empties and recreates a folder under the test folder, so no files or links from an earlier run
// remain.
fs::path FreshFolder(const std::string& name) {
    const fs::path dir = fs::path(testkit::TempDir()) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A monolithic flat VMDK: a text descriptor naming one raw extent of 64 sectors.
std::string Descriptor(const std::string& extent) {
    // The extent name goes inside the quotes unchanged, so a case can write any name, including
    // ones that must be refused.
    return "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
           "createType=\"monolithicFlat\"\n\n# Extent description\nRW " +
           std::to_string(kExtentSectors) + " FLAT \"" + extent +
           "\" 0\n\n# The Disk Data Base\n#DDB\n\nddb.virtualHWVersion = \"4\"\n"
           "ddb.geometry.cylinders = \"1\"\nddb.geometry.heads = \"16\"\n"
           "ddb.geometry.sectors = \"63\"\nddb.adapterType = \"ide\"\n";
}

// Every byte of the extent is fill, so the first byte read tells which file was opened: 'G' for
// the good one, 'S' for the secret outside.
std::string Extent(char fill) { return std::string(kExtentSectors * kSectorSize, fill); }

// Opens dir/disk.vmdk and reads its first sector: the fill byte, or 0 with the reason.
char FirstByte(const fs::path& image, std::string& error) {
    // On failure, error holds the reason and 0 is returned, a value that equals no fill byte used
    // here.
    auto dev = storage::OpenImageFile(image.string(), error);
    if (!dev) return 0;
    std::vector<std::uint8_t> sector(kSectorSize);
    if (!dev->ReadSectors(sector.data(), 0, 1)) {
        error = "read failed: " + storage::ImageLastError(dev.get());
        return 0;
    }
    return static_cast<char>(sector[0]);
}

}  // namespace

TEST(ImageMember, VmdkExtentsAreReadOnlyFromRegularFilesInTheImageFolder) {
    const fs::path outside = FreshFolder("member-outside");
    // A file outside every image folder: any case that reads 'S' has followed a name out of its
    // folder.
    WriteFile(outside / "secret.img", Extent('S'));
    struct Case {
        const char* name;
        std::string extent;                          // as the descriptor names it
        std::function<void(const fs::path&)> setup;  // makes it in the image's folder
        const char* reason;                          // empty: opens and reads 'G'
    };
    // Reused by cases whose extent must be the good file beside the descriptor.
    const auto good = [](const fs::path& dir) { WriteFile(dir / "good-flat.vmdk", Extent('G')); };
    const Case cases[] = {
        {"an extent beside the descriptor", "good-flat.vmdk", good, ""},
        {"an extent in a sub-folder",
         "sub/good-flat.vmdk",
         [](const fs::path& dir) {
             fs::create_directories(dir / "sub");
             WriteFile(dir / "sub/good-flat.vmdk", Extent('G'));
         },
         ""},
        // The library's own join of a folder and such a name reads past its buffer (seen with
        // AddressSanitizer): the extent is found here and handed over open.
        {"an extent in a sub-folder with a long name",
         std::string(60, 'a') + "/good-flat.vmdk",
         [](const fs::path& dir) {
             fs::create_directories(dir / std::string(60, 'a'));
             WriteFile(dir / std::string(60, 'a') / "good-flat.vmdk", Extent('G'));
         },
         ""},
        {"a symbolic link that stays in the folder",
         "link-flat.vmdk",
         [&](const fs::path& dir) {
             good(dir);
             fs::create_symlink("good-flat.vmdk", dir / "link-flat.vmdk");
         },
         ""},
        {"a symbolic link out of the folder to a secret",
         "x-flat.vmdk",
         [&](const fs::path& dir) { fs::create_symlink(outside / "secret.img", dir / "x-flat.vmdk"); },
         "x-flat.vmdk leads out of the image's folder"},
        {"a symbolic link to a device node",
         "x-flat.vmdk",
         [](const fs::path& dir) { fs::create_symlink("/dev/null", dir / "x-flat.vmdk"); },
         "x-flat.vmdk leads out of the image's folder"},
        {"a sub-folder that is a link out of the folder",
         "sub/secret.img",
         [&](const fs::path& dir) { fs::create_directory_symlink(outside, dir / "sub"); },
         "secret.img leads out of the image's folder"},
        {"a name that climbs out with ..",
         "../member-outside/secret.img",
         {},
         "leads out of the image's folder (..)"},
        {"an absolute path", (outside / "secret.img").string(), {}, "is an absolute path"},
        {"a name with a backslash", "sub\\good-flat.vmdk", good, "holds a backslash"},
        {"a symbolic link to nothing",
         "x-flat.vmdk",
         [](const fs::path& dir) { fs::create_symlink("gone-flat.vmdk", dir / "x-flat.vmdk"); },
         "is a symbolic link to nothing that exists"},
        {"a folder", "x-flat.vmdk", [](const fs::path& dir) { fs::create_directory(dir / "x-flat.vmdk"); },
         "x-flat.vmdk is a folder, not a regular file"},
        {"a missing extent", "gone-flat.vmdk", {}, "extent \"gone-flat.vmdk\" was not found beside it"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own numbered folder, so a link or folder made by one case cannot
        // affect another.
        const fs::path dir = FreshFolder("member-vmdk-" + std::to_string(n++));
        if (c.setup) c.setup(dir);
        // The descriptor is written last, after the extent or link that the case sets up.
        WriteFile(dir / "disk.vmdk", Descriptor(c.extent));
        std::string error;
        const char byte = FirstByte(dir / "disk.vmdk", error);
        // A case with an empty reason must read 'G'. Every other case must fail, with both its
        // reason and the descriptor's name in the message.
        if (std::string(c.reason).empty()) {
            EXPECT_EQ(byte, 'G') << error;
        } else {
            EXPECT_EQ(byte, 0);
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
            EXPECT_NE(error.find("disk.vmdk"), std::string::npos) << error;
        }
    }
}

// A FIFO waits for a writer when it is opened for reading: the extent, the piece and the image
// itself must be refused without opening them. Each runs in a child that an alarm ends, so a
// regression fails here at once instead of hanging the run.
TEST(ImageMember, FifosAreRefusedWithoutWaiting) {
    // The threadsafe style re-runs the test binary for each child, so the child starts without the
    // parent's other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path dir = FreshFolder("member-fifo");
    // Three FIFOs: one as the VMDK extent, one as the image itself, and one as the second piece of
    // a split raw image whose first piece, d.001, is a regular file.
    ASSERT_EQ(::mkfifo((dir / "x-flat.vmdk").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "named.img").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "d.002").c_str(), 0600), 0);
    WriteFile(dir / "disk.vmdk", Descriptor("x-flat.vmdk"));
    WriteFile(dir / "d.001", std::string(1024, 'x'));
    struct Case { const char* name; const char* file; const char* reason; };
    const Case cases[] = {
        {"a VMDK extent", "disk.vmdk", "x-flat.vmdk is a FIFO"},
        {"the image itself", "named.img", "named.img: is a FIFO"},
        {"a split raw piece", "d.001", "piece d.002 is a FIFO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / c.file).string();
        // The child exits 0 only if the open is refused, and its stderr, which carries the error,
        // must match the reason. If the open blocks, the alarm's signal ends the child, which then
        // gives no exit code 0.
        EXPECT_EXIT(
            {
                ::alarm(10);
                std::string error;
                const bool opened = storage::OpenImageFile(path, error) != nullptr;
                std::fprintf(stderr, "%s\n", error.c_str());
                std::_Exit(opened ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), c.reason);
    }
}

TEST(ImageMember, ResolverRefusesBeforeOpening) {
    const fs::path dir = FreshFolder("member-resolver");
    // Sets up a file beside the folder root, one below it, a FIFO and a sub-folder for the cases
    // to look up.
    WriteFile(dir / "a.img", "data");
    fs::create_directories(dir / "sub");
    WriteFile(dir / "sub/b.img", "data");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // stored is the name as the container holds it. how says whether an absolute name may be
    // looked for by its base name. path is the file expected when the status is kOpened.
    struct Case { const char* name; std::string stored; storage::StoredName how; storage::MemberStatus status; std::string path; };
    const std::string root = dir.string();
    const auto relative = storage::StoredName::kRelative;
    const auto byBase = storage::StoredName::kAbsoluteByBaseName;
    // kAbsent, a name that is allowed but missing, is kept apart from kRefused. ".." anywhere is
    // refused even when looking up by base name, and so are an empty name, a FIFO and a folder.
    const Case cases[] = {
        {"beside", "a.img", relative, storage::MemberStatus::kOpened, root + "/a.img"},
        {"below", "sub/b.img", relative, storage::MemberStatus::kOpened, root + "/sub/b.img"},
        {"./ in front", "./a.img", relative, storage::MemberStatus::kOpened, root + "/a.img"},
        {"absolute, by base name", "/somewhere/else/a.img", byBase, storage::MemberStatus::kOpened, root + "/a.img"},
        {"Windows path, by base name", "C:\\vms\\a.img", byBase, storage::MemberStatus::kOpened, root + "/a.img"},
        {"absolute, relative only", "/somewhere/else/a.img", relative, storage::MemberStatus::kRefused, ""},
        {"absolute base name that is ..", "/x/..", byBase, storage::MemberStatus::kRefused, ""},
        {"..", "../a.img", byBase, storage::MemberStatus::kRefused, ""},
        {".. in the middle", "sub/../a.img", relative, storage::MemberStatus::kRefused, ""},
        {"empty", "", byBase, storage::MemberStatus::kRefused, ""},
        {"FIFO", "pipe", relative, storage::MemberStatus::kRefused, ""},
        {"folder", "sub", relative, storage::MemberStatus::kRefused, ""},
        {"absent", "c.img", relative, storage::MemberStatus::kAbsent, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const storage::MemberLookup found = storage::OpenMember(root, root, c.stored, c.how);
        EXPECT_EQ(found.status, c.status) << found.reason;
        if (c.status == storage::MemberStatus::kOpened) {
            // The opened member reports its canonical path, so the expected path goes through
            // fs::canonical too.
            EXPECT_EQ(found.file.path, fs::canonical(c.path).string());
            EXPECT_TRUE(found.file.Valid());
        }
        if (c.status == storage::MemberStatus::kRefused) {
            // Every refusal must carry a non-empty reason.
            EXPECT_FALSE(found.reason.empty());
        }
    }
}

// Backing files named in a qcow2 overlay: an absolute name is looked for by its last
// component beside the image; relative names may go down, never up or out.
TEST(ImageMember, QcowBackingFilesAreLookedUpInTheImageFolder) {
    const std::string fixtures = testkit::ContainerFixtureDir();
    if (fixtures.empty()) GTEST_SKIP() << "container fixtures absent";
    std::ifstream in(fixtures + "/mbr3-overlay.qcow2", std::ios::binary);
    std::string overlay((std::istreambuf_iterator<char>(in)), {});
    // Reads width bytes at offset at as a big-endian number, the byte order of qcow2 header
    // fields.
    auto be = [&](std::size_t at, std::size_t width) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<std::uint8_t>(overlay[at + i]);
        return v;
    };
    // In the qcow2 header, the backing file name's offset is the 8 bytes at 8 and its length is
    // the 4 bytes at 16.
    const std::uint64_t nameAt = be(8, 8);
    const std::uint64_t nameSize = be(16, 4);
    ASSERT_EQ(overlay.substr(nameAt, nameSize), "mbr3-base.qcow2");
    // The name is followed by padding up to its cluster's end: room for a longer one.
    ASSERT_EQ(overlay.find_first_not_of('\0', nameAt + nameSize), overlay.find_first_not_of('\0', nameAt + 200));
    // Makes a copy of the overlay that names another backing file: it clears the 200 bytes, writes
    // the name and stores its length big-endian at 16. A name must fit in those 200 bytes.
    auto withBacking = [&](const std::string& name) {
        std::string copy = overlay;
        std::fill(copy.begin() + static_cast<std::ptrdiff_t>(nameAt),
                  copy.begin() + static_cast<std::ptrdiff_t>(nameAt + 200), '\0');
        copy.replace(nameAt, name.size(), name);
        // Byte i takes bits 31-24, 23-16, 15-8 and 7-0 in turn, so a 15-byte name gives 0, 0, 0,
        // 15.
        for (std::size_t i = 0; i < 4; ++i) copy[16 + i] = static_cast<char>(name.size() >> (24 - 8 * i));
        return copy;
    };
    const fs::path outside = FreshFolder("member-qcow-outside");
    // The base image exists outside, so a case that opens must have found a copy inside the folder
    // rather than followed the name out.
    fs::copy_file(fixtures + "/mbr3-base.qcow2", outside / "mbr3-base.qcow2");
    struct Case {
        const char* name;
        std::string backing;
        std::function<void(const fs::path&)> setup;
        const char* reason;  // empty: opens with the backing file inside the folder
    };
    const auto beside = [&](const fs::path& dir) { fs::copy_file(fixtures + "/mbr3-base.qcow2", dir / "mbr3-base.qcow2"); };
    // An absolute or Windows name is found by its last component beside the overlay. An absolute
    // name whose base file is absent beside the overlay fails with "which was not found", even
    // though the file exists at that path.
    const Case cases[] = {
        {"an absolute path, found by its base name", "/vm/images/elsewhere/mbr3-base.qcow2", beside, ""},
        {"a Windows path, found by its base name", "D:\\vm\\mbr3-base.qcow2", beside, ""},
        {"a sub-folder",
         "base/mbr3-base.qcow2",
         [&](const fs::path& dir) {
             fs::create_directories(dir / "base");
             fs::copy_file(fixtures + "/mbr3-base.qcow2", dir / "base/mbr3-base.qcow2");
         },
         ""},
        {"an absolute path to a file outside, absent beside", (outside / "mbr3-base.qcow2").string(), {},
         "which was not found"},
        {"a name that climbs out", "../member-qcow-outside/mbr3-base.qcow2", {}, "leads out of the image's folder (..)"},
        {"a symbolic link out of the folder",
         "mbr3-base.qcow2",
         [&](const fs::path& dir) { fs::create_symlink(outside / "mbr3-base.qcow2", dir / "mbr3-base.qcow2"); },
         "mbr3-base.qcow2 leads out of the image's folder"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = FreshFolder("member-qcow-" + std::to_string(n++));
        if (c.setup) c.setup(dir);
        WriteFile(dir / "overlay.qcow2", withBacking(c.backing));
        std::string error;
        auto dev = storage::OpenImageFile((dir / "overlay.qcow2").string(), error);
        if (std::string(c.reason).empty()) {
            ASSERT_NE(dev, nullptr) << error;
            const auto info = storage::DescribeImage(dev.get());
            ASSERT_TRUE(info.has_value());
            // The description is expected to hold two facts, the second being the backing file's
            // path, which must start with the canonical image folder.
            ASSERT_EQ(info->facts.size(), 2u);
            EXPECT_EQ(info->facts[1].value.rfind(fs::canonical(dir).string() + "/", 0), 0u) << info->facts[1].value;
        } else {
            EXPECT_EQ(dev, nullptr);
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        }
    }
}

TEST(ImageMember, EwfSegmentLinkedOutOfTheFolderIsRefused) {
    const std::string fixtures = testkit::ContainerFixtureDir();
    if (fixtures.empty()) GTEST_SKIP() << "container fixtures absent";
    const fs::path dir = FreshFolder("member-ewf");
    const fs::path outside = FreshFolder("member-ewf-outside");
    // Only E02 lives outside, reached through a link, so the set can open only once E02 is copied
    // in beside E01, E03 and E04.
    for (const char* f : {"mbr3.E01", "mbr3.E03", "mbr3.E04"}) fs::copy_file(fixtures + "/" + f, dir / f);
    fs::copy_file(fixtures + "/mbr3.E02", outside / "mbr3.E02");
    fs::create_symlink(outside / "mbr3.E02", dir / "mbr3.E02");
    std::string error;
    // The one linked segment makes the whole open fail, and the message names that segment.
    EXPECT_EQ(storage::OpenImageFile((dir / "mbr3.E01").string(), error), nullptr);
    EXPECT_NE(error.find("EWF segment mbr3.E02 leads out of the image's folder"), std::string::npos) << error;
    // The same segment beside the others is read.
    fs::remove(dir / "mbr3.E02");
    fs::copy_file(outside / "mbr3.E02", dir / "mbr3.E02");
    error.clear();
    EXPECT_NE(storage::OpenImageFile((dir / "mbr3.E01").string(), error), nullptr) << error;
}

TEST(ImageMember, LibraryMessagesNameTheMemberNotItsDescriptor) {
    storage::MemberFile f;
    f.name = "disk.vmdk";
    f.path = "/x/disk.vmdk";
    // A duplicate of descriptor 0 gives a real open descriptor for LibraryPath to name.
    f.fd = storage::platform::Fd(::dup(0));
    ASSERT_TRUE(f.Valid());
    const std::string lib = f.LibraryPath();
    // LibraryPath is expected to be the /proc/self/fd path of the descriptor; without /proc the
    // test is skipped.
    if (lib.rfind("/proc/self/fd/", 0) != 0) GTEST_SKIP() << "/proc is not mounted";
    // Descriptor 5 must not be replaced inside descriptor 57.
    EXPECT_EQ(storage::NameMembersIn("unable to open " + lib + ", nor " + lib + "7", f),
              "unable to open disk.vmdk, nor " + lib + "7");
}
