/*
 * Passes a found partition to the first listed controller that claims its file-system type; a null
 * partition or null list entry is passed over.
 */
#include "model/search_controller.h"

CFileSystemNode* OpenFoundPartition(const CControllerList& container,
                                    CSearchedPartitionInfo* partition, IStorageDev* device,
                                    std::int32_t index, IDIRBuildCallback* progress) {
    if (partition == nullptr) return nullptr;
    for (IFileSystemSearchController* c : container.Controllers()) {
        if (c != nullptr && c->Supports(partition->fsType)) {
            // Both reserved arguments go as zero, and this controller's answer is final even when
            // it is null; later controllers are not tried.
            return c->BuildTree(partition, device, index, 0, 0, progress);
        }
    }
    return nullptr;
}
