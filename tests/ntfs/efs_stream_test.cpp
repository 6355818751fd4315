/*
 * Tests the raw EFS stream written for encrypted NTFS files. The stream is a 66-byte header, the
 * metadata, a 42-byte data-stream header, then blocks of up to 64 KiB each preceded by a 512-byte
 * block header. The last two tests run SaveVolumeTree on a pattern device: with an EFS metadata
 * hook an encrypted file becomes name.EFS, and without one its raw clusters are written under its
 * own name.
 */
#include "ntfs/efs_stream.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "recover/file_writer.h"
#include "ntfs/ntfs_data_hooks.h"
#include "recover/recover_tree.h"
#include "support/byte_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace recover_test;

// Compares ASCII text with little-endian UTF-16 words at off. It returns r.Ok() at the end, so a
// read past the end of b fails.
bool Utf16At(support::Bytes b, std::size_t off, std::string_view ascii) {
    support::LeReader r(b);
    for (std::size_t i = 0; i < ascii.size(); ++i) {
        if (r.U16(off + 2 * i) != static_cast<std::uint8_t>(ascii[i])) return false;
    }
    return r.Ok();
}

TEST(EfsStream, StreamHeaderFieldsSitAtTheirOffsets) {
    // With 100 bytes of metadata, the length field at offset 50 holds 100 + 16 = 116.
    const auto h = ntfs::EfsStreamHeader(100);
    ASSERT_EQ(h.size(), 66u);
    support::LeReader r(h);
    EXPECT_EQ(r.U32(0), 0x100u);
    EXPECT_TRUE(Utf16At(h, 4, "ROBS"));
    EXPECT_EQ(r.U32(12), 0u);
    EXPECT_EQ(r.U32(16), 0u);
    EXPECT_EQ(r.U32(20), 30u);
    EXPECT_TRUE(Utf16At(h, 24, "NTFS"));
    EXPECT_EQ(r.U32(44), 2u);
    EXPECT_EQ(r.U16(48), 0x1910u);
    EXPECT_EQ(r.U32(50), 116u) << "metadata length + 16";
    EXPECT_TRUE(Utf16At(h, 54, "GURE"));
    EXPECT_EQ(r.U32(62), 0u);

    // The length at offset 0 equals the header's 42 bytes. The value 14 at offset 24 is the byte
    // length of the seven UTF-16 characters of "::$DATA".
    const auto d = ntfs::EfsDataStreamHeader();
    ASSERT_EQ(d.size(), 42u);
    support::LeReader dr(d);
    EXPECT_EQ(dr.U32(0), 42u);
    EXPECT_TRUE(Utf16At(d, 4, "NTFS"));
    EXPECT_EQ(dr.U32(24), 14u);
    EXPECT_TRUE(Utf16At(d, 28, "::$DATA"));
}

TEST(EfsStream, BlocksOfSixtyFourKiBCarryTheRemainingSize) {
    std::vector<std::uint8_t> out;
    // The sink appends each piece to out and returns true. The file size of 70000 is what the last
    // block header reports as valid.
    ntfs::EfsStreamWriter w(
        [&](support::Bytes b) {
            out.insert(out.end(), b.begin(), b.end());
            return true;
        },
        70000);
    const std::vector<std::uint8_t> metadata(10, 0xEE);
    ASSERT_TRUE(w.Begin(metadata));
    const std::vector<std::uint8_t> data(70144, 0x5A);  // 70000 rounded up to 512
    // The data is fed in two pieces split at 1000 bytes, but the output still has one block of
    // 65536 bytes and one of 4608.
    ASSERT_TRUE(w.Add(std::span(data).first(1000)));
    ASSERT_TRUE(w.Add(std::span(data).subspan(1000)));
    ASSERT_TRUE(w.Finish());
    const std::size_t first = 66 + 10 + 42;
    // 66 + 10 + 42 = 118 header bytes, then 512 + 65536 for the first block, then 512 + 4608 for
    // the rest of the 70144 bytes.
    ASSERT_EQ(out.size(), first + 512 + 65536 + 512 + (70144 - 65536));
    struct Case {
        const char* name;
        std::size_t off;
        std::uint32_t dataBytes;
        std::uint16_t number;
        std::uint32_t valid;
    };
    // The field at 0 is the block's data bytes plus its 512-byte header, and the field at 18
    // numbers the blocks from 0. Offsets 28 and 32 hold the valid bytes: 65536 for the first block
    // and 70000 - 65536 = 4464 for the last, which leaves out the padding.
    const Case cases[] = {{"first block", first, 65536, 0, 65536},
                          {"last block", first + 512 + 65536, 70144 - 65536, 1, 70000 - 65536}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::LeReader r(support::Bytes(out).subspan(c.off, 512));
        EXPECT_EQ(r.U32(0), c.dataBytes + 512);
        EXPECT_TRUE(Utf16At(support::Bytes(out).subspan(c.off), 4, "GURE"));
        EXPECT_EQ(r.U16(18), c.number);
        EXPECT_EQ(r.U32(24), 496u);
        EXPECT_EQ(r.U32(28), c.valid);
        EXPECT_EQ(r.U32(32), c.valid);
        EXPECT_EQ(r.U32(36), 0x10100000u);
        EXPECT_EQ(r.U32(40), 0x0001010Bu);
        EXPECT_EQ(r.U32(44), c.dataBytes);
    }
    // Begin rejects metadata longer than 65536 bytes.
    EXPECT_FALSE(w.Begin(std::vector<std::uint8_t>(65537))) << "metadata over 64 KiB";
}

