// The carved finds of one scan, ordered and unique by start sector, and their iterator.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "raw/raw_analyser.h"

class CRawResultSet {
public:
    // Takes the find; none when a find with the same start sector is already held.
    CRawFileInfo* Insert(std::unique_ptr<CRawFileInfo> info) {
        if (!info) return nullptr;
        auto [it, added] = finds.try_emplace(info->start, std::move(info));
        return added ? it->second.get() : nullptr;
    }
    [[nodiscard]] std::size_t Size() const { return finds.size(); }
    [[nodiscard]] const std::map<std::uint64_t, std::unique_ptr<CRawFileInfo>>& Finds() const {
        return finds;
    }

private:
    std::map<std::uint64_t, std::unique_ptr<CRawFileInfo>> finds;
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
