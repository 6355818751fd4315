/*
 * Decides whether one found file passes every search criterion and one of the wanted states, and
 * ticks all passing files under a volume root before the folders and totals above them are brought
 * up to date once.
 */
#include "model/found_file_filter.h"

bool FoundFileFilter::Matches(const CFileNode* node) const {
    for (const SearchCriteria& c : criteria_) {
        if (!MatchesCriteria(node, c)) return false;
    }
    if (stateMask == 0) return true;
    const std::uint16_t state = node->GetProperties()->GetState();
    const bool lost = HasAncestorWithState(node, kStateLost | kStateGroup);
    const bool carved = HasAncestorWithState(node, kStateCarvedFolder);
    // The wanted states are alternatives: a file passes on the first that holds. Lost and carved
    // come from HasAncestorWithState, and live needs state 0 with neither of them.
    if ((stateMask & kWantDeleted) != 0 && (state & kStateDeleted) != 0) return true;
    if ((stateMask & kWantLost) != 0 && lost) return true;
    if ((stateMask & kWantCarved) != 0 && carved) return true;
    if ((stateMask & kWantLive) != 0 && state == 0 && !lost && !carved) return true;
    return false;
}

std::size_t FoundFileFilter::TickMatches(CFileSystemNode* root) const {
    std::size_t count = 0;
    VisitPreOrder(root, [&](CFileNode* node, int depth) {
        // Depth 0 is the root itself; folders and nodes without properties are skipped, so only
        // files get ticked here.
        if (depth == 0 || node->IsFolder() || node->GetProperties() == nullptr) return true;
        if (Matches(node)) {
            node->GetProperties()->SetCheckState(kChecked);
            ++count;
        }
        return true;
    });
    // Folders and totals follow once, rather than per file: a folder of many files would
    // otherwise be recounted for each of them.
    RecomputeCheckStates(root);
    root->RecomputeStatistics();
    return count;
}
