// The watchdog on real processes: it reports the parent's end within a second, never before
// its start-up delay, not at all without a parent, and stops at once when asked.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Chimebox/ParentWatch.h"
#include "support/Eventually.h"
#include "Platform/Process/ProcessHandle.h"
#include "Platform/Process/StartProcess.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using VL::Chimebox::openNamedParent;
using VL::Chimebox::ParentWatch;
using VL::Chimebox::WatchedParent;

namespace {

std::unique_ptr<VL::Platform::StartedProcess> startSleeper()
{
    VL::Platform::StartRequest request;
    request.commandLine = L"/bin/sleep 30";
    std::string failure;
    auto child = VL::Platform::startProcess(request, failure);
    if (!child || !child->resume(failure)) ADD_FAILURE() << failure;
    return child;
}

// Records when the watch reported the parent's end.
struct Report {
    std::atomic<int> calls{0};
    std::atomic<Clock::rep> at{0};
    std::function<void()> callback()
    {
        return [this] {
            at = Clock::now().time_since_epoch().count();
            ++calls;
        };
    }
    Clock::time_point when() const { return Clock::time_point(Clock::duration(at.load())); }
};

}  // namespace

TEST(ParentWatch, ReportsTheParentsEndWithinASecond)
{
    auto parent = startSleeper();
    ASSERT_TRUE(parent);
    Report report;
    ParentWatch watch(WatchedParent{true, parent->handle()}, 50ms, report.callback());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(report.calls, 0);
    const auto killed = Clock::now();
    parent->kill();
    ASSERT_TRUE(VL::Test::eventually([&] { return report.calls > 0; }, 1s));
    EXPECT_LT(report.when() - killed, 1s);
    watch.stop();
    EXPECT_EQ(report.calls, 1);
}

TEST(ParentWatch, NoticesAnEarlyEndOnlyAfterTheDelay)
{
    struct Case {
        const char* name;
        bool alreadyGone;   // the parent had ended before the watch opened it
    };
    for (const Case c : {Case{"ends during the delay", false}, Case{"gone at start", true}}) {
        auto parent = startSleeper();
        ASSERT_TRUE(parent);
        WatchedParent watched{true, c.alreadyGone ? nullptr : parent->handle()};
        Report report;
        const auto started = Clock::now();
        ParentWatch watch(watched, 600ms, report.callback());
        parent->kill();
        ASSERT_TRUE(VL::Test::eventually([&] { return report.calls > 0; }, 3s)) << c.name;
        EXPECT_GE(report.when() - started, 600ms) << c.name;
        EXPECT_LT(report.when() - started, 1600ms) << c.name;
    }
}

TEST(ParentWatch, StopsAtOnceWithOrWithoutAParentAndOnlyOnce)
{
    struct Case {
        const char* name;
        bool named;
        std::chrono::milliseconds delay;
        std::chrono::milliseconds before;   // how long the watch runs before it is stopped
    };
    const Case cases[] = {
        {"parent, within the delay", true, 10s, 50ms},
        {"parent, after the delay", true, 20ms, 200ms},
        {"no parent, after the delay", false, 20ms, 200ms},
    };
    for (const Case& c : cases) {
        auto parent = startSleeper();
        ASSERT_TRUE(parent);
        Report report;
        auto watch = std::make_unique<ParentWatch>(WatchedParent{c.named, c.named ? parent->handle() : nullptr},
                                                   c.delay, report.callback());
        std::this_thread::sleep_for(c.before);
        const auto asked = Clock::now();
        watch->stop();
        EXPECT_LT(Clock::now() - asked, 500ms) << c.name;
        watch->stop();    // the second close path of the window
        watch.reset();    // and the destructor: nothing joins twice
        parent->kill();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(report.calls, 0) << c.name;
    }
}

TEST(ParentWatch, WatchesOnlyItsOwnParentByPid)
{
    const WatchedParent none = openNamedParent(0);
    EXPECT_FALSE(none.named);
    EXPECT_FALSE(none.handle);

    const WatchedParent own = openNamedParent(static_cast<std::int32_t>(::getppid()));
    EXPECT_TRUE(own.named);
    ASSERT_TRUE(own.handle);
    EXPECT_EQ(own.handle->pid(), ::getppid());

    // A live process that did not start us counts as a parent already gone: its pid could
    // name any process by now.
    auto other = startSleeper();
    ASSERT_TRUE(other);
    const WatchedParent stranger = openNamedParent(static_cast<std::int32_t>(other->pid()));
    EXPECT_TRUE(stranger.named);
    EXPECT_FALSE(stranger.handle);
    other->kill();
}

TEST(ParentWatch, DelayFromTheEnvironment)
{
    const std::pair<const char*, long long> cases[] = {
        {nullptr, 10000}, {"", 10000}, {"250", 250}, {"0", 0}, {"-1", 10000}, {"12ms", 10000}, {"abc", 10000},
    };
    for (const auto& [text, ms] : cases) {
        VL::Test::ScopedEnv env("VL_CHIMEBOX_WATCH_DELAY_MS", text);
        EXPECT_EQ(VL::Chimebox::watchDelayFromEnvironment().count(), ms) << (text ? text : "(unset)");
    }
}
