// A held start of a namespace whose mount table is being read: answered once both its verdict
// and its namespace's mounts are in, or judged without the mounts when they do not come in time
// (refused for a user who refuses content without a hash, never an allow kept for others).
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "NamespaceWait.h"

namespace {

using VlDriver::NamespaceWait;

struct Given {
    enum Kind { Verdict, Table } kind;
    bool value;  // the verdict's block, or whether the table is known
};

struct Case {
    const char* name;
    bool refuseWithout;
    std::vector<Given> steps;
    // After which step the answer comes (-1: none), and what it is.
    int answeredAfter;
    bool block;
    bool anyOpener;
};

TEST(NamespaceWaitTest, AStartWaitsForItsNamespacesMountsOrIsJudgedWithoutThem) {
    using G = Given;
    const Case cases[] = {
        {"allowed, then the table: the allow as given", true, {{G::Verdict, false}, {G::Table, true}}, 1, false, true},
        {"the table, then allowed", true, {{G::Table, true}, {G::Verdict, false}}, 1, false, true},
        {"allowed, the table too late, a refusing user", true, {{G::Verdict, false}, {G::Table, false}}, 1, true, false},
        {"allowed, the table too late, anyone else: allowed, not kept for others", false,
         {{G::Verdict, false}, {G::Table, false}}, 1, false, false},
        {"the table too late for a refusing user: refused before the verdict", true, {{G::Table, false}, {G::Verdict, false}}, 0,
         true, false},
        {"a block answers at once", false, {{G::Verdict, true}, {G::Table, true}}, 0, true, false},
        {"no table yet: no answer", false, {{G::Verdict, false}}, -1, false, false},
        {"the table twice counts once", true, {{G::Table, true}, {G::Table, false}, {G::Verdict, false}}, 2, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int answers = 0, after = -1;
        bool block = false, anyOpener = false;
        int step = 0;
        NamespaceWait wait(
            [&](bool b, bool any) {
                ++answers;
                after = step;
                block = b;
                anyOpener = any;
            },
            c.refuseWithout);
        for (; step < static_cast<int>(c.steps.size()); ++step) {
            const Given& g = c.steps[static_cast<std::size_t>(step)];
            // The opener cache is asked for with every allow.
            g.kind == Given::Verdict ? wait.verdict(g.value, true) : wait.table(g.value);
        }
        EXPECT_EQ(answers, c.answeredAfter < 0 ? 0 : 1);
        EXPECT_EQ(after, c.answeredAfter);
        if (c.answeredAfter >= 0) {
            EXPECT_EQ(block, c.block);
            EXPECT_EQ(anyOpener, c.anyOpener);
        }
    }
}

}  // namespace
