// The writer over a real NTFS volume made by ntfs-3g (tests/fixtures/images/ntfs-compressed):
// compressed, resident, plain and deleted files come out as the manifest says.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ntfs/ntfs_properties.h"
#include "ntfs/ntfs_scan.h"
#include "recover/file_writer.h"
#include "recover_tree.h"
#include "storage/devices.h"
#include "testkit/fixtures.h"

namespace {

using namespace recover_test;

// Adapts a reader that fills a span into the hook's vector form: the buffer is zero-filled to
// capacity, then trimmed to the returned count; an empty result or a count above capacity fails.
bool ReadWith(std::optional<std::size_t> (*reader)(const CFileNode*, IStorageDev*, std::span<std::uint8_t>),
              std::size_t capacity, IStorageDev& device, const CFileNode& node, std::vector<std::uint8_t>& out) {
    out.assign(capacity, 0);
    const auto got = reader(&node, &device, out);
    if (!got || *got > capacity) return false;
    out.resize(*got);
    return true;
}

// Hooks backed by the NTFS engine's own readers, with resident data capped at 4096 bytes and EFS
// streams at 65536.
recover::NtfsDataReader EngineHooks() {
    recover::NtfsDataReader r;
    r.readResidentData = [](IStorageDev& d, const CFileNode& n, std::vector<std::uint8_t>& out) {
        return ReadWith(&ReadResidentData, 4096, d, n, out);
    };
    r.readEfsStream = [](IStorageDev& d, const CFileNode& n, std::vector<std::uint8_t>& out) {
        return ReadWith(&ReadEfsStream, 65536, d, n, out);
    };
    // Nodes whose properties are not NTFS report 0, the unknown unit.
    r.compressionUnitClusters = [](const CFileNode& n) -> std::uint32_t {
        const auto* p = dynamic_cast<const CNTFSFileProperties*>(n.GetProperties());
        return p != nullptr ? p->GetCompressionUnitClusters() : 0;
    };
    return r;
}

TEST(FileWriter, RealNtfsVolumeSavesAsItsManifestSays) {
    const std::string image = testkit::FixtureImage("ntfs-compressed");
    const auto manifest = testkit::LoadManifest("ntfs-compressed");
    // A missing image or manifest skips the test instead of failing it.
    if (image.empty() || !manifest) GTEST_SKIP() << "fixture ntfs-compressed absent";
    CVolumeDevice dev(image);
    ASSERT_TRUE(dev.IsOpen());
    TreePtr root(ScanNtfsVolume(&dev, 0, nullptr));
    ASSERT_NE(root, nullptr);
    auto* volume = static_cast<CFileSystemNode*>(root.get());
    volume->SetCheck(volume, false, 2);

    const recover::NtfsDataReader hooks = EngineHooks();
    recover::SaveOptions options;
    options.ntfs = &hooks;
    std::string folder;
    std::int32_t result = -1;
    ASSERT_TRUE(recover::SaveVolumeTree(nullptr, &dev, root.get(), FreshDir("ntfs"), folder, result, options));
    ASSERT_EQ(result, 0);
    int checked = 0;
    // Folders are skipped; each file's path is relative to the saved volume folder, and its
    // SHA-256 and, when the manifest gives one, its mtime seconds must match.
    for (const testkit::ManifestEntry& e : manifest->entries) {
        if (e.dir) continue;
        SCOPED_TRACE(e.path);
        const std::string path = folder + "/" + e.path;
        ASSERT_TRUE(std::filesystem::is_regular_file(path));
        EXPECT_EQ(testkit::Sha256Hex(ReadAll(path)), e.sha256);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        if (e.mtime) {
            EXPECT_EQ(st.st_mtim.tv_sec, *e.mtime);
        }
        ++checked;
    }
    // Requiring at least 8 checked files keeps a near-empty manifest or scan from passing with
    // nothing compared.
    EXPECT_GE(checked, 8);
}

}  // namespace
