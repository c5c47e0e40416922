// The driver's index of other namespaces' mounts: each namespace's table kept whole as last read
// and dropped with the namespace, the mounts of one owner's namespaces capped, so one user's
// many mounts neither push anyone else's out nor stay once their namespaces are gone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <vector>

#include "MountIndex.h"

namespace {

using VlDriver::MountIndex;
using VL::Platform::MountEntry;

// Mount ids far above any live mount's, on a device of their own.
constexpr int Base = 1 << 30;
constexpr dev_t Device = 77;

std::vector<MountEntry> mounts(std::vector<int> ids) {
    std::vector<MountEntry> table;
    for (int id : ids) {
        MountEntry mount;
        mount.mountId = Base + id;
        mount.device = Device;
        mount.fsType = "tmpfs";
        table.push_back(mount);
    }
    return table;
}

bool known(MountIndex& index, int id) {
    return index.lookup(static_cast<std::uint32_t>(::getpid()), static_cast<std::uint64_t>(Base + id), Device).has_value();
}

TEST(MountIndexTest, EachOwnersMountsAreCappedAndANamespacesMountsGoWithIt) {
    constexpr uid_t Attacker = 1001, Other = 1002;
    MountIndex index(4);
    ASSERT_TRUE(index.replace(11, Attacker, mounts({1, 2, 3})));
    EXPECT_FALSE(index.replace(12, Attacker, mounts({4, 5}))) << "past the attacker's cap";
    EXPECT_FALSE(known(index, 4));
    EXPECT_TRUE(index.replace(21, Other, mounts({6, 7, 8}))) << "another user pays for the attacker's mounts";
    EXPECT_TRUE(known(index, 6));

    // A reread of a table replaces it: the mounts gone from it go from the index, and their room too.
    ASSERT_TRUE(index.replace(11, Attacker, mounts({1})));
    EXPECT_FALSE(known(index, 2));
    EXPECT_TRUE(index.replace(12, Attacker, mounts({4, 5})));
    EXPECT_TRUE(known(index, 5));

    // A namespace that goes takes its mounts along; an id a later namespace took stays that one's.
    index.forget(11);
    EXPECT_FALSE(known(index, 1));
    ASSERT_TRUE(index.replace(31, Other, mounts({9})));
    ASSERT_TRUE(index.replace(32, Attacker, mounts({9})));
    index.forget(31);
    EXPECT_TRUE(known(index, 9));
    const auto state = index.stateJson();
    EXPECT_EQ(state["byOwner"]["1001"], 3u) << state.dump();
    EXPECT_EQ(state["byOwner"]["1002"], 3u) << state.dump();
}

}  // namespace