TEST(EfsStream, EncryptedFileIsSavedAsItsRawStreamBesideTheOutput) {
    auto dev = PatternDev();
    NtfsDataHooks ntfs = ntfs::DataHooks();
    // The hook supplies 100 bytes of 0xE5 as the file's EFS metadata.
    ntfs.readEfsStream = [](IStorageDev&, const CFileNode&, std::vector<std::uint8_t>& m) {
        m.assign(100, 0xE5);
        return true;
    };
    TreePtr tree = Volume(u"ntfs");
    // The file has 1000 bytes in cluster 3, which starts at sector 24 with 8 sectors per cluster.
    AddFile(tree.get(), u"secret.doc", 1000, Runs({{3, 1}}), kAttrEncrypted);
    AddFile(tree.get(), u"plain.txt", 10, Runs({{4, 1}}));
    const std::string dest = FreshDir("efs");
    recover::RecoverTally tally;
    recover::SaveOptions options;
    options.ntfs = &ntfs;
    options.tally = &tally;
    CCountingRecoverCallback callback;
    std::string folder;
    std::int32_t result = -1;
    ASSERT_TRUE(recover::SaveVolumeTree(&callback, dev.get(), tree.get(), dest, folder, result, options));
    EXPECT_EQ(tally.encryptedAsEfs, 1);
    EXPECT_EQ(tally.filesWritten, 2);
    EXPECT_FALSE(fs::exists(folder + "/secret.doc")) << "no misleading empty file";
    const auto stream = ReadAll(folder + "/secret.doc.EFS");
    // The 1000 data bytes are stored as 1024, two whole sectors, so the stream is 66 + 100 + 42 +
    // 512 + 1024 bytes.
    ASSERT_EQ(stream.size(), 66u + 100 + 42 + 512 + 1024);
    EXPECT_EQ(std::vector<std::uint8_t>(stream.begin() + 66, stream.begin() + 166),
              std::vector<std::uint8_t>(100, 0xE5));
    EXPECT_EQ(std::vector<std::uint8_t>(stream.end() - 1024, stream.end()), DevBytes(*dev, 24, 1024));
    // The callback counts 1010 bytes: the file sizes, not the 24 bytes of padding or the stream
    // headers.
    EXPECT_EQ(callback.bytesWritten.load(), 1000u + 10u) << "the padding is taken back";
}

// options.ntfs is not set, so no metadata hook is present and the encrypted file is written as its
// first 1000 raw bytes with no .EFS stream.
TEST(EfsStream, EncryptedFileWithoutMetadataIsWrittenAsItsRawData) {
    auto dev = PatternDev();
    TreePtr tree = Volume(u"ntfs");
    AddFile(tree.get(), u"secret.doc", 1000, Runs({{3, 1}}), kAttrEncrypted);
    recover::RecoverTally tally;
    recover::SaveOptions options;
    options.tally = &tally;
    std::string folder;
    std::int32_t result = -1;
    ASSERT_TRUE(recover::SaveVolumeTree(nullptr, dev.get(), tree.get(), FreshDir("efsraw"), folder, result,
                                        options));
    EXPECT_EQ(tally.encryptedAsEfs, 0);
    EXPECT_EQ(ReadAll(folder + "/secret.doc"), DevBytes(*dev, 24, 1000));
}

}  // namespace
