/*
 * Implements the found-file tree. Nodes carry intrusive parent, first-child, last-child and
 * next-sibling links, and a volume node holds location, type, label and running totals. All walks
 * use explicit queues or stacks instead of recursion. SetCheck ties the pieces together. Walk
 * ticks a subtree and returns its totals, each ancestor's tick state is recomputed from its direct
 * children, and every volume node on the path adjusts its ticked totals by the difference. Nodes
 * never free their children or properties; FreeTree does.
 */
#include "model/file_node.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "support/string_table.h"

// ---- CMyFileProperties ----

CMyFileProperties::CMyFileProperties(std::u16string_view text, std::uint16_t attrs,
                                     std::uint16_t st)
    : attributes(attrs), state(st) {
    SetName(text);
}

void CMyFileProperties::SetName(std::u16string_view text) {
    // One slot is kept for the terminating zero, so longer names are cut to kMaxName - 1
    // characters and nameLength counts the characters kept.
    const std::size_t n = std::min(text.size(), kMaxName - 1);
    std::copy_n(text.data(), n, name);
    name[n] = 0;
    nameLength = static_cast<std::int32_t>(n);
}

// ---- CFileNode ----

bool CFileNode::GetVolumeLocation(std::uint64_t& firstSector, std::int32_t& sectorsPerCluster) const {
    // The search starts at the parent. A volume node answers with its own location through its
    // override, so a plain node gets the nearest volume above it.
    for (const CFileNode* n = parent; n != nullptr; n = n->parent) {
        if (n->IsFileSystemNode()) return n->GetVolumeLocation(firstSector, sectorsPerCluster);
    }
    firstSector = 0;
    sectorsPerCluster = 0;
    return false;
}

std::int32_t CFileNode::GetFileSystemType() const {
    for (const CFileNode* n = this; n != nullptr; n = n->parent) {
        if (n->IsFileSystemNode()) return n->GetFileSystemType();
    }
    return kFsUnknown;
}

// Constant time. node must not sit in another child list, since its old sibling link is
// overwritten. lastChild is set only when the list was empty.
void CFileNode::AddChild(CFileNode* node) {
    node->parent = this;
    node->nextSibling = firstChild;
    firstChild = node;
    if (lastChild == nullptr) lastChild = node;
}

// Keeps insertion order by linking after lastChild; the first append also sets firstChild.
void CFileNode::AppendChild(CFileNode* node) {
    node->parent = this;
    node->nextSibling = nullptr;
    if (lastChild == nullptr) {
        firstChild = node;
    } else {
        lastChild->nextSibling = node;
    }
    lastChild = node;
}

bool CFileNode::RemoveChild(CFileNode* node) {
    CFileNode* previous = nullptr;
    for (CFileNode* c = firstChild; c != nullptr; previous = c, c = c->nextSibling) {
        if (c != node) continue;
        if (previous == nullptr) {
            firstChild = c->nextSibling;
        } else {
            previous->nextSibling = c->nextSibling;
        }
        // When the removed node was last, the node before it becomes last, or null if the list is
        // now empty.
        if (lastChild == c) lastChild = previous;
        c->parent = nullptr;
        c->nextSibling = nullptr;
        return true;
    }
    return false;
}

// ---- Walks ----

namespace {

// Byte sums saturate: a damaged entry may claim a size near 2^63, and a sum of such sizes
// must read "very large", not wrap to a negative count.
std::int64_t SatAdd(std::int64_t a, std::int64_t b) {
    // With a = INT64_MAX - 5 and b = 10, the result sticks at INT64_MAX instead of wrapping.
    if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
    if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
    return a + b;
}

std::int64_t SatSub(std::int64_t a, std::int64_t b) {
    // Negating INT64_MIN would overflow, so a - INT64_MIN is computed as a + INT64_MAX + 1, each
    // step saturating.
    if (b == INT64_MIN) return SatAdd(SatAdd(a, INT64_MAX), 1);
    return SatAdd(a, -b);
}

}  // namespace

