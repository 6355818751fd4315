/*
 * Drives the recovery writer from tests and checks what it produced. SaveWholeTree marks the
 * scanned tree's files and saves them into a fresh folder. ExpectSavedAsManifest checks one saved
 * file against a manifest entry's hash and modification time. Sha256OfFoundFile hashes a found
 * file as the writer reads it into memory. Problems are reported as gtest failures, not
 * exceptions, so callers get an empty string or false and the test goes on.
 */
#include "testkit/saved_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "model/file_node.h"
#include "testkit/tree_helpers.h"

namespace testkit {

std::string SaveWholeTree(IStorageDev& device, CFileNode* root, const std::string& tag,
                          const recover::SaveOptions& options) {
    auto* volume = static_cast<CFileSystemNode*>(root);
    volume->SetCheck(volume, false, 2);
    // The folder is wiped and recreated so that files left by an earlier run with the same tag
    // cannot pass later checks.
    const std::string destination = TempDir() + "/save-" + tag;
    std::filesystem::remove_all(destination);
    std::filesystem::create_directories(destination);
    std::string folder;
    // result starts at -1, so the check below fails unless SaveVolumeTree writes 0 to it.
    std::int32_t result = -1;
    const bool saved = recover::SaveVolumeTree(nullptr, &device, root, destination, folder, result, options);
    EXPECT_TRUE(saved);
    EXPECT_EQ(result, 0);
    // Callers get "" both when the save reports failure and when it succeeds with a nonzero
    // result.
    return saved && result == 0 ? folder : std::string();
}

bool ExpectSavedAsManifest(const std::string& path, const ManifestEntry& entry, bool checkContent) {
    if (!std::filesystem::is_regular_file(path)) {
        ADD_FAILURE() << "not saved: " << path;
        return false;
    }
    if (checkContent) {
        EXPECT_EQ(Sha256Hex(ReadAll(path)), entry.sha256) << path;
    }
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    if (entry.mtime) {
        // Only whole seconds are compared; the nanoseconds in st_mtim are ignored, and entries
        // without an mtime skip this check.
        EXPECT_EQ(st.st_mtim.tv_sec, *entry.mtime) << path;
    }
    return true;
}

std::string Sha256OfFoundFile(IStorageDev& device, CFileNode* node) {
    CRecoverContext context;
    context.device = &device;
    std::vector<std::uint8_t> bytes;
    // The context carries only the device; a read failure gives the marker string instead of a
    // hash.
    if (!recover::ReadFoundFileToMemory(context, node, bytes)) return "unreadable";
    return Sha256Hex(bytes);
}

}  // namespace testkit
