/*
 * Tests MakeNtfsProperties, which turns a file record into the properties of a tree node. It
 * covers which $FILE_NAME is shown, where times and flags come from, how $DATA sets size, state
 * and extents, and lookups in records with many attributes. RecordBuilder makes the records in
 * their on-disk form, and RecordObject::Make wraps them at a given sector. Later tests read
 * resident data and $EFS streams back through a MemoryDev, and they cover extension records, sizes
 * taken from runs, and invented folders. Properties handed to a CFileNode are freed either by hand
 * or together with the tree that holds them.
 */
#include "ntfs/ntfs_properties.h"

#include <gtest/gtest.h>

#include "model/file_node.h"
#include "ntfs/ntfs_record_builder.h"
#include "support/byte_reader.h"
#include "testkit/memory_dev.h"

using namespace ntfs;
using ntfs_test::RecordBuilder;
using ntfs_test::Ref;
using ntfs_test::Times;

namespace {

// Makes the record object at the given sector and then its properties. A record that cannot be
// parsed gives an empty result, so the tests compare properties with null.
NtfsPropertiesResult Make(const std::vector<std::uint8_t>& bytes, std::uint64_t sector = 100) {
    const auto record = RecordObject::Make(bytes, sector);
    if (!record) return {};
    return MakeNtfsProperties(*record, sector);
}

std::vector<std::uint8_t> Filled(std::size_t n, std::uint8_t value) {
    return std::vector<std::uint8_t>(n, value);
}

}  // namespace