NodeStatistics Walk(CFileNode* root, bool apply, std::uint8_t value) {
    NodeStatistics s;
    if (root == nullptr) return s;
    std::deque<CFileNode*> queue{root};
    while (!queue.empty()) {
        CFileNode* node = queue.front();
        queue.pop_front();
        // Children are queued before the properties check, so a node without properties still has
        // its subtree walked.
        for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
            queue.push_back(c);
        }
        IFileProperties* p = node->GetProperties();
        if (p == nullptr) continue;
        if (!p->IsFolder()) {
            // Negative sizes count as zero bytes.
            const std::int64_t size = std::max<std::int64_t>(p->GetSize(), 0);
            const bool ticked = p->GetCheckState() == kChecked;
            const std::uint16_t attributes = p->GetAttributes();
            s.files += 1;
            s.bytes = SatAdd(s.bytes, size);
            if (ticked) {
                s.tickedFiles += 1;
                s.tickedBytes = SatAdd(s.tickedBytes, size);
            }
            if ((attributes & kAttrCompressed) != 0) {
                s.compressedFiles += 1;
                if (ticked) s.tickedCompressedFiles += 1;
            }
            if ((attributes & kAttrEncrypted) != 0) {
                s.encryptedFiles += 1;
                if (ticked) s.tickedEncryptedFiles += 1;
            }
        }
        // Folders, including root, receive value too; only non-folders are counted.
        if (apply) p->SetCheckState(value);
    }
    return s;
}

namespace {

// Tick state of a folder from its direct children.
std::uint8_t StateFromChildren(const CFileNode* folder) {
    // A child without properties counts as unchecked. With three children, two checked and one
    // unchecked give partly checked, and three checked give checked. A folder with no children, or
    // only unchecked ones, is unchecked.
    int all = 0;
    int full = 0;
    int partly = 0;
    for (const CFileNode* c = folder->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
        ++all;
        const IFileProperties* p = c->GetProperties();
        const std::uint8_t st = p ? p->GetCheckState() : kUnchecked;
        if (st == kChecked) ++full;
        if (st == kPartlyChecked) ++partly;
    }
    if (full == 0 && partly == 0) return kUnchecked;
    return full == all ? kChecked : kPartlyChecked;
}

}  // namespace

void RecomputeCheckStates(CFileNode* folder) {
    if (folder == nullptr || !folder->IsFolder()) return;
    // Folders in breadth-first order; recomputing them in reverse visits children first.
    std::vector<CFileNode*> folders{folder};
    // Indexing instead of iterators is needed because push_back grows the vector during the loop.
    for (std::size_t i = 0; i < folders.size(); ++i) {
        for (CFileNode* c = folders[i]->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
            if (c->IsFolder()) folders.push_back(c);
        }
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        // Folders without children keep their own state. IsFolder guarantees properties, so the
        // dereference has an object.
        if ((*it)->GetFirstChild() != nullptr) {
            (*it)->GetProperties()->SetCheckState(StateFromChildren(*it));
        }
    }
}

void FreeTree(CFileNode* root, bool withProperties) {
    if (root == nullptr) return;
    // Pre-order with the children pushed in list order, reversed, is post-order with
    // siblings in list order.
    std::vector<CFileNode*> order;
    std::vector<CFileNode*> stack{root};
    while (!stack.empty()) {
        CFileNode* node = stack.back();
        stack.pop_back();
        order.push_back(node);
        for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
            stack.push_back(c);
        }
    }
    // Every link was read while building order, so freeing in reverse never touches a deleted
    // node, and children go before their parents.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (withProperties) delete (*it)->GetProperties();
        delete *it;
    }
}

