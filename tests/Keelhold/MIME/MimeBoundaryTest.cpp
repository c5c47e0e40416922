#include "Keelhold/MIME/CMimeBoundary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

const std::regex kForm(R"(__=_Part_Boundary_(\d{3})_(\d{6})\.(\d{6}))");

int counterOf(const std::string& boundary)
{
    std::smatch match;
    if (!std::regex_match(boundary, match, kForm))
        return -1;
    return std::stoi(match[1].str());
}

} // namespace

TEST(MimeBoundary, CounterRunsFromOneToNineAndStartsAgain)
{
    CMimeBoundary boundaries;
    int previous = counterOf(boundaries.next());
    ASSERT_GE(previous, 1);
    ASSERT_LE(previous, 9);
    std::set<std::string> texts;
    for (int i = 0; i < 20; ++i) {
        const std::string text = boundaries.next();
        const int counter = counterOf(text);
        EXPECT_EQ(counter, previous == 9 ? 1 : previous + 1) << text;
        previous = counter;
        texts.insert(text);
    }
    // Random numbers below 32768, as the runtime's generator gives them.
    std::smatch match;
    const std::string sample = boundaries.next();
    ASSERT_TRUE(std::regex_match(sample, match, kForm));
    EXPECT_LT(std::stoi(match[2].str()), 32768);
    EXPECT_LT(std::stoi(match[3].str()), 32768);
}

TEST(MimeBoundary, ConcurrentCallersStayWithinOneToNine)
{
    std::atomic<int> outOfRange{0};
    std::atomic<int> perCounter[10] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            CMimeBoundary boundaries;
            for (int i = 0; i < 1000; ++i) {
                const int counter = counterOf(boundaries.next());
                if (counter < 1 || counter > 9)
                    ++outOfRange;
                else
                    ++perCounter[counter];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(outOfRange.load(), 0);
    int total = 0;
    for (int c = 1; c <= 9; ++c) {
        // 8000 calls over nine values: every value is taken, none more than its share + 1.
        EXPECT_GE(perCounter[c].load(), 888);
        EXPECT_LE(perCounter[c].load(), 889);
        total += perCounter[c].load();
    }
    EXPECT_EQ(total, 8000);
}

TEST(MimeBoundary, AnInjectedSourceReplacesTheGeneratorForItsScope)
{
    {
        CMimeBoundaryScope scope([] { return std::string("fixed"); });
        EXPECT_EQ(CMimeBoundary().next(), "fixed");
    }
    EXPECT_GE(counterOf(CMimeBoundary().next()), 1);
}

// Far more parts than random numbers below 32768 could tell apart with certainty (drawn at
// random, two of 200,000 boundaries would share their text more often than not), all within
// the same second, which a seed from the time alone keeps for every part.
TEST(MimeBoundary, NoTwoPartsOfOneMessageShareABoundary)
{
    CMimeBoundary boundaries;
    std::unordered_set<std::string> texts;
    constexpr int Parts = 200000;
    for (int i = 0; i < Parts; ++i) {
        const std::string text = boundaries.next();
        ASSERT_TRUE(texts.insert(text).second) << "part " << i << " repeats " << text;
    }
}