TEST(NtfsProperties, NameChoiceFollowsNamespaces) {
    struct Case {
        const char* name;
        std::u16string first;
        std::uint8_t firstNs;
        std::u16string second;  // empty: no second name
        std::uint8_t secondNs;
        std::u16string shown;
    };
    // Namespaces are 0 POSIX, 1 Win32, 2 DOS and 3 Win32 plus DOS, as the case names show. A DOS
    // short name loses to a Win32 name whichever of the two comes first.
    const Case cases[] = {
        {"DOS first, Win32 second", u"LONGNA~1.TXT", 2, u"Long name.txt", 1, u"Long name.txt"},
        {"single POSIX name", u"posix", 0, u"", 0, u"posix"},
        {"Win32 first, DOS second", u"Long name.txt", 1, u"LONGNA~1.TXT", 2, u"Long name.txt"},
        {"Win32+DOS single", u"short.txt", 3, u"", 0, u"short.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordBuilder b;
        b.StandardInfo({}).FileName(Ref(40, 2), c.first, c.firstNs);
        if (!c.second.empty()) b.FileName(Ref(41, 3), c.second, c.secondNs);
        const NtfsPropertiesResult r = Make(b.Build());
        ASSERT_NE(r.properties, nullptr);
        EXPECT_EQ(r.properties->NameString(), c.shown);
        EXPECT_EQ(r.properties->GetNameLength(), c.shown.size());
        // With a usable name, all eight bits of the valid mask are expected to be set.
        EXPECT_EQ(r.properties->GetValidMask(), 0xFFU);
        // The parent is 41 whenever a second name exists, even when the first name is the one
        // shown, so the reported parent follows the later $FILE_NAME.
        EXPECT_EQ(ReferenceNumber(r.reportedParent), c.second.empty() ? 40 : 41);
    }
    EXPECT_EQ(Make(RecordBuilder().StandardInfo({}).Build()).properties, nullptr) << "no $FILE_NAME";
    EXPECT_EQ(Make(RecordBuilder().FileName(Ref(5), u"").Build()).properties, nullptr) << "empty name";
}

TEST(NtfsProperties, TimesAndFlagsComeFromStandardInformation) {
    const Times fn{100, 200, 300};
    // Without $STANDARD_INFORMATION the times come from $FILE_NAME (100, 200, 300), while its 0x20
    // flag is not used.
    const auto withoutSi = Make(RecordBuilder().FileName(Ref(5), u"a", 1, 0, 0x20, fn).Build());
    ASSERT_NE(withoutSi.properties, nullptr);
    EXPECT_EQ(withoutSi.properties->GetCreationTime(), 100U);
    EXPECT_EQ(withoutSi.properties->GetModificationTime(), 200U);
    EXPECT_EQ(withoutSi.properties->GetAccessTime(), 300U);
    EXPECT_EQ(withoutSi.properties->GetAttributes(), 0) << "$FILE_NAME flags other than folder are not used";

    // Read-only, hidden, system and archive are copied; 0x800 and 0x4000 from SI are not.
    const auto withSi = Make(RecordBuilder().StandardInfo({7, 8, 9}, 0x4827)
                                 .FileName(Ref(5), u"a", 1, 0, 0x20, fn).Build());
    ASSERT_NE(withSi.properties, nullptr);
    EXPECT_EQ(withSi.properties->GetCreationTime(), 7U);
    EXPECT_EQ(withSi.properties->GetModificationTime(), 8U);
    EXPECT_EQ(withSi.properties->GetAccessTime(), 9U);
    // 0x4827 is 0x4000 | 0x800 | 0x20 | 0x7.
    EXPECT_EQ(withSi.properties->GetAttributes(), kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);

    // The folder record sets both the record's directory flag and the $FILE_NAME flag 0x10000000.
    const auto folder = Make(RecordBuilder(1024, rec::kInUse | rec::kDirectory).StandardInfo({})
                                 .FileName(Ref(5), u"dir", 1, 0, 0x10000000).Build());
    EXPECT_TRUE(folder.properties->IsFolder());
}

TEST(NtfsProperties, DataFlagsStateAndSize) {
    struct Case {
        const char* name;
        std::uint16_t recordFlags;
        std::uint16_t dataFlags;
        std::u16string_view dataName;
        std::uint64_t fileNameSize;
        std::uint16_t attributes;
        std::uint8_t state;
        std::int64_t size;
        std::size_t extents;
    };
    // Every record has a $DATA for VCN 0 to 1 with real size 8192 and compression unit 4. The
    // $FILE_NAME size wins only when it is larger (99999). A named stream is ignored, so 100 from
    // $FILE_NAME stays and no extents appear. Encryption wins over compression, and a record that
    // is not in use becomes deleted but keeps its extent.
    const Case cases[] = {
        {"plain", rec::kInUse, 0, u"", 100, 0x20, 0, 8192, 1},
        {"not in use keeps its extents", 0, 0, u"", 100, 0x20, kStateDeleted, 8192, 1},
        {"compressed", rec::kInUse, attr::kCompressed, u"", 0, 0x20 | kAttrCompressed, 0, 8192, 1},
        {"compressed and encrypted keeps encrypted", rec::kInUse, attr::kCompressed | attr::kEncrypted,
         u"", 0, 0x20 | kAttrEncrypted, 0, 8192, 1},
        {"named stream contributes nothing", rec::kInUse, attr::kEncrypted, u"ads", 100, 0x20, 0, 100, 0},
        {"larger $FILE_NAME size is kept", rec::kInUse, 0, u"", 99999, 0x20, 0, 99999, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = Make(RecordBuilder(1024, c.recordFlags).StandardInfo({})
                                .FileName(Ref(5), u"f", 1, c.fileNameSize)
                                .NonResident(attr::kData, {0x11, 0x02, 0x30}, 0, 1, 8192, c.dataName, c.dataFlags, 4)
                                .Build());
        ASSERT_NE(r.properties, nullptr);
        EXPECT_EQ(r.properties->GetAttributes(), c.attributes);
        EXPECT_EQ(r.properties->GetState(), c.state);
        EXPECT_EQ(r.properties->GetSize(), c.size);
        const IDataRunList* runs = r.properties->GetDataRunList();
        // A missing run list counts as zero extents, as happens for the named stream.
        EXPECT_EQ(runs == nullptr ? 0U : runs->Count(), c.extents);
        // Compression unit 4 means 2^4 = 16 clusters per unit; it is reported only for compressed
        // data.
        EXPECT_EQ(r.properties->GetCompressionUnitClusters(),
                  (c.attributes & kAttrCompressed) != 0 ? 16U : 0U);
    }
}

// A record holds more attributes than the record object indexes (16): lookups past them walk
// the record, and find the same attributes a walk finds.
TEST(NtfsProperties, RecordsWithManyAttributesAreLookedUpInFull) {
    // With $STANDARD_INFORMATION, $FILE_NAME and the unnamed stream, the record holds streams + 3
    // attributes. That gives 6 and 16, both within the indexed 16, then 17, one past them, and 33.
    for (const int streams : {3, 13, 14, 30}) {
        SCOPED_TRACE(streams);
        RecordBuilder b(4096);
        b.StandardInfo({}).FileName(Ref(5), u"many streams.txt", 1, 10);
        // Names repeat after 26 streams because of i % 26, so the 30-stream record holds duplicate
        // stream names.
        for (int i = 0; i < streams; ++i) b.Resident(attr::kData, {1, 2, 3}, u"s" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)));
        b.Resident(attr::kData, {'u', 'n', 'n', 'a', 'm', 'e', 'd'});
        const std::vector<std::uint8_t> bytes = b.Build();
        const auto record = RecordObject::Make(bytes, 100);
        ASSERT_TRUE(record.has_value());
        // n runs one past the last $DATA (the named streams plus the unnamed one), so both lookups
        // must also agree on not finding it.
        for (std::size_t n = 0; n <= static_cast<std::size_t>(streams) + 1; ++n) {
            const auto walked = FindAttribute(record->Base(), attr::kData, n);
            const auto indexed = record->FindBaseAttribute(attr::kData, n);
            ASSERT_EQ(walked.has_value(), indexed.has_value()) << n;
            if (walked) {
                EXPECT_EQ(walked->offset, indexed->offset) << n;
            }
        }
        const NtfsPropertiesResult r = MakeNtfsProperties(*record, 100);
        ASSERT_NE(r.properties, nullptr);
        EXPECT_EQ(r.properties->NameString(), u"many streams.txt");
        EXPECT_EQ(r.properties->GetSize(), 7) << "the unnamed stream after the named ones";
    }
}

