/*
 * Drives CPageStack with LoggingPage objects that record each lifecycle call into a shared vector.
 * The test can then check the exact order of show, notify and destruction calls made by Back and
 * Home.
 */
#include "support/page_stack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A page that writes what happens to it into a shared log.
class LoggingPage : public IPage {
public:
    // The page keeps a reference to the log, so the vector must outlive every page; the test
    // declares it before the stack.
    LoggingPage(std::string name, std::vector<std::string>& log) : name(std::move(name)), log(log) {}
    ~LoggingPage() override { log.push_back(name + " destroyed"); }
    void Show() override { log.push_back(name + " shown"); }
    void Hide() override { log.push_back(name + " hidden"); }
    void FitToClientArea() override {}
    void Notify(std::int32_t message) override { log.push_back(name + " told " + std::to_string(message)); }

private:
    std::string name;
    std::vector<std::string>& log;
};

TEST(PageStack, BackAndHome) {
    std::vector<std::string> log;
    CPageStack stack;
    stack.PushPage(std::make_unique<LoggingPage>("home", log));
    stack.PushPage(std::make_unique<LoggingPage>("partitions", log));
    stack.PushPage(std::make_unique<LoggingPage>("browser", log));
    EXPECT_EQ(stack.Depth(), 3u);
    log.clear();
    stack.Back();
    // Back destroys the top page before showing the one beneath, then sends that page 3891; no
    // Hide is logged for the removed page.
    EXPECT_EQ(log, (std::vector<std::string>{"browser destroyed", "partitions shown", "partitions told 3891"}));
    stack.PushPage(std::make_unique<LoggingPage>("browser", log));
    log.clear();
    stack.Home();
    // Home shows the bottom page first, then destroys the pages above it from the top down.
    EXPECT_EQ(log, (std::vector<std::string>{"home shown", "browser destroyed", "partitions destroyed"}));
    EXPECT_EQ(stack.Depth(), 1u);
    log.clear();
    stack.Back();
    EXPECT_TRUE(log.empty()) << "the home page stays";
}

}  // namespace
