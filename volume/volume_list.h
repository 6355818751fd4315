// The volumes of a source: the partitions of its table with the file system each holds and
// the size that file system declares, or the one file system of a disk without a table.
#pragma once

#include "storage/partition_table.h"

namespace volume {

// Fills list and returns its size; 0 for a dynamic disk (its volumes come from its database).
// A disk whose sector 0 holds a file system lists it first, as the whole device; each
// partition takes exactly the size its file system declares when that fits its entry.
int ListVolumes(IStorageDev* disk, PartitionList& list);

}  // namespace volume
