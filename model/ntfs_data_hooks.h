// What the writer asks of NTFS, as hooks set by the NTFS engine, so that the writer builds
// on the found-file model alone: resident data, the encryption metadata and its raw backup
// stream, and compressed data.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "model/data_sink.h"
#include "model/data_run_list.h"

class CFileNode;
class IStorageDev;

struct NtfsDataHooks {
    // The resident data of node (at most 4096 bytes), read through device from its file
    // record with the fix-ups applied. False when it cannot be read.
    std::function<bool(IStorageDev& device, const CFileNode& node, std::vector<std::uint8_t>& data)>
        readResidentData;
    // The $EFS metadata of an encrypted node (at most 65536 bytes). False when absent.
    std::function<bool(IStorageDev& device, const CFileNode& node, std::vector<std::uint8_t>& metadata)>
        readEfsStream;
    // The compression unit of a compressed node in clusters; 0 when unknown.
    std::function<std::uint32_t(const CFileNode& node)> compressionUnitClusters;
    // Whether compressed data in units of unitClusters clusters (0: unknown) of
    // sectorsPerCluster sectors can be decoded. None: it cannot.
    std::function<bool(std::uint32_t unitClusters, std::uint32_t sectorsPerCluster)> canDecompress;
    // Writes size bytes of compressed data: stored units copied, compressed units decoded,
    // sparse units as zeros. 0 done, 1 a write failed, 2 cancelled.
    std::function<std::int32_t(IByteSink& output, const IDataRunList& extents, std::uint64_t size,
                               IClusterSource& clusters)>
        writeCompressed;
    // The raw backup stream of an encrypted file of fileSize bytes, written into file.
    std::function<std::unique_ptr<IFramedSink>(IByteSink& file, std::uint64_t fileSize)> makeEfsStream;
};