TEST(NtfsProperties, ResidentDataPointsIntoItsRecord) {
    const std::vector<std::uint8_t> content = Filled(300, 0xAB);
    const auto bytes = RecordBuilder().StandardInfo({}).FileName(Ref(5), u"small.txt", 1, 300)
                           .Resident(attr::kData, content).Build();
    // The record is copied to sector 40, the same sector given to Make, so its resident run points
    // there on the device.
    testkit::MemoryDev dev(std::uint64_t{64});
    std::copy(bytes.begin(), bytes.end(), dev.Sector(40));
    auto r = Make(bytes, 40);
    ASSERT_NE(r.properties, nullptr);
    IDataRunList* runs = r.properties->GetDataRunList();
    ASSERT_NE(runs, nullptr);
    ASSERT_TRUE(runs->IsResident());
    ASSERT_EQ(runs->Count(), 1U);
    // Resident data is one run of length 1 at the record's sector, and the data's place inside the
    // record is the separate resident offset.
    EXPECT_EQ(runs->First()->start, 40);
    EXPECT_EQ(runs->First()->length, 1U);
    EXPECT_EQ(r.properties->GetSize(), 300);
    const auto offset = static_cast<std::size_t>(runs->GetResidentOffset());
    // The data crosses the first sector's end, where the on-disk form holds the sequence number.
    const FixedRecord fixed(bytes);
    // The comparison uses the fixed-up view, because in the raw bytes the two bytes at 510 hold
    // the sequence number instead of content.
    EXPECT_TRUE(std::equal(content.begin(), content.end(), fixed.View().begin() + static_cast<std::ptrdiff_t>(offset)));
    EXPECT_GT(offset + content.size(), 512U);

    // The node is given the raw properties pointer, and they are deleted by hand at the end of the
    // test.
    CFileNode node(r.properties.release());
    std::vector<std::uint8_t> out(4096);
    EXPECT_EQ(ReadResidentData(&node, &dev, out), std::optional<std::size_t>(300));
    EXPECT_TRUE(std::equal(content.begin(), content.end(), out.begin()));
    std::vector<std::uint8_t> tooSmall(299);
    // A 299-byte buffer is one byte short of 300, and the read fails instead of truncating.
    EXPECT_EQ(ReadResidentData(&node, &dev, tooSmall), std::nullopt);
    delete node.GetProperties();
}

TEST(NtfsProperties, DataAcrossExtensionRecordsIsOneList) {
    // Base record: VCN 0..1 at cluster 0x30; extension record: VCN 2..4 at cluster 0x90.
    const auto base = RecordBuilder(1024, rec::kInUse, 50).StandardInfo({}).FileName(Ref(5), u"frag", 1, 100)
                          .Resident(attr::kAttributeList, Filled(0x20, 0))
                          .NonResident(attr::kData, {0x11, 0x02, 0x30}, 0, 1, 20480).Build();
    // Extension record 51 names base record 50 with sequence 1, and its runs cover VCN 2 to 4.
    const auto ext = RecordBuilder(1024, rec::kInUse, 51, Ref(50)).NonResident(attr::kData, {0x21, 0x03, 0x90, 0x00}, 2, 4, 0).Build();
    auto record = RecordObject::Make(base, 100);
    ASSERT_TRUE(record.has_value());
    // The extension is added as read from sector 102 for base record 50; each later call is
    // refused, as its message says.
    EXPECT_TRUE(record->AddExtension(ext, 102, 50));
    EXPECT_FALSE(record->AddExtension(ext, 102, 50)) << "never twice";
    EXPECT_FALSE(record->AddExtension(base, 104, 50)) << "a base record is no extension";
    EXPECT_FALSE(record->AddExtension(ext, 106, 77)) << "names another base record";
    const auto r = MakeNtfsProperties(*record, 100);
    ASSERT_NE(r.properties, nullptr);
    const IDataRunList* runs = r.properties->GetDataRunList();
    ASSERT_NE(runs, nullptr);
    ASSERT_EQ(runs->Count(), 2U);
    EXPECT_EQ(runs->Runs()[0].start, 0x30);
    EXPECT_EQ(runs->Runs()[1].start, 0x90);
    // 5 clusters in total: VCN 0 and 1 from the base record, and 2 to 4 from the extension.
    EXPECT_EQ(runs->TotalUnits(), 5U);
    EXPECT_EQ(r.properties->GetSize(), 20480);
}

