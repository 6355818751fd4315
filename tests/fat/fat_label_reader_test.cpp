// The volume label of fixed and cluster roots.
#include "fat/fat_label_reader.h"

#include <gtest/gtest.h>

#include "fat/fat_volume_builder.h"
#include "model/file_node.h"
#include "testkit/memory_dev.h"
#include "testkit/sector_builder.h"

using fattest::FatVolumeBuilder;

TEST(FatLabelReader, VolumeLabelFromFixedAndClusterRoots) {
    for (const std::int32_t type : {kFsFat12, kFsFat16, kFsFat32}) {
        SCOPED_TRACE(type);
        // FAT32 gets 70,000 sectors, the fixed-root types 4096.
        FatVolumeBuilder v(type, type == kFsFat32 ? 70000 : 4096, 1);
        // A volume label is a short entry with attribute 0x08; its copy with first byte E5 is
        // deleted and must be passed over.
        fattest::Entry label = fattest::File("BACKUP  2  ", 0, 0);
        label[11] = 0x08;
        fattest::Entry deletedLabel = label;
        deletedLabel[0] = 0xE5;
        // The label sits in the root's second cluster (FAT32) or second sector (fixed roots).
        const std::uint64_t second = type == kFsFat32 ? v.ClusterSector(7) : v.RootSector() + 1;
        // The root continues from cluster 2 into cluster 7, so the reader must follow the FAT to
        // reach the label.
        if (type == kFsFat32) v.Chain({2, 7});
        // The first root sector holds long-name parts, the deleted label and files only, so the
        // search must go past it.
        std::vector<fattest::Entry> head = fattest::LongName(u"long name");
        head.push_back(deletedLabel);
        v.Put(v.RootSector(), 0, head);
        v.Put(v.RootSector(), 2, fattest::File("A       TXT", 3, 10));
        for (std::size_t i = 3; i < 16; ++i) v.Put(v.RootSector(), i, fattest::File("B       TXT", 3, 10));
        v.Put(second, 0, label);
        std::u16string text;
        CFATVolumeLabelReader reader(&v.dev);
        ASSERT_TRUE(reader.ReadVolumeLabel(0, std::span(v.dev.Sector(0), 512), text));
        // Trailing spaces are dropped, the inner ones kept.
        EXPECT_EQ(text, u"BACKUP  2");

        v.Put(second, 0, fattest::Entry{});  // the end of the folder comes first
        EXPECT_FALSE(reader.ReadVolumeLabel(0, std::span(v.dev.Sector(0), 512), text));
        v.Put(second, 0, label);
        // An unreadable sector before the label makes the read fail.
        v.dev.FailSector(second);
        EXPECT_FALSE(reader.ReadVolumeLabel(0, std::span(v.dev.Sector(0), 512), text));
    }
}

TEST(FatLabelReader, VolumeLabelChainThatLoopsEnds) {
    FatVolumeBuilder v(kFsFat32, 70000, 1);
    v.SetFat(2, 7);
    v.SetFat(7, 2);
    for (std::size_t i = 0; i < 16; ++i) {
        v.Put(v.ClusterSector(2), i, fattest::File("A       TXT", 3, 10));
        v.Put(v.ClusterSector(7), i, fattest::File("B       TXT", 3, 10));
    }
    std::u16string text;
    CFATVolumeLabelReader reader(&v.dev);
    // A root chain 2→7→2 holding only files gives no label, and the bound on reads shows the walk
    // is cut rather than followed forever.
    EXPECT_FALSE(reader.ReadVolumeLabel(0, std::span(v.dev.Sector(0), 512), text));
    EXPECT_LE(v.dev.reads, 2 * 4096 + 2);
}
