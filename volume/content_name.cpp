#include "volume/content_name.h"

#include <algorithm>
#include <vector>

#include "model/file_properties.h"
#include "model/stored_file_properties.h"
#include "raw/content_name.h"
#include "raw/raw_properties.h"

namespace volume {

namespace {

// A file found by content, as the carving tree made it or as a reopened session keeps it.
bool IsCarvedFile(const IFileProperties& p) {
    return !p.IsFolder() && (p.GetValidMask() & kValidCarvedExtras) != 0;
}

// Gives the node's properties a new name; false for properties that cannot take one.
bool Rename(IFileProperties* p, const std::u16string& name) {
    if (auto* carved = dynamic_cast<CRAWFileProperties*>(p)) {
        carved->SetName(name);
        return true;
    }
    if (auto* stored = dynamic_cast<CStoredFileProperties*>(p)) {
        stored->name = name;
        return true;
    }
    return false;
}

// Bytes [offset, offset + length) of a file that begins at sector first, unreadable sectors
// as zeros; empty when the device does not hold them.
std::vector<std::uint8_t> ReadBytes(IStorageDev* device, std::uint64_t first, std::uint64_t offset,
                                    std::uint64_t length) {
    const std::uint64_t sector = first + offset / kSectorSize;
    const std::uint64_t skip = offset % kSectorSize;
    const std::uint64_t sectors = (skip + length + kSectorSize - 1) / kSectorSize;
    const std::uint64_t total = device->GetSectorCount();
    if (sector >= total || sectors > total - sector) return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(sectors * kSectorSize));
    (void)device->ReadSectorsSalvaging(bytes.data(), sector, sectors);
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(skip));
    bytes.resize(static_cast<std::size_t>(length));
    return bytes;
}

} // namespace

std::u16string ContentNameOf(IStorageDev* device, const CFileNode& node) {
    const IFileProperties* p = node.GetProperties();
    if (device == nullptr || p == nullptr || !IsCarvedFile(*p) || p->GetSize() <= 0) return {};
    const IDataRunList* runs = p->GetDataRunList();
    if (runs == nullptr || runs->Count() == 0 || runs->Runs().front().start < 0) return {};
    const auto first = static_cast<std::uint64_t>(runs->Runs().front().start);
    const auto size = static_cast<std::uint64_t>(p->GetSize());
    const std::uint64_t headBytes = std::min<std::uint64_t>(size, raw::kContentNameHeadBytes);
    const std::vector<std::uint8_t> head = ReadBytes(device, first, 0, headBytes);
    std::vector<std::uint8_t> tail;
    // The file's last bytes, where it lies in one piece and head does not hold them.
    if (size > headBytes && runs->Count() == 1) {
        const std::uint64_t tailBytes = std::min<std::uint64_t>(size, raw::kContentNameTailBytes);
        tail = ReadBytes(device, first, size - tailBytes, tailBytes);
    }
    return raw::NameFromContent(head, tail);
}

std::size_t NameCarvedFilesFromContent(IStorageDev* device, CFileNode* root) {
    if (root == nullptr) return 0;
    std::size_t renamed = 0;
    std::vector<CFileNode*> stack{root};
    while (!stack.empty()) {
        CFileNode* node = stack.back();
        stack.pop_back();
        for (CFileNode* child = node->GetFirstChild(); child != nullptr; child = child->GetNextSibling())
            stack.push_back(child);
        IFileProperties* p = node->GetProperties();
        if (p == nullptr || !IsCarvedFile(*p)) continue;
        const std::u16string name = ContentNameOf(device, *node);
        if (name.empty()) continue;
        const std::u16string old(p->GetName(), p->GetNameLength());
        const std::size_t dot = old.rfind(u'.');
        if (Rename(p, dot == std::u16string::npos ? name : name + old.substr(dot))) ++renamed;
    }
    return renamed;
}

} // namespace volume