TEST(NtfsProperties, CompleteSizeFromRunsOnlyForUnknownSizes) {
    auto p = std::make_unique<CNTFSFileProperties>();
    p->dataRuns = std::make_unique<CNoneResidentNTFSDataRunList>();
    p->dataRuns->Append(10, 3);
    p->dataRuns->Append(kSparseRun, 2);
    p->size = -1;
    // Size -1 is unknown and is taken from the runs: 5 clusters, the 2 sparse ones included, times
    // 8 sectors of 512 bytes gives 20480.
    CompleteSizeFromRuns(*p, 8);
    EXPECT_EQ(p->GetSize(), 5 * 8 * 512);
    p->size = 7;
    // A known size stays as it is.
    CompleteSizeFromRuns(*p, 8);
    EXPECT_EQ(p->GetSize(), 7);
}

TEST(NtfsProperties, InventedFolders) {
    const auto lost = MakeNtfsFolderProperties(u"LostFiles", kStateLost);
    EXPECT_EQ(lost->GetAttributes(), kAttrDirectory);
    EXPECT_EQ(lost->GetState(), kStateLost);
    EXPECT_EQ(lost->GetDataRunList(), nullptr);
    EXPECT_EQ(lost->GetSize(), 0);
    // The test expects SetMark to return the previous mark: 0 at first, then 3.
    EXPECT_EQ(lost->SetMark(3), 0);
    EXPECT_EQ(lost->SetMark(4), 3);
}

TEST(NtfsProperties, EfsStreamIsReadWhenItsLengthMatches) {
    // Resident stream: first 4 bytes are its length.
    std::vector<std::uint8_t> efs(64, 0x11);
    // Writes 64 into the first 4 bytes, matching the stream's own 64 bytes.
    support::PutLe(efs, 0, 64, 4);
    auto bytes = RecordBuilder().StandardInfo({}).FileName(Ref(5), u"secret", 1, 10)
                     .Resident(attr::kLoggedUtilityStream, efs, u"$EFS").Build();
    testkit::MemoryDev dev(std::uint64_t{256});
    std::copy(bytes.begin(), bytes.end(), dev.Sector(40));
    auto root = std::make_unique<CFileSystemNode>();
    // Placed at 0 with one sector per cluster, so cluster numbers equal sector numbers on this
    // device.
    root->SetVolumeLocation(0, 1);
    auto r = Make(bytes, 40);
    ASSERT_NE(r.properties, nullptr);
    auto* node = new CFileNode(r.properties.release());
    root->AppendChild(node);
    std::vector<std::uint8_t> out(4096);
    EXPECT_EQ(ReadEfsStream(node, &dev, out), std::optional<std::size_t>(64));

    // Non-resident stream at cluster 100 (one sector per cluster): 64-bit length first.
    std::vector<std::uint8_t> stream(512, 0x22);
    support::PutLe(stream, 0, 300, 8);
    std::copy(stream.begin(), stream.end(), dev.Sector(100));
    bytes = RecordBuilder().StandardInfo({}).FileName(Ref(5), u"secret2", 1, 10)
                .NonResident(attr::kLoggedUtilityStream, {0x11, 0x01, 100}, 0, 0, 300, u"$EFS").Build();
    std::copy(bytes.begin(), bytes.end(), dev.Sector(42));
    auto r2 = Make(bytes, 42);
    auto* node2 = new CFileNode(r2.properties.release());
    root->AppendChild(node2);
    EXPECT_EQ(ReadEfsStream(node2, &dev, out), std::optional<std::size_t>(300));
    // out[8] is the first byte after the 8-byte length, so the stream comes back whole, with its
    // length field included.
    EXPECT_EQ(out[8], 0x22);
    std::vector<std::uint8_t> small(100);
    EXPECT_EQ(ReadEfsStream(node2, &dev, small), std::nullopt) << "does not fit";
    dev.Sector(100)[0] = 1;  // the length no longer matches
    EXPECT_EQ(ReadEfsStream(node2, &dev, out), std::nullopt);
    // The root owns both appended nodes and frees them along with itself.
    FreeTree(root.release(), true);
}
