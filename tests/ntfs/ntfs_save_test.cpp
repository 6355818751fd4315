// The writer over a real NTFS volume made by ntfs-3g (tests/fixtures/images/ntfs-compressed):
// compressed, resident, plain and deleted files come out as the manifest says.
#include <gtest/gtest.h>

#include <filesystem>

#include "ntfs/ntfs_data_hooks.h"
#include "ntfs/ntfs_properties.h"
#include "ntfs/ntfs_scan.h"
#include "recover/file_writer.h"
#include "recover/recover_tree.h"
#include "storage/devices.h"
#include "testkit/fixtures.h"
#include "testkit/saved_files.h"

namespace {

using namespace recover_test;

// Scans the fixture image into a tree, saves the whole tree, then checks each file entry of the
// manifest against its saved copy. The test skips rather than fails when the image or the manifest
// is absent.
TEST(NtfsSave, RealNtfsVolumeSavesAsItsManifestSays) {
    const std::string image = testkit::FixtureImage("ntfs-compressed");
    const auto manifest = testkit::LoadManifest("ntfs-compressed");
    if (image.empty() || !manifest) GTEST_SKIP() << "fixture ntfs-compressed absent";
    CVolumeDevice dev(image);
    ASSERT_TRUE(dev.IsOpen());
    TreePtr root(ScanNtfsVolume(&dev, 0, nullptr));
    ASSERT_NE(root, nullptr);
    recover::SaveOptions options;
    // The NTFS data hooks let the writer produce files whose data is held inside the record rather
    // than in clusters.
    options.ntfs = &ntfs::DataHooks();
    const std::string folder = testkit::SaveWholeTree(dev, root.get(), "ntfs", options);
    ASSERT_FALSE(folder.empty());
    int checked = 0;
    for (const testkit::ManifestEntry& e : manifest->entries) {
        if (e.dir) continue;
        SCOPED_TRACE(e.path);
        checked += testkit::ExpectSavedAsManifest(folder + "/" + e.path, e) ? 1 : 0;
    }
    // Only entries that matched are counted. The floor of 8 catches a save that writes too few
    // files to exercise the compressed, resident, plain and deleted cases.
    EXPECT_GE(checked, 8);
}

}  // namespace