void PruneEmptyFiles(CFileNode* first) {
    std::vector<CFileNode*> chains{first};
    while (!chains.empty()) {
        CFileNode* node = chains.back();
        chains.pop_back();
        while (node != nullptr) {
            // The sibling is saved first because the node may be deleted below.
            CFileNode* next = node->GetNextSibling();
            IFileProperties* p = node->GetProperties();
            if (node->IsFolder()) {
                if (node->GetFirstChild() != nullptr) chains.push_back(node->GetFirstChild());
            } else if (p != nullptr && p->GetSize() == 0 && node->GetParent() != nullptr) {
                node->GetParent()->RemoveChild(node);
                delete p;
                delete node;
            }
            node = next;
        }
    }
}

bool HasAncestorWithState(const CFileNode* node, std::uint16_t bits) {
    // Only ancestors are checked, never node itself.
    for (const CFileNode* n = node->GetParent(); n != nullptr; n = n->GetParent()) {
        const IFileProperties* p = n->GetProperties();
        if (p != nullptr && (p->GetState() & bits) != 0) return true;
    }
    return false;
}

FindState StateOfFind(const CFileNode* node) {
    const IFileProperties* p = node != nullptr ? node->GetProperties() : nullptr;
    if (p == nullptr) return FindState::kLive;
    const std::uint16_t state = p->GetState();
    // The order of tests sets precedence: carved beats lost, lost beats deleted, and a node's own
    // deleted bit beats an inherited lost. A deleted file inside a lost-files folder is kDeleted;
    // a live file there is kLost.
    if ((p->GetValidMask() & kValidCarvedExtras) != 0 || (state & (kStateCarvedFolder | kStateCarvedOverlay)) != 0 ||
        HasAncestorWithState(node, kStateCarvedFolder))
        return FindState::kCarved;
    if ((state & (kStateLost | kStateGroup)) != 0) return FindState::kLost;
    if ((state & kStateDeleted) != 0) return FindState::kDeleted;
    if (HasAncestorWithState(node, kStateLost | kStateGroup)) return FindState::kLost;
    return FindState::kLive;
}

void VisitPreOrder(CFileNode* root, const std::function<bool(CFileNode*, int)>& visit) {
    if (root == nullptr) return;
    std::vector<std::pair<CFileNode*, int>> stack{{root, 0}};
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        // Root's own siblings are never visited. Each sibling is pushed before the first child, so
        // the child is popped first and order is pre-order.
        if (node != root && node->GetNextSibling() != nullptr) {
            stack.emplace_back(node->GetNextSibling(), depth);
        }
        // When visit returns false, the children are skipped, but the sibling pushed above is
        // still visited.
        if (visit(node, depth) && node->GetFirstChild() != nullptr) {
            stack.emplace_back(node->GetFirstChild(), depth + 1);
        }
    }
}

// ---- CFileSystemNode ----

bool CFileSystemNode::GetVolumeLocation(std::uint64_t& first, std::int32_t& perCluster) const {
    first = firstSector;
    perCluster = sectorsPerCluster;
    return true;
}

void CFileSystemNode::SetVolumeLocation(std::uint64_t first, std::int32_t perCluster) {
    firstSector = first;
    sectorsPerCluster = perCluster;
}

bool CFileSystemNode::GetVolumeBlock(std::array<std::uint8_t, kVolumeBlockSize>& out) const {
    out = volumeBlock;
    return true;
}

bool CFileSystemNode::SetVolumeBlock(const std::array<std::uint8_t, kVolumeBlockSize>& in) {
    volumeBlock = in;
    return true;
}

std::uint32_t CFileSystemNode::GetVolumeKind() const {
    // Bytes 4 to 7 are read little-endian; with only byte 4 set to 2, the kind is 2.
    return static_cast<std::uint32_t>(volumeBlock[4]) | (static_cast<std::uint32_t>(volumeBlock[5]) << 8) |
           (static_cast<std::uint32_t>(volumeBlock[6]) << 16) |
           (static_cast<std::uint32_t>(volumeBlock[7]) << 24);
}

void CFileSystemNode::SetLabel(const char16_t* text) {
    label.clear();
    // A null text leaves the label empty; otherwise the view overload keeps at most 40 characters.
    if (text == nullptr) return;
    SetLabel(std::u16string_view(text));
}

