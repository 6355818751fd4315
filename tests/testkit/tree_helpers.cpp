/*
 * Shared test helpers: they read a file's raw bytes, map every node of a tree to its slash-joined
 * path, and turn file times into Unix seconds.
 */
#include "testkit/tree_helpers.h"

#include <fstream>
#include <iterator>

#include "support/utf16.h"

namespace testkit {

std::vector<std::uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator copies raw bytes, whitespace included; a file that fails to open yields
    // an empty vector.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, CFileNode*> Paths(CFileNode* root) {
    std::map<std::string, CFileNode*> out;
    // Seeding root with "" gives its children bare names. Each visited node's path is stored so
    // that its children, visited after it in pre-order, can extend it.
    std::map<CFileNode*, std::string> prefix{{root, ""}};
    VisitPreOrder(root, [&](CFileNode* node, int) {
        if (node == root) return true;
        const std::string name = support::Utf16ToUtf8(node->GetProperties()->NameString());
        const std::string& parent = prefix[node->GetParent()];
        const std::string path = parent.empty() ? name : parent + "/" + name;
        prefix[node] = path;
        // Siblings with the same name share one key; the node visited last wins.
        out[path] = node;
        return true;
    });
    return out;
}

std::int64_t UnixTime(std::uint64_t fileTime) {
    // 11644473600 is the number of seconds from 1601 to 1970. For example, fileTime
    // 116444736000000000 gives 0. Sub-second ticks are dropped by the integer division.
    return static_cast<std::int64_t>(fileTime / 10000000) - 11644473600LL;
}

}  // namespace testkit
