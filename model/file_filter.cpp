/*
 * Implements the state and attribute filters and a consuming, filtered rebuild of a found-file
 * tree. FilterTreeCopy walks the source depth-first with an explicit stack of frames. Each frame
 * pairs a copy node with the next source child to examine. Accepted files move their properties
 * into new leaf nodes. A copied folder is attached to its parent copy only once its frame ends
 * with at least one kept child; otherwise it is deleted. The source nodes are then freed without
 * their properties, which by then have all been moved or deleted.
 */
#include "model/file_filter.h"

#include <array>
#include <vector>

bool CFileStateFilter::Accept(const IFileProperties& p) const {
    // An entry whose state is not marked valid is rejected even when the mask is -1.
    if ((p.GetValidMask() & kValidState) == 0) return false;
    if (mask == -1) return true;
    // The state is never compared with the mask bits. Any mask with one of its low three bits set
    // passes every non-zero state, so masks 7 and 1 behave alike. A mask such as 8 rejects
    // everything.
    return (mask & 0x7) != 0 && p.GetState() != 0;
}

bool CFileAttributeFilter::Accept(const IFileProperties& p) const {
    if ((p.GetValidMask() & kValidAttributes) == 0) return false;
    if (mask == -1) return true;
    // Only these attribute bits can match; mask bits outside them are ignored.
    constexpr std::uint32_t kKnown = 0x0001 | 0x0002 | 0x0004 | 0x0008 | 0x0010 | 0x0020 | 0x0040 |
                                     0x0400 | 0x0800;
    return (p.GetAttributes() & static_cast<std::uint32_t>(mask) & kKnown) != 0;
}

CFileSystemNode* FilterTreeCopy(CFileNode* sourceRoot, const IFileFilter& filter) {
    if (sourceRoot == nullptr) return nullptr;
    IFileProperties* rootProps = sourceRoot->GetProperties();
    // The copy's root keeps only the source root's name and is marked as a directory. The source
    // root's properties are deleted further down.
    auto* copyProps = new CMyFileProperties(rootProps ? std::u16string_view(rootProps->NameString())
                                                      : std::u16string_view(),
                                            kAttrDirectory);
    copyProps->validMask = kValidName | kValidAttributes | kValidState | kValidCheckState;
    auto* root = new CFileSystemNode(copyProps);
    std::array<std::uint8_t, kVolumeBlockSize> block{};
    // Byte 4 sets the volume kind word to 2, as WrapInRoot does.
    block[4] = 2;
    root->SetVolumeBlock(block);
    std::uint64_t first = 0;
    std::int32_t perCluster = 0;
    sourceRoot->GetVolumeLocation(first, perCluster);
    root->SetVolumeLocation(first, perCluster);
    root->SetFileSystemType(sourceRoot->GetFileSystemType());
    if (sourceRoot->IsFileSystemNode()) {
        root->SetLabel(static_cast<CFileSystemNode*>(sourceRoot)->GetLabel());
    }

    // Depth-first over the source folders with an explicit stack: deep trees cannot exhaust
    // the call stack.
    struct Frame {
        CFileNode* copy;
        CFileNode* next;  // next source child to look at
    };
    std::vector<Frame> stack{{root, sourceRoot->GetFirstChild()}};
    while (!stack.empty()) {
        // This reference is used only before the push_back below in each pass, because a push_back
        // can reallocate the stack.
        Frame& frame = stack.back();
        CFileNode* child = frame.next;
        if (child == nullptr) {
            CFileNode* done = frame.copy;
            stack.pop_back();
            // The root frame is never attached or deleted; it is returned even when it kept
            // nothing.
            if (stack.empty()) break;
            // A folder copy is linked to its parent only after all its children are decided, so
            // folders that end up empty are never linked in.
            if (done->GetFirstChild() != nullptr) {
                stack.back().copy->AddChild(done);
            } else {
                delete done->GetProperties();
                delete done;
            }
            continue;
        }
        // The cursor advances before any push so that, when this frame resumes, it continues with
        // the next sibling.
        frame.next = child->GetNextSibling();
        IFileProperties* props = child->GetProperties();
        // Any source node with children becomes a folder frame, whatever its properties say, and
        // its properties move to the new copy node.
        if (child->GetFirstChild() != nullptr) {
            stack.push_back({new CFileNode(props), child->GetFirstChild()});
        } else if (props == nullptr || props->IsFolder() || !filter.Accept(*props)) {
            delete props;
        } else {
            frame.copy->AddChild(new CFileNode(props));
        }
    }
    delete rootProps;
    // False is passed because every source properties object was already moved into the copy or
    // deleted.
    FreeTree(sourceRoot, false);
    // The copy's totals are counted afresh over the kept nodes.
    root->RecomputeStatistics();
    return root;
}
