// Connects the writer's NTFS-specific reads and codecs to the NTFS engine.
#pragma once

#include "model/ntfs_data_hooks.h"

namespace ntfs {

// Resident data, the encryption metadata and its raw backup stream, the compression unit and
// the decoding of compressed files.
const NtfsDataHooks& DataHooks();

// Writes size bytes of a compressed file (clusters of at most 4 KiB, units of 16 clusters):
// stored units copied, compressed units decompressed, sparse units as zeros. 0, 1 or 2.
std::int32_t WriteCompressedData(IByteSink& output, const IDataRunList& extents, std::uint64_t size,
                                 IClusterSource& clusters);

}  // namespace ntfs
