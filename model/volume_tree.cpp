/*
 * Wraps given properties in a new volume root node and tests ancestry by walking parent links
 * upward.
 */
#include "model/volume_tree.h"

CFileSystemNode* MakeVolumeRoot(std::unique_ptr<IFileProperties> props, std::uint64_t firstSector,
                                std::int32_t sectorsPerCluster, std::int32_t fsType, std::u16string_view label) {
    // The node takes the released raw pointer, so props owns nothing afterwards.
    auto* root = new CFileSystemNode(props.release());
    root->SetVolumeLocation(firstSector, sectorsPerCluster);
    root->SetFileSystemType(fsType);
    if (!label.empty()) root->SetLabel(label);
    return root;
}

bool IsAncestorOrSelf(const CFileNode* candidate, const CFileNode* node) {
    // A null node gives false; a node counts as its own ancestor.
    for (const CFileNode* n = node; n != nullptr; n = n->GetParent()) {
        if (n == candidate) return true;
    }
    return false;
}