void CFileSystemNode::ApplyStatistics(const NodeStatistics& s, bool ticking) {
    if (ticking) {
        // s holds the subtree's totals taken before the change. Ticking adds the files that were
        // not yet ticked; with 5 files and 2 ticked, 3 are added. Unticking subtracts the 2 that
        // were ticked.
        statistics.tickedFiles += s.files - s.tickedFiles;
        statistics.tickedBytes = SatAdd(statistics.tickedBytes, SatSub(s.bytes, s.tickedBytes));
        statistics.tickedCompressedFiles += s.compressedFiles - s.tickedCompressedFiles;
        statistics.tickedEncryptedFiles += s.encryptedFiles - s.tickedEncryptedFiles;
    } else {
        statistics.tickedFiles -= s.tickedFiles;
        // Ticked bytes are clamped at zero so they never go negative.
        statistics.tickedBytes = std::max<std::int64_t>(SatSub(statistics.tickedBytes, s.tickedBytes), 0);
        statistics.tickedCompressedFiles -= s.tickedCompressedFiles;
        statistics.tickedEncryptedFiles -= s.tickedEncryptedFiles;
    }
}

std::int32_t CFileSystemNode::SetCheck(CFileNode* node, bool ownOnly, std::int32_t value) {
    if (node == nullptr || node->GetProperties() == nullptr) return 1;
    std::uint8_t newValue = 0;
    if (value == 3) {
        // Toggling turns a checked node unchecked and any other state, partly checked included,
        // into checked.
        newValue = node->GetProperties()->GetCheckState() == kChecked ? kUnchecked : kChecked;
    } else {
        newValue = static_cast<std::uint8_t>(value);
    }
    if (ownOnly) {
        // Only node's own state changes; totals and ancestor states are left as they are.
        node->GetProperties()->SetCheckState(newValue);
        return 1;
    }
    const NodeStatistics s = Walk(node, true, newValue);
    // Any value other than checked is treated as unticking for the totals.
    const bool ticking = newValue == kChecked;
    if (node->IsFileSystemNode()) static_cast<CFileSystemNode*>(node)->ApplyStatistics(s, ticking);
    // Ancestors are visited bottom-up, so each one's children already hold their new states when
    // it is recomputed.
    for (CFileNode* a = node->GetParent(); a != nullptr; a = a->GetParent()) {
        if (a->GetProperties() != nullptr) a->GetProperties()->SetCheckState(StateFromChildren(a));
        if (a->IsFileSystemNode()) static_cast<CFileSystemNode*>(a)->ApplyStatistics(s, ticking);
    }
    return 1;
}

std::uint8_t CFileSystemNode::SetRootMark(CFileNode* node, std::uint8_t value) {
    if (node == nullptr || node->GetProperties() == nullptr) return 0;
    return node->GetProperties()->SetMark(value);
}

bool CFileSystemNode::GetStatistics(NodeStatistics& out) const {
    out = statistics;
    return true;
}

// The totals are rebuilt from scratch over this node's whole subtree.
void CFileSystemNode::RecomputeStatistics() { statistics = Walk(this, false, 0); }

CFileSystemNode* WrapInRoot(CFileNode* node) {
    auto* props = new CMyFileProperties(LoadTextW(kStrRoot), kAttrDirectory);
    auto* root = new CFileSystemNode(props);
    std::uint64_t first = 0;
    std::int32_t perCluster = 0;
    if (node != nullptr) {
        // Location and type are read before node is attached. Afterwards, a plain node would find
        // the new root with zero location.
        node->GetVolumeLocation(first, perCluster);
        root->SetFileSystemType(node->GetFileSystemType());
    }
    root->SetVolumeLocation(first, perCluster);
    std::array<std::uint8_t, kVolumeBlockSize> block{};
    block[4] = 2;
    root->SetVolumeBlock(block);
    // node is linked as root's only child; any parent it had before is not unlinked.
    if (node != nullptr) root->AppendChild(node);
    root->RecomputeStatistics();
    return root;
}
