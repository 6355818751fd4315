// Moving a found file's data out: its extents read from the source, 64 KiB at a time, with
// holes and unreadable pieces as zeros; resident and compressed data through the NTFS hooks.
#pragma once

#include <cstdint>

#include "model/data_sink.h"
#include "model/file_node.h"
#include "recover/file_writer.h"

namespace recover {

// Copies size bytes of the extents, in pieces of 64 KiB; unreadable pieces and holes become
// zeros; stops early with 0 when the extents run out. 0, 1 (a write failed) or 2.
[[nodiscard]] std::int32_t CopyExtents(const IDataRunList& extents, CRecoverContext& context,
                                       IByteSink& output, std::uint64_t size);

// Takes the volume start and cluster size of node's volume into the context; false when the
// node lies in no volume.
[[nodiscard]] bool FillVolumeLocation(CRecoverContext& context, const CFileNode& node);

// Whether node's compressed data can be decoded here (the NTFS hooks say).
[[nodiscard]] bool CanDecompress(const CRecoverContext& context, const CFileNode& node);

// The file's data into out: none, resident, compressed or plain extents. 0, 1 or 2.
[[nodiscard]] std::int32_t WriteData(CRecoverContext& context, const CFileNode& node, IByteSink& out,
                                     std::uint64_t size);

// The size to write: the found size, or everything the extents hold when it is unknown.
[[nodiscard]] std::uint64_t WriteSize(const IFileProperties& p);

}  // namespace recover
