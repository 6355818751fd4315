// The carved finds of one scan, ordered and unique by start sector, and their iterator.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "raw/raw_analyser.h"

// The finds of a scan counted by type code as they are taken: written by the scan's worker,
// read by a progress view on another thread while the scan runs.
class CFindCounts {
public:
    static constexpr std::size_t kCodes = 128;
    void Add(std::int32_t type) {
        if (type >= 0 && static_cast<std::size_t>(type) < kCodes)
            counts[static_cast<std::size_t>(type)].fetch_add(1, std::memory_order_relaxed);
    }
    [[nodiscard]] std::uint64_t Count(std::int32_t type) const {
        return type >= 0 && static_cast<std::size_t>(type) < kCodes
                   ? counts[static_cast<std::size_t>(type)].load(std::memory_order_relaxed)
                   : 0;
    }

private:
    std::array<std::atomic<std::uint64_t>, kCodes> counts{};
};

class CRawResultSet {
public:
    // Takes the find; none when a find with the same start sector is already held.
    CRawFileInfo* Insert(std::unique_ptr<CRawFileInfo> info) {
        if (!info) return nullptr;
        const std::int32_t type = info->type;
        return Insert(std::move(info), type);
    }
    // The same, counted under type (the type the find was claimed as, before it was sized).
    CRawFileInfo* Insert(std::unique_ptr<CRawFileInfo> info, std::int32_t type) {
        if (!info) return nullptr;
        auto [it, added] = finds.try_emplace(info->start, std::move(info));
        if (added && counts != nullptr) counts->Add(type);
        return added ? it->second.get() : nullptr;
    }
    // Counts every find taken from now on (not owned; none stops counting).
    void SetCounts(CFindCounts* sink) { counts = sink; }
    [[nodiscard]] std::size_t Size() const { return finds.size(); }
    [[nodiscard]] const std::map<std::uint64_t, std::unique_ptr<CRawFileInfo>>& Finds() const {
        return finds;
    }

private:
    std::map<std::uint64_t, std::unique_ptr<CRawFileInfo>> finds;
    CFindCounts* counts = nullptr;
};

class IIterator {
public:
    virtual ~IIterator() = default;
    virtual void First() = 0;
    virtual void Next() = 0;
    [[nodiscard]] virtual bool IsDone() const = 0;
    [[nodiscard]] virtual CRawFileInfo* Current() const = 0;
};

// The finds in start-sector order.
class SetIterator : public IIterator {
public:
    explicit SetIterator(const CRawResultSet& set) : set(set), it(set.Finds().end()) {}
    void First() override { it = set.Finds().begin(); }
    void Next() override {
        if (it != set.Finds().end()) ++it;
    }
    [[nodiscard]] bool IsDone() const override { return it == set.Finds().end(); }
    [[nodiscard]] CRawFileInfo* Current() const override {
        return it == set.Finds().end() ? nullptr : it->second.get();
    }

private:
    const CRawResultSet& set;
    std::map<std::uint64_t, std::unique_ptr<CRawFileInfo>>::const_iterator it;
};
