#include "Platform/Sessions/UtmpWatch.h"

#include "support/UtmpWriter.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

using VL::Platform::Sessions::UtmpWatch;
using VL::Test::TempDir;
using VL::Test::UtmpWriter;

namespace {

// What the watch reported, in order, as "logon NAME" / "logoff NAME".
class Reports {
public:
    UtmpWatch::Report logon()
    {
        return [this](const std::wstring& user) { add(L"logon " + user); };
    }
    UtmpWatch::Report logoff()
    {
        return [this](const std::wstring& user) { add(L"logoff " + user); };
    }
    std::vector<std::wstring> all() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines;
    }
    // Waits until at least `count` reports came (they may not come: then the caller's
    // comparison shows what is missing).
    void waitFor(std::size_t count) const
    {
        VL::Test::eventually([&] { return all().size() >= count; });
    }

private:
    void add(const std::wstring& line)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.push_back(line);
    }
    mutable std::mutex _mutex;
    std::vector<std::wstring> _lines;
};

struct Step {
    const char* what;
    std::function<void()> action;
    std::vector<std::wstring> reports;   // the reports this step adds
};

// Runs the steps in order. A step that adds nothing is proven silent by the next step that
// does add something: the watch reports in order, so a stray report would come before it.
void runSteps(const std::vector<Step>& steps, const Reports& reports)
{
    std::vector<std::wstring> expected;
    for (const Step& step : steps) {
        step.action();
        expected.insert(expected.end(), step.reports.begin(), step.reports.end());
        if (step.reports.empty()) continue;
        reports.waitFor(expected.size());
        ASSERT_EQ(reports.all(), expected) << "after: " << step.what;
    }
}

}  // namespace

TEST(UtmpWatch, EveryNewEntryIsALogonAndTheUsersLastEntryGoneALogoff)
{
    TempDir dir;
    const auto file = dir / "utmp";
    const UtmpWriter utmp(file);
    std::ofstream(file).close();
    ASSERT_TRUE(utmp.logon("a1", "alice", 100));   // there before the start: not reported

    Reports reports;
    UtmpWatch watch(file, reports.logon(), reports.logoff());
    ASSERT_TRUE(watch.start());
    EXPECT_TRUE(watch.running());

    const std::string longName(32, 'x');   // fills the field, no terminator
    runSteps(
        {
            {"bob's first session", [&] { ASSERT_TRUE(utmp.logon("b1", "bob", 200)); }, {L"logon bob"}},
            {"bob's second session", [&] { ASSERT_TRUE(utmp.logon("b2", "bob", 201)); }, {L"logon bob"}},
            {"bob's first session ends", [&] { ASSERT_TRUE(utmp.logoff("b1")); }, {}},
            {"an entry without a user", [&] { ASSERT_TRUE(utmp.logon("n1", "", 250)); }, {}},
            {"carol", [&] { ASSERT_TRUE(utmp.logon("c1", "carol", 300)); }, {L"logon carol"}},
            {"bob's last session ends", [&] { ASSERT_TRUE(utmp.logoff("b2")); }, {L"logoff bob"}},
            {"alice, known from the start, ends", [&] { ASSERT_TRUE(utmp.logoff("a1")); }, {L"logoff alice"}},
            {"alice again in a new slot", [&] { ASSERT_TRUE(utmp.logon("a2", "alice", 101)); }, {L"logon alice"}},
            {"a name as long as the field", [&] { ASSERT_TRUE(utmp.logon("l1", longName, 400)); },
             {L"logon " + std::wstring(longName.begin(), longName.end())}},
        },
        reports);

    watch.stop();
    EXPECT_FALSE(watch.running());
    const auto before = reports.all();
    ASSERT_TRUE(utmp.logoff("c1"));
    watch.stop();   // a second stop is harmless
    EXPECT_EQ(reports.all(), before);
}

TEST(UtmpWatch, AFileMadeRenamedOrRemovedAfterTheStartIsFollowed)
{
    TempDir dir;
    const auto file = dir / "utmp";
    const UtmpWriter utmp(file);
    const UtmpWriter other(dir / "utmp.new");

    Reports reports;
    UtmpWatch watch(file, reports.logon(), reports.logoff());
    ASSERT_TRUE(watch.start());   // no file yet: no users, no failure

    runSteps(
        {
            {"an empty file appears", [&] { std::ofstream(file).close(); }, {}},
            {"dave logs on", [&] { ASSERT_TRUE(utmp.logon("d1", "dave", 500)); }, {L"logon dave"}},
            // Another file of the folder is not ours, until it is renamed over ours.
            {"a new file beside it",
             [&] {
                 std::ofstream(dir / "utmp.new").close();
                 ASSERT_TRUE(other.logon("e1", "erin", 600));
             },
             {}},
            {"the new file replaces ours", [&] { std::filesystem::rename(dir / "utmp.new", file); },
             {L"logon erin", L"logoff dave"}},
            {"the file is removed", [&] { std::filesystem::remove(file); }, {L"logoff erin"}},
            // Only a regular file is read: a FIFO would block a reader that opened it.
            {"a FIFO in its place", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, {}},
            {"a file again", [&] {
                 std::filesystem::remove(file);
                 std::ofstream(file).close();
                 ASSERT_TRUE(utmp.logon("f1", "frank", 700));
             },
             {L"logon frank"}},
        },
        reports);
}

TEST(UtmpWatch, StartsOnlyOnceAndNotWithoutItsFolder)
{
    TempDir dir;
    Reports reports;
    UtmpWatch missing(dir / "no-such-folder" / "utmp", reports.logon(), reports.logoff());
    EXPECT_FALSE(missing.start());
    EXPECT_FALSE(missing.running());

    UtmpWatch watch(dir / "utmp", reports.logon(), reports.logoff());
    ASSERT_TRUE(watch.start());
    EXPECT_FALSE(watch.start());
    watch.stop();
    // Once stopped it can watch again.
    EXPECT_TRUE(watch.start());
}
