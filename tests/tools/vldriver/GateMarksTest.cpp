// The kernel gate's table of marked mounts, kept per owner and namespace: one user who marks
// mounts past their cap costs only themselves, and a namespace that goes takes its marks along.
#include <gtest/gtest.h>

#include <cstdint>

#include "bpf/GateMarks.h"

namespace {

using VlDriver::GateMarks;
using Take = GateMarks::Take;

TEST(GateMarksTest, OneUserPastTheirCapCostsNobodyElseAndANamespaceTakesItsMarksAlong) {
    constexpr std::size_t UserCap = 4, RootCap = 8;
    constexpr uid_t Attacker = 1001, Other = 1002;
    GateMarks marks(UserCap, RootCap);
    bool first = false;
    std::uint64_t id = 100;
    // The attacker fills their cap over two namespaces; their next mark is left out, logged once.
    for (std::size_t i = 0; i < UserCap; ++i) EXPECT_EQ(marks.take(++id, Attacker, i % 2 ? 11 : 12, first), Take::Add);
    EXPECT_EQ(marks.take(++id, Attacker, 12, first), Take::OverCap);
    EXPECT_TRUE(first);
    EXPECT_EQ(marks.take(++id, Attacker, 12, first), Take::OverCap);
    EXPECT_FALSE(first) << "told again";
    // Nobody else pays for it.
    EXPECT_EQ(marks.take(++id, Other, 21, first), Take::Add);
    for (std::size_t i = 0; i < RootCap; ++i) EXPECT_EQ(marks.take(++id, 0, 0, first), Take::Add);
    EXPECT_EQ(marks.take(id, 0, 0, first), Take::Known) << "a mount marked again is not counted twice";

    // One of the attacker's namespaces goes: its marks leave the table, and room is theirs again.
    const auto gone = marks.forget(11);
    EXPECT_EQ(gone.size(), UserCap / 2);
    EXPECT_EQ(marks.stateJson()["byOwner"]["1001"], UserCap / 2);
    EXPECT_EQ(marks.take(++id, Attacker, 13, first), Take::Add);
    EXPECT_TRUE(marks.forget(11).empty()) << "forgotten twice";
}

}  // namespace
