// The starts that wait for a read of their namespace's table: each is answered by the first read
// that began after its hold, however often the table changes meanwhile, never by one already
// under way; a process that reaches a mount no table shows is refused, whatever its verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ReadWaiters.h"

namespace {

using namespace std::chrono_literals;
using VlDriver::NamespaceWait;
using VlDriver::ReadWaiters;

// One held start, allowed by its verdict already, refused without the table when `refuseWithout`.
struct Start {
    std::uint32_t pid;
    std::optional<bool> block;  // the answer given, none yet
    std::shared_ptr<NamespaceWait> wait;

    Start(std::uint32_t id, bool refuseWithout) : pid(id) {
        wait = std::make_shared<NamespaceWait>([this](bool b, bool) { block = b; }, refuseWithout);
        wait->verdict(false, true);
    }
};

struct Step {
    enum Kind { Begin, Hold, End, EndUnknown, EndUnreachable, Expire } kind;
    int start = -1;  // Hold: which start; EndUnreachable: whose process reaches a detached mount
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    // Per start: after which step it was answered (-1: never), and whether refused.
    std::vector<std::pair<int, bool>> answered;
};

TEST(ReadWaitersTest, AStartIsAnsweredByTheFirstReadThatBeganAfterIt) {
    using S = Step;
    const Case cases[] = {
        {"held, then a read: answered at its end", {{S::Hold, 0}, {S::Begin}, {S::End}}, {{2, false}}},
        {"held during a read: that read does not answer it, the next does",
         {{S::Begin}, {S::Hold, 0}, {S::End}, {S::Begin}, {S::End}}, {{4, false}}},
        {"changes during every read: answered by the first read begun after it, not the last",
         {{S::Begin}, {S::Hold, 0}, {S::End}, {S::Begin}, {S::End}, {S::Begin}, {S::Hold, 1}, {S::End}, {S::Begin}, {S::End},
          {S::Begin}, {S::End}},
         {{4, false}, {9, false}}},
        {"a read that ends unknown: judged without, a refusing user refused",
         {{S::Hold, 0}, {S::Hold, 1}, {S::Begin}, {S::EndUnknown}}, {{3, true}, {3, false}}},
        {"its process reaches a detached mount: refused (a user who allows what no rule denies), the other allowed",
         {{S::Hold, 0}, {S::Hold, 1}, {S::Begin}, {S::EndUnreachable, 1}}, {{3, false}, {3, true}}},
        {"past its deadline before any read: judged without", {{S::Hold, 0}, {S::Hold, 1}, {S::Expire}}, {{2, true}, {2, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Start 0 refuses without the table (lockdown), the others do not.
        std::vector<std::unique_ptr<Start>> starts;
        for (std::size_t i = 0; i < c.answered.size(); ++i) starts.push_back(std::make_unique<Start>(100 + i, i == 0));
        std::vector<int> answeredAt(starts.size(), -1);
        ReadWaiters waiters;
        std::uint64_t reading = 0;
        const auto later = VlDriver::SteadyTime::clock::now() + 1h;
        for (int at = 0; at < static_cast<int>(c.steps.size()); ++at) {
            const Step& step = c.steps[static_cast<std::size_t>(at)];
            switch (step.kind) {
                case S::Begin: reading = waiters.began(); break;
                case S::Hold: {
                    const auto& start = *starts[static_cast<std::size_t>(step.start)];
                    // The expiring case holds with a deadline already past.
                    const bool expires = c.steps.back().kind == S::Expire;
                    waiters.hold(start.pid, expires ? VlDriver::SteadyTime::clock::now() : later, start.wait);
                    break;
                }
                case S::End: waiters.ended(reading, true, {}); break;
                case S::EndUnknown: waiters.ended(reading, false, {}); break;
                case S::EndUnreachable: waiters.ended(reading, true, {starts[static_cast<std::size_t>(step.start)]->pid}); break;
                case S::Expire: waiters.expire(VlDriver::SteadyTime::clock::now() + 1ms); break;
            }
            for (std::size_t i = 0; i < starts.size(); ++i) {
                if (answeredAt[i] < 0 && starts[i]->block) answeredAt[i] = at;
            }
        }
        for (std::size_t i = 0; i < starts.size(); ++i) {
            SCOPED_TRACE("start " + std::to_string(i));
            EXPECT_EQ(answeredAt[i], c.answered[i].first);
            if (c.answered[i].first >= 0) {
                EXPECT_EQ(*starts[i]->block, c.answered[i].second);
            }
        }
        EXPECT_EQ(waiters.size(), static_cast<std::size_t>(std::count_if(answeredAt.begin(), answeredAt.end(), [](int a) { return a < 0; })));
    }
}

}  // namespace
