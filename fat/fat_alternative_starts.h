// Second versions of the files of a FAT32 volume found by the whole-disk scan: a file whose
// type is known gets a sibling "NAME#2.EXT" for each carved find of its type that starts at
// another sector with the same low 16 bits as its own data (a first cluster whose high word
// was lost).
#pragma once

#include "fat/fat_candidate.h"
#include "model/file_node.h"
#include "raw/raw_result_set.h"

namespace fat {

// Only on a tree whose root reports FAT32; files below the carved-files folder are left alone.
// Returns the number of entries added.
std::size_t AddAlternativeStarts(CFileSystemNode* root, const CFATSearchedPartitionInfo& partition,
                                 const CRawResultSet& rawResults);

}  // namespace fat
