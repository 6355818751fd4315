// Readable names for carved files from their own metadata (the date and camera of a photo,
// the artist and title of a song, the title of a PDF), for listings and for saving.
#pragma once

#include <cstddef>
#include <string>

#include "model/file_node.h"
#include "storage/storage_dev.h"

namespace volume {

// The name the content of a carved file holds (cleaned, without extension); empty for any
// other node, or when its content holds none or cannot be read. device is the scanned source
// the carved file's sectors are counted on.
[[nodiscard]] std::u16string ContentNameOf(IStorageDev* device, const CFileNode& node);

// Renames every carved file below root whose content holds a name to that name and its own
// extension ("2024-07-19 06-54-00 Canon EOS 80D.JPG"); returns how many were renamed. Two
// files of one name are told apart when they are saved, as any two files are.
std::size_t NameCarvedFilesFromContent(IStorageDev* device, CFileNode* root);

} // namespace volume
