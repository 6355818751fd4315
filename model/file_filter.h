// Node filters and the filtered copy of a found-file tree.
#pragma once

#include <cstdint>

#include "model/file_node.h"

class IFileFilter {
public:
    virtual ~IFileFilter() = default;
    [[nodiscard]] virtual bool Accept(const IFileProperties& properties) const = 0;
};

// Passes entries with a non-zero state (mask -1 passes everything with a valid state).
class CFileStateFilter : public IFileFilter {
public:
    explicit CFileStateFilter(std::int32_t mask) : mask(mask) {}
    [[nodiscard]] bool Accept(const IFileProperties& properties) const override;

private:
    std::int32_t mask;
};

// Passes entries whose attributes share a bit with the mask (-1 passes everything with valid
// attributes).
class CFileAttributeFilter : public IFileFilter {
public:
    explicit CFileAttributeFilter(std::int32_t mask) : mask(mask) {}
    [[nodiscard]] bool Accept(const IFileProperties& properties) const override;

private:
    std::int32_t mask;
};

// The mask Deleted Recovery filters a fresh volume tree with.
inline constexpr std::int32_t kDeletedStateMask = 7;

// Rebuilds sourceRoot's tree keeping the files the filter accepts and the folders that lead to
// them; empty folders are dropped. Consumes the source tree: its properties move to the copy
// or are destroyed, its nodes are freed. Kept children are inserted at the front, so every
// child list of the copy is in the reverse of the source order. Returns the new root.
CFileSystemNode* FilterTreeCopy(CFileNode* sourceRoot, const IFileFilter& filter);
