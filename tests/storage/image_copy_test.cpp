#include "storage/image_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/sha256.h"
#include "testkit/fixtures.h"
#include "testkit/memory_dev.h"

namespace {

std::vector<std::uint8_t> Pattern(std::uint64_t sectors) {
    std::vector<std::uint8_t> bytes(sectors * kSectorSize);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 512);
    return bytes;
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct OutFile {
    explicit OutFile(const std::string& name) : path(testkit::TempDir() + "/" + name) {
        std::filesystem::remove(path);
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    }
    ~OutFile() {
        if (fd >= 0) ::close(fd);
    }
    std::string path;
    int fd = -1;
};

} // namespace

TEST(ImageCopy, CopiesEverySectorAndHashesWhatWasWritten) {
    const auto bytes = Pattern(5000); // two full 1 MiB pieces and a short one
    testkit::MemoryDev dev(bytes);
    OutFile out("copy-all.img");
    std::uint64_t lastDone = 0;
    const auto report =
        storage::CopyDeviceToFile(dev, out.fd, [&](std::uint64_t done, std::uint64_t total) {
            EXPECT_EQ(total, 5000u);
            EXPECT_GT(done, lastDone);
            lastDone = done;
            return true;
        });
    EXPECT_TRUE(report.Complete());
    EXPECT_EQ(report.sectorsWritten, 5000u);
    EXPECT_EQ(lastDone, 5000u);
    EXPECT_EQ(ReadFile(out.path), bytes);
    support::Sha256 hash;
    hash.Update(bytes);
    EXPECT_EQ(report.sha256, hash.FinalHex());
}

TEST(ImageCopy, UnreadableSectorsBecomeZerosAndAreListed) {
    auto bytes = Pattern(3000);
    testkit::FaultyDev dev(bytes);
    for (std::uint64_t s : {10u, 11u, 12u, 2500u})
        dev.FailSector(s);
    OutFile out("copy-bad.img");
    const auto report = storage::CopyDeviceToFile(dev, out.fd, nullptr);
    EXPECT_TRUE(report.Complete());
    EXPECT_EQ(report.unreadableSectors, 4u);
    ASSERT_EQ(report.unreadableRuns.size(), 2u);
    EXPECT_EQ(report.unreadableRuns[0].first, 10u);
    EXPECT_EQ(report.unreadableRuns[0].count, 3u);
    EXPECT_EQ(report.unreadableRuns[1].first, 2500u);
    for (std::uint64_t s : {10u, 11u, 12u, 2500u})
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(s * 512), 512, 0);
    EXPECT_EQ(ReadFile(out.path), bytes);
}

TEST(ImageCopy, CancelAndWriteFailureStopWithoutAHash) {
    testkit::MemoryDev dev(Pattern(5000));
    OutFile out("copy-cancel.img");
    const auto cancelled =
        storage::CopyDeviceToFile(dev, out.fd, [](std::uint64_t, std::uint64_t) { return false; });
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_EQ(cancelled.sectorsWritten, 2048u);
    EXPECT_TRUE(cancelled.sha256.empty());

    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0) GTEST_SKIP() << "/dev/full absent";
    const auto failed = storage::CopyDeviceToFile(dev, full, nullptr);
    ::close(full);
    EXPECT_FALSE(failed.Complete());
    EXPECT_NE(failed.writeError.find("No space"), std::string::npos) << failed.writeError;
    EXPECT_EQ(failed.sectorsWritten, 0u);
}
