// Saving a scanned tree as a user would, and checking each saved file against its manifest.
#pragma once

#include <string>

#include "recover/file_writer.h"
#include "testkit/fixtures.h"

class CFileNode;
class IStorageDev;

namespace testkit {

// Ticks every file of root's volume tree and saves it from device into a fresh folder named
// after tag under the test folder. The folder the files went to; "" (with a test failure)
// when the save did not succeed.
std::string SaveWholeTree(IStorageDev& device, CFileNode* root, const std::string& tag,
                          const recover::SaveOptions& options = {});

// Expects a regular file at path with the manifest entry's modification time and, when
// checkContent, its sha256. True when the file is there.
bool ExpectSavedAsManifest(const std::string& path, const ManifestEntry& entry, bool checkContent = true);

// The sha256 of a found file as the writer reads it into memory; "unreadable" when it cannot.
std::string Sha256OfFoundFile(IStorageDev& device, CFileNode* node);

}  // namespace testkit
