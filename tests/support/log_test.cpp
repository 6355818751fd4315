/*
 * Exercises the logger through its debug-channel hook and the files it writes. Before each test,
 * LogTest resets the logger and points the debug channel at CaptureDebug. Debug output then
 * collects in debugSeen, and file output is read back with ReadAll. A second group drives
 * CFMappingLog, a named fixed-size block that one handle writes lines into and another drains to a
 * file. The last test checks the ScanOptions defaults.
 */
#include "support/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/scan_options.h"
#include "testkit/fixtures.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Collects every line the debug channel receives; SetUp empties it before each test.
std::string debugSeen;
void CaptureDebug(const char* text, std::size_t length) { debugSeen.append(text, length); }

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        support::ResetLogForTests();
        debugSeen.clear();
        support::SetDebugChannel(CaptureDebug);
        // Each test logs to its own file in the run's scratch folder, named after the test, so
        // tests don't read each other's output.
        path = testkit::TempDir() + "/log-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override {
        support::ResetLogForTests();
        support::SetDebugChannel(nullptr);
    }
    std::string path;
};

TEST_F(LogTest, LevelsChooseTheChannel) {
    InitLogA(path.c_str(), 0, 0);
    InitLogA((path + ".ignored").c_str(), 4, 0);  // only the first initialisation counts
    LogA(1, "narrow %d", 1);
    LogW(1, L"wide %d", 1);
    LogA2("progress %s", "fact");
    LogA(5, "no such level");
    // The narrow level-1 line reaches only the debug channel. The wide level-1 line and the LogA2
    // line land in the file. Level 5 produces nothing anywhere, and each line ends in CR LF.
    EXPECT_EQ(debugSeen, "narrow 1\r\n");
    EXPECT_EQ(ReadAll(path), "wide 1\r\nprogress fact\r\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".ignored"));
}

TEST_F(LogTest, ThresholdDropsLowerLevels) {
    InitLogW(std::wstring(path.begin(), path.end()).c_str(), 2, 0);
    LogA1("dropped");
    LogW1(L"dropped");
    LogW3(L"kept %ls", L"wide");
    // With threshold 2 neither level-1 call writes to either channel, while LogW3 passes into the
    // file.
    EXPECT_EQ(debugSeen, "");
    EXPECT_EQ(ReadAll(path), "kept wide\r\n");
}

TEST_F(LogTest, LongLinesAreCutSoTheLineEndFits) {
    InitLogA(path.c_str(), 0, 0);
    // The 5000-byte line must be cut so that the line, with its CR LF, fits in 2048 bytes.
    LogA(2, "%s", std::string(5000, 'x').c_str());
    const std::string text = ReadAll(path);
    EXPECT_LE(text.size(), 2048u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST_F(LogTest, FirstLineBeforeInitialisationGoesToTheDefaultFile) {
    const auto old = std::filesystem::current_path();
    // The default file is looked up by a bare name, so the test runs in the scratch folder and
    // restores the old directory at the end.
    std::filesystem::current_path(testkit::TempDir());
    std::filesystem::remove("DefaultLog.log");
    LogA(2, "first line");
    support::ResetLogForTests();
    EXPECT_EQ(ReadAll("DefaultLog.log"), "first line\r\n");
    std::filesystem::current_path(old);
}

TEST(MappingLog, RefusesAnOverflowingLineAndDrainsToAFile) {
    // The process id keeps parallel runs from sharing a block; the first Unlink removes any block
    // left behind by an earlier run.
    const std::string block = "/halyard-test-log-" + std::to_string(::getpid());
    const std::string mutex = block + "-mutex";
    CFMappingLog::Unlink(block.c_str(), mutex.c_str());
    {
        CFMappingLog creator(false, block.c_str(), mutex.c_str());
        CFMappingLog writer(true, block.c_str(), mutex.c_str());  // another process would do this
        EXPECT_TRUE(writer.OpenA("ignored"));
        const std::string filler(130'970, 'a');
        ASSERT_TRUE(writer.Write(filler.data(), static_cast<std::int32_t>(filler.size())));
        EXPECT_EQ(creator.HasText(), 130'970u);
        const std::string line100(100, 'b');
        // The block is 131072 bytes and its first 4 are not text (after a drain, text starts at
        // byte 4 again). So at most 131068 bytes of text fit, and 100 more would need 131074.
        EXPECT_FALSE(writer.Write(line100.data(), 100)) << "130970 + 100 + 4 > 131072";
        EXPECT_TRUE(writer.Write(line100.data(), 98)) << "98 bytes fit exactly";
        EXPECT_EQ(creator.HasText(), 131'068u);

        const std::string out = testkit::TempDir() + "/drained.log";
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // SaveAsFile writes all 131068 text bytes to the descriptor and empties the block, as the
        // file size and the zero HasText afterwards show.
        EXPECT_TRUE(creator.SaveAsFile(fd));
        ::close(fd);
        EXPECT_EQ(std::filesystem::file_size(out), 131'068u);
        EXPECT_EQ(creator.HasText(), 0u);
        EXPECT_TRUE(writer.Write("next", 4));
        EXPECT_EQ(creator.HasText(), 4u) << "the next line starts at byte 4 again";
        // An invalid descriptor makes SaveAsFile fail.
        EXPECT_FALSE(creator.SaveAsFile(-1));
    }
    CFMappingLog::Unlink(block.c_str(), mutex.c_str());
    // After Unlink no block exists, so a handle opened the way the writer was cannot attach.
    CFMappingLog missing(true, "/halyard-test-log-missing", "/halyard-test-log-missing-m");
    EXPECT_FALSE(missing.Write("x", 1)) << "no block: every write fails";
}

TEST(ScanOptionsTest, DefaultsAndOneInstance) {
    const ScanOptions& o = GetScanOptions();
    // The same address on every call: the options are one shared object.
    EXPECT_EQ(&o, &GetScanOptions());
    EXPECT_EQ(o.useBootSectors, 1);
    EXPECT_EQ(o.treeFlagRestrict, 0);
    EXPECT_EQ(o.rawOnly, 0);
    EXPECT_EQ(o.defaultCarvedSize, 50'000'000u);
    EXPECT_TRUE(o.rawTypeList.empty());
}

}  // namespace
