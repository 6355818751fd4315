// The found-file tree: one node per found file or folder, a volume node at the root of each
// scanned volume, the tick logic and the running totals of what is ticked.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "model/file_properties.h"
#include "support/node_pool.h"
#include "storage/fs_type.h"

class CFileNode {
public:
    HALYARD_POOLED_STORAGE
    CFileNode() = default;
    explicit CFileNode(IFileProperties* properties) : properties(properties) {}
    // Frees neither the properties nor the children: see FreeTree.
    virtual ~CFileNode() = default;
    [[nodiscard]] virtual bool IsFileSystemNode() const { return false; }
    // Location of the nearest volume node above this one; false with zeros when there is none.
    virtual bool GetVolumeLocation(std::uint64_t& firstSector, std::int32_t& sectorsPerCluster) const;
    // Type of the nearest volume node from this node up; 7 when there is none.
    [[nodiscard]] virtual std::int32_t GetFileSystemType() const;

    [[nodiscard]] CFileNode* GetParent() const { return parent; }
    [[nodiscard]] CFileNode* GetFirstChild() const { return firstChild; }
    [[nodiscard]] CFileNode* GetLastChild() const { return lastChild; }
    [[nodiscard]] CFileNode* GetNextSibling() const { return nextSibling; }
    [[nodiscard]] IFileProperties* GetProperties() const { return properties; }
    void SetProperties(IFileProperties* value) { properties = value; }
    [[nodiscard]] void* GetLink() const { return link; }
    void SetLink(void* value) { link = value; }

    // Puts node at the front of the child list.
    void AddChild(CFileNode* node);
    // Puts node at the end of the child list.
    void AppendChild(CFileNode* node);
    // Unlinks node from the child list; false when it is not a child. O(children).
    bool RemoveChild(CFileNode* node);

    [[nodiscard]] bool IsFolder() const { return properties != nullptr && properties->IsFolder(); }

    CFileNode(const CFileNode&) = delete;
    CFileNode& operator=(const CFileNode&) = delete;

private:
    CFileNode* parent = nullptr;
    CFileNode* firstChild = nullptr;
    CFileNode* nextSibling = nullptr;
    IFileProperties* properties = nullptr;  // owned; freed by FreeTree
    void* link = nullptr;                   // not owned; an engine's scratch while it builds
    CFileNode* lastChild = nullptr;
};

// Running totals of a volume's files and of the ticked ones.
struct NodeStatistics {
    std::int32_t files = 0;
    std::int32_t tickedFiles = 0;
    std::int64_t bytes = 0;
    std::int64_t tickedBytes = 0;
    std::int32_t compressedFiles = 0;
    std::int32_t tickedCompressedFiles = 0;
    std::int32_t encryptedFiles = 0;
    std::int32_t tickedEncryptedFiles = 0;

    bool operator==(const NodeStatistics&) const = default;
};

inline constexpr std::size_t kVolumeBlockSize = 264;
inline constexpr std::size_t kMaxLabelLength = 40;

// The root of one scanned volume.
class CFileSystemNode : public CFileNode {
public:
    using CFileNode::CFileNode;
    ~CFileSystemNode() override = default;
    [[nodiscard]] bool IsFileSystemNode() const override { return true; }
    bool GetVolumeLocation(std::uint64_t& first, std::int32_t& perCluster) const override;
    [[nodiscard]] std::int32_t GetFileSystemType() const override { return fsType; }
    virtual void SetVolumeLocation(std::uint64_t first, std::int32_t perCluster);
    virtual void SetFileSystemType(std::int32_t type) { fsType = type; }
    virtual bool GetVolumeBlock(std::array<std::uint8_t, kVolumeBlockSize>& out) const;
    virtual bool SetVolumeBlock(const std::array<std::uint8_t, kVolumeBlockSize>& in);
    // Ticks node (value 0 or 2; 3 toggles); ownOnly changes node alone. Returns 1.
    virtual std::int32_t SetCheck(CFileNode* node, bool ownOnly, std::int32_t value);
    // SetMark on node's properties; 0 when node or its properties are missing.
    virtual std::uint8_t SetRootMark(CFileNode* node, std::uint8_t value);
    virtual bool GetStatistics(NodeStatistics& out) const;
    virtual void RecomputeStatistics();

    // Keeps the first 40 characters; an absent text leaves no label.
    void SetLabel(const char16_t* text);
    void SetLabel(std::u16string_view text) { label = text.substr(0, kMaxLabelLength); }
    [[nodiscard]] const std::u16string& GetLabel() const { return label; }
    [[nodiscard]] std::int32_t GetLabelLength() const { return static_cast<std::int32_t>(label.size()); }
    // The kind word of the volume block (2 on roots made by WrapInRoot).
    [[nodiscard]] std::uint32_t GetVolumeKind() const;

private:
    void ApplyStatistics(const NodeStatistics& s, bool ticking);

    NodeStatistics statistics;
    std::array<std::uint8_t, kVolumeBlockSize> volumeBlock{};
    std::uint64_t firstSector = 0;
    std::int32_t sectorsPerCluster = 0;
    std::int32_t fsType = kFsUnknown;
    std::u16string label;
};

// Visits the subtree of root breadth-first (root first, children in list order), counts every
// non-folder node into the returned totals and, when apply is set, then sets its tick state
// to value.
NodeStatistics Walk(CFileNode* root, bool apply, std::uint8_t value);

// Recomputes the tick states of folder and every folder below it from their children.
void RecomputeCheckStates(CFileNode* folder);

// Frees root's subtree children first; with withProperties each node's properties too.
void FreeTree(CFileNode* root, bool withProperties);

// Removes the 0-byte files (that have a parent) from the sibling chain starting at first and
// from every folder below it.
void PruneEmptyFiles(CFileNode* first);

// A new "Root" volume node holding node as its only child, with node's location and type.
CFileSystemNode* WrapInRoot(CFileNode* node);

// True when a folder above node carries one of the state bits (a lost-files or carved folder).
bool HasAncestorWithState(const CFileNode* node, std::uint16_t bits);

// What a found file or folder is, as the lists show it. A node found by its content alone, or
// anything the carving made, is carved; a lost-files or group folder is lost (deleted or not);
// then a node's own deleted bit; then anything below a lost-files or group folder is lost;
// everything else is live.
enum class FindState : std::uint8_t { kLive, kDeleted, kLost, kCarved };
[[nodiscard]] FindState StateOfFind(const CFileNode* node);

// Visits every node of root's subtree in pre-order without recursion; the visitor returns
// false to skip a node's children.
void VisitPreOrder(CFileNode* root, const std::function<bool(CFileNode*, int depth)>& visit);

// Whoever holds a root owns the tree.
struct TreeDeleter {
    void operator()(CFileNode* root) const { FreeTree(root, true); }
};
using TreePtr = std::unique_ptr<CFileNode, TreeDeleter>;
