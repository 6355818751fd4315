// The writer over a real NTFS volume made by ntfs-3g (tests/fixtures/images/ntfs-compressed):
// compressed, resident, plain and deleted files come out as the manifest says.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ntfs/ntfs_data_hooks.h"
#include "ntfs/ntfs_properties.h"
#include "ntfs/ntfs_scan.h"
#include "recover/file_writer.h"
#include "recover/recover_tree.h"
#include "storage/devices.h"
#include "testkit/fixtures.h"

namespace {

using namespace recover_test;

TEST(NtfsSave, RealNtfsVolumeSavesAsItsManifestSays) {
    const std::string image = testkit::FixtureImage("ntfs-compressed");
    const auto manifest = testkit::LoadManifest("ntfs-compressed");
    if (image.empty() || !manifest) GTEST_SKIP() << "fixture ntfs-compressed absent";
    CVolumeDevice dev(image);
    ASSERT_TRUE(dev.IsOpen());
    TreePtr root(ScanNtfsVolume(&dev, 0, nullptr));
    ASSERT_NE(root, nullptr);
    auto* volume = static_cast<CFileSystemNode*>(root.get());
    volume->SetCheck(volume, false, 2);

    recover::SaveOptions options;
    options.ntfs = &ntfs::DataHooks();
    std::string folder;
    std::int32_t result = -1;
    ASSERT_TRUE(recover::SaveVolumeTree(nullptr, &dev, root.get(), FreshDir("ntfs"), folder, result, options));
    ASSERT_EQ(result, 0);
    int checked = 0;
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
    EXPECT_GE(checked, 8);
}

}  // namespace
