/*
 * Builds a small FAT32 volume tree by hand, fills a carved-result set with finds, runs
 * fat::AddAlternativeStarts and reads back the names and first extents of the volume's children.
 * As the cases show, a file gains a second version, named with "#2" before its extension, for a
 * JPEG find whose extent from the data start shares the low 16 bits of the file's own first
 * extent. The second versions follow the file in the order of their finds.
 */
#include "fat/fat_alternative_starts.h"

#include <gtest/gtest.h>

#include "fat/fat_extents.h"
#include "fat/fat_properties.h"
#include "model/file_properties.h"
#include "raw/raw_type_table.h"
#include "storage/fs_type.h"
#include "support/utf16.h"

namespace {

constexpr std::uint64_t kData = 1000;  // the sector of cluster 2
// Sectors per cluster; together with kData it turns a sector into an extent, (sector − 1000) / 8.
constexpr std::int32_t kPerCluster = 8;

// Appends to folder a file node whose properties carry the name, the size, attribute 0x20 and one
// run of length 1 at firstExtent; the first extent is what the cases vary against the finds.
CFileNode* File(CFileNode* folder, const char16_t* name, std::int64_t firstExtent, std::uint64_t size) {
    auto p = std::make_unique<CFATFileProperties>();
    p->SetName(name);
    p->SetSize(size);
    p->SetAttributes(0x20);
    auto runs = std::make_unique<CFATDataRunList>();
    runs->Append(firstExtent, 1);
    p->SetDataRunList(std::move(runs));
    // p.release() hands the raw pointer to the node, so the unique_ptr no longer frees it.
    auto* node = new CFileNode(p.release());
    folder->AppendChild(node);
    return node;
}

// Lists the children of folder in order as UTF-8 names; a name holding "#2" also gets
// "@start+length" of its first run, so a case can check where a second version points and how many
// clusters it spans.
std::vector<std::string> Names(CFileNode* folder) {
    std::vector<std::string> out;
    for (CFileNode* c = folder->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
        const IFileProperties* p = c->GetProperties();
        std::string name = support::Utf16ToUtf8(std::u16string(p->GetName(), p->GetNameLength()));
        if (IDataRunList* r = p->GetDataRunList(); r != nullptr && !r->Runs().empty() && name.find("#2") != std::string::npos) {
            name += "@" + std::to_string(r->Runs().front().start) + "+" + std::to_string(r->Runs().front().length);
        }
        out.push_back(name);
    }
    return out;
}

}  // namespace

TEST(FatAlternativeStarts, CarvedFindsWithTheSameLow16BitsGiveSecondVersions) {
    // a.jpg: its data at sector 1000 + 0 x 8 = 1000; 65,536 x 8 sectors later lies cluster 65,536.
    const std::uint64_t far = kData + 65'536ULL * kPerCluster;
    // One scenario per row: the volume type, the carved finds as (start sector, raw type), the
    // first file's name and the names Names must then give.
    const struct {
        const char* name;
        std::int32_t fsType;
        std::vector<std::pair<std::uint64_t, std::int32_t>> finds;  // start, type
        const char16_t* file;
        std::vector<std::string> names;
    } cases[] = {
        {"a JPEG carved 65,536 clusters on", kFsFat32, {{far, kRawJPG}}, u"a.jpg", {"a.jpg", "a#2.jpg@65536+3", "z.txt"}},
        {"two finds, in their order", kFsFat32, {{far, kRawJPG}, {far + 65'536 * 8, kRawJPG}}, u"a.jpg",
         {"a.jpg", "a#2.jpg@65536+3", "a#2.jpg@131072+3", "z.txt"}},
        {"a JPEG at the file's own sector", kFsFat32, {{kData, kRawJPG}}, u"a.jpg", {"a.jpg", "z.txt"}},
        {"a PNG is no JPEG", kFsFat32, {{far, kRawPNG}}, u"a.jpg", {"a.jpg", "z.txt"}},
        {"a name without a dot", kFsFat32, {{far, kRawJPG}}, u"ajpg", {"ajpg", "z.txt"}},
        {"a FAT16 tree is left alone", kFsFat16, {{far, kRawJPG}}, u"a.jpg", {"a.jpg", "z.txt"}},
    };
    // far is 1000 + 65,536 × 8 = 525,288, extent 65,536, whose low 16 bits are 0 like the file's
    // extent 0; the second find lies at extent 131,072. A find at the file's own sector, a PNG
    // find, a name with no dot and a FAT16 volume each leave the list as it was.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TreePtr root(new CFileSystemNode(new CMyFileProperties(u"1 FAT32", kAttrDirectory)));
        auto* volume = static_cast<CFileSystemNode*>(root.get());
        volume->SetFileSystemType(c.fsType);
        // A find's sector maps to an extent through this data start and cluster size: (525,288 −
        // 1000) / 8 = 65,536.
        volume->SetVolumeLocation(kData, kPerCluster);
        File(volume, c.file, 0, 10'000);  // 3 clusters of 4 KiB
        // z.txt at extent 5 shares its low bits with no find, so it stays single and marks where
        // the list ends.
        File(volume, u"z.txt", 5, 100);
        // The partition spans 2,000,000 sectors, so both finds, the farther one at 1,000 + 131,072
        // × 8 = 1,049,576, lie inside it.
        CFATSearchedPartitionInfo partition;
        partition.firstSector = kData;
        partition.startSector = 0;
        partition.sectorCount = 2'000'000;
        partition.sectorsPerCluster = kPerCluster;
        CRawResultSet raw;
        for (const auto& [start, type] : c.finds) {
            auto f = std::make_unique<CRawFileInfo>();
            f->start = start;
            f->size = 10'000;
            f->type = type;
            raw.Insert(std::move(f));
        }
        fat::AddAlternativeStarts(volume, partition, raw);
        EXPECT_EQ(Names(volume), c.names);
    }
}

// The find lies at exactly sector 1000, extent 0, whose low 16 bits match b.jpg at extent 65,536;
// yet the call adds nothing and returns 0, and FILE001.JPG under the kFsRaw folder, itself at
// extent 0, gains no second version.
TEST(FatAlternativeStarts, FindsAtTheDataStartAndFilesOfTheCarvedFolderAreLeftOut) {
    TreePtr root(new CFileSystemNode(new CMyFileProperties(u"1 FAT32", kAttrDirectory)));
    auto* volume = static_cast<CFileSystemNode*>(root.get());
    volume->SetFileSystemType(kFsFat32);
    volume->SetVolumeLocation(kData, kPerCluster);
    auto* carved = new CFileSystemNode(new CMyFileProperties(u"Raw Files", kAttrDirectory));
    carved->SetFileSystemType(kFsRaw);
    volume->AppendChild(carved);
    File(carved, u"FILE001.JPG", 0, 100);
    File(volume, u"b.jpg", 65'536, 100);  // data at 1000 + 65,536 x 8: low 16 bits those of 1000
    CFATSearchedPartitionInfo partition;
    partition.firstSector = kData;
    partition.sectorCount = 2'000'000;
    partition.sectorsPerCluster = kPerCluster;
    CRawResultSet raw;
    auto f = std::make_unique<CRawFileInfo>();
    f->start = kData;  // exactly the data area start
    f->type = kRawJPG;
    raw.Insert(std::move(f));
    EXPECT_EQ(fat::AddAlternativeStarts(volume, partition, raw), 0u);
    EXPECT_EQ(Names(carved), (std::vector<std::string>{"FILE001.JPG"}));
}
