// The ordered extents of a found file's data.
#pragma once

#include <cstdint>
#include <vector>

#include "support/node_pool.h"

// One extent: `length` allocation units from unit `start` of the volume; start -1 is a sparse
// hole that reads as zeros.
struct DataRun {
    std::int64_t start = 0;
    std::uint64_t length = 0;
};

inline constexpr std::int64_t kSparseRun = -1;

// The extents of one file; from the node pool, as the file's node is.
using DataRunVector = std::vector<DataRun, support::PoolAllocator<DataRun>>;

class IDataRunList {
public:
    HALYARD_POOLED_STORAGE
    virtual ~IDataRunList() = default;
    // True only for data held inside an NTFS file record.
    [[nodiscard]] virtual bool IsResident() const { return false; }
    // Byte offset of resident data inside the single extent's first sector; 0 otherwise.
    [[nodiscard]] virtual std::int32_t GetResidentOffset() const { return 0; }

    void Append(std::int64_t start, std::uint64_t length) { runs.push_back({start, length}); }
    void Append(const DataRun& run) { runs.push_back(run); }
    void Reserve(std::size_t count) { runs.reserve(count); }

    // Cursor walk: First, then Next until none. One cursor per list.
    const DataRun* First() {
        cursor = 0;
        return cursor < runs.size() ? &runs[cursor] : nullptr;
    }
    const DataRun* Next() {
        if (cursor < runs.size()) ++cursor;
        return cursor < runs.size() ? &runs[cursor] : nullptr;
    }
    [[nodiscard]] bool AtEnd() const { return cursor >= runs.size(); }

    // Cursor-free access for readers that may overlap.
    [[nodiscard]] const DataRunVector& Runs() const { return runs; }
    [[nodiscard]] std::size_t Count() const { return runs.size(); }
    // Sum of the extents' lengths in allocation units.
    [[nodiscard]] std::uint64_t TotalUnits() const {
        std::uint64_t total = 0;
        for (const DataRun& r : runs) total += r.length;
        return total;
    }

    IDataRunList() = default;
    IDataRunList(const IDataRunList&) = delete;
    IDataRunList& operator=(const IDataRunList&) = delete;

private:
    DataRunVector runs;
    std::size_t cursor = 0;
};
