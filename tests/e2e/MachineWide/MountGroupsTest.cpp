// The machine-wide driver's mounts, marks and groups against what a user can make: mount
// namespaces past their own cap (a small one, by --namespaces-per-user), a FUSE mount whose mark
// failed (hidden under another mount when the driver started) and an overlay in the user's own
// namespace stacked on their FUSE mount. What one user makes costs only that user: another user's
// namespace is still followed and its starts held, a local start is not held up by the user's
// stalled daemon, and what cannot be marked is judged after it began, never left unjudged.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <vector>

#include "Keelhold/DriverAdapter/DriverProtocol.h"
#include "Keelhold/DriverAdapter/FixtureEvaluation.h"
#include "Keelhold/DriverAdapter/UnhashedAnswers.h"
#include "Platform/DeviceChannel/DeviceChannel.h"
#include "Platform/Environment/MountInfoFile.h"
#include "support/FanotifyCheck.h"
#include "support/FuseMount.h"
#include "support/ProgramStart.h"
#include "support/TempDir.h"
#include "support/TestAccount.h"
#include "support/UserNamespace.h"

using namespace VL::Test;
using namespace std::chrono_literals;
using Verdict = FixtureEvaluation::Verdict;
namespace fs = std::filesystem;

namespace {

constexpr int DeadlineMs = 3000;
constexpr int NamespacesPerUser = 2;

std::string unique(const char* what) { return std::string("vl-groups-") + what + "-" + std::to_string(::getpid()); }

std::string bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The mount of `pid`'s namespace on `point` (as that namespace shows it); -1 when none.
int mountIdIn(pid_t pid, const std::string& point) {
    const auto table = VL::Platform::readMountInfoOf(pid);
    if (!table) return -1;
    for (const auto& mount : *table) {
        if (mount.mountPoint == point) return mount.mountId;
    }
    return -1;
}

// The driver's slow group `key`, null when it has none.
nlohmann::json groupOf(const nlohmann::json& state, const std::string& key) {
    for (const auto& group : state["hold"]["readers"]["slow"]["groups"]) {
        if (group["key"] == key) return group;
    }
    return nullptr;
}

bool holds(const nlohmann::json& group, int mountId) {
    if (group.is_null()) return false;
    for (const auto& id : group["markedMounts"]) {
        if (id.get<int>() == mountId) return true;
    }
    return false;
}

std::size_t countOf(const nlohmann::json& byOwner, uid_t uid) {
    const auto it = byOwner.find(std::to_string(uid));
    return it == byOwner.end() ? 0 : it->get<std::size_t>();
}

class MountGroupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the machine-wide driver, FUSE mounts and test accounts need root";
        folder = fs::canonical(root.path());
        const std::string why = fanotifyUnavailable(folder);
        if (!why.empty()) GTEST_SKIP() << "fanotify permission events are not available here (" << why << ")";
        std::string failure;
        user = TestAccount::create(failure);
        if (!user) GTEST_SKIP() << "no test account: " << failure;
        AccountProcess probe(*user, {"/usr/bin/unshare", "-Urm", "/bin/true"});
        if (!probe.wait(10s) || probe.exitCode != 0) GTEST_SKIP() << "no user namespaces here: " << probe.output();
    }
    void TearDown() override {
        if (!agent) return;
        EXPECT_TRUE(agent->state()["expired"].empty()) << agent->state().dump();
        agent.reset();
    }
    void startAgent() {
        agent = std::make_unique<HoldingAgent>(
            std::vector<std::string>{"--deadline-ms", std::to_string(DeadlineMs), "--namespaces-per-user",
                                     std::to_string(NamespacesPerUser)},
            ScriptedDriverProcess::Hold::Machine);
        ASSERT_TRUE(agent->running()) << agent->driver.readyLine().dump();
    }
    nlohmann::json namespaces() { return agent->state()["hold"]["namespaces"]; }

    PrivateRoot root;
    fs::path folder;
    std::unique_ptr<TestAccount> user;
    std::unique_ptr<HoldingAgent> agent;
};

// What a user's namespace runs: a tmpfs of their own with a copy of sleep whose bytes the
// evaluation denies, started for a few seconds; its exit code is printed.
std::string deniedStartIn(const std::string& marker) {
    return "mkdir -p \"$HOME/ns\" && mount -t tmpfs vl-groups \"$HOME/ns\"\n"
           "{ cat /bin/sleep; printf '\\n%s\\n' '" + marker + "'; } > \"$HOME/ns/denied\"\n"
           "chmod 755 \"$HOME/ns/denied\"\n"
           "rc=0; \"$HOME/ns/denied\" 5 || rc=$?\necho \"rc=$rc\"";
}

int rcOf(const std::string& output) {
    const auto at = output.rfind("rc=");
    return at == std::string::npos ? -1 : std::stoi(output.substr(at + 3));
}

}  // namespace

TEST_F(MountGroupsTest, AUserPastTheirNamespaceCapCostsOnlyThemAndTheirStartsThereAreStillJudged) {
    std::string failure;
    auto other = TestAccount::create(failure);
    if (!other) GTEST_SKIP() << "no second test account: " << failure;
    startAgent();
    const std::string denied = unique("denied");
    agent->evaluation.mark(denied, Verdict::Deny);

    // The user fills their cap with namespaces that stay.
    std::vector<std::unique_ptr<UserNamespace>> kept;
    for (int i = 0; i < NamespacesPerUser + 2; ++i) {
        auto ns = UserNamespace::start(*user, "true", failure);
        ASSERT_TRUE(ns) << failure;
        kept.push_back(std::move(ns));
    }
    ASSERT_TRUE(eventually([&] { return countOf(namespaces()["owners"]["byOwner"], user->uid()) == NamespacesPerUser; }))
        << namespaces().dump();
    EXPECT_TRUE(eventually([&] { return countOf(namespaces()["owners"]["refusedByOwner"], user->uid()) >= 2; }))
        << namespaces().dump();

    // Another user's namespace is followed and a denied start there refused before it runs. Its
    // mounts reread its own table only, not every followed namespace's.
    constexpr int Mounts = 20;
    const auto before = namespaces();
    AccountProcess others(*other, {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                                   "for i in $(seq " + std::to_string(Mounts) + "); do mkdir -p \"$HOME/m$i\" && "
                                   "mount -t tmpfs vl-groups \"$HOME/m$i\"; done\n" + deniedStartIn(denied)});
    ASSERT_TRUE(others.wait(60s)) << others.output();
    EXPECT_EQ(rcOf(others.output()), 126) << others.output();
    const auto rereads = namespaces()["rereads"].get<int>() - before["rereads"].get<int>();
    std::printf("[ figure   ] %d mount tables read for %d mounts in one namespace, %d namespaces followed\n", rereads,
                Mounts + 1, before["followed"].get<int>() + 1);
    EXPECT_LE(rereads, 2 * (Mounts + 1) + 2) << "each mount rereads every followed namespace's table";
    // The user's own namespace past the cap is not followed: its denied start is ended after it began.
    AccountProcess own(*user, {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c", deniedStartIn(denied)});
    ASSERT_TRUE(own.wait(60s)) << own.output();
    EXPECT_EQ(rcOf(own.output()), 137) << own.output();
    EXPECT_EQ(countOf(namespaces()["owners"]["byOwner"], user->uid()), NamespacesPerUser) << namespaces().dump();
    // Root's namespaces have a cap of their own: one of root's is still followed.
    const int met = namespaces()["met"].get<int>();
    const auto rootsNamespace = startAndWait({"/usr/bin/unshare", "-m", "/bin/true"}, {}, 10s);
    EXPECT_EQ(rootsNamespace.exitCode, 0) << rootsNamespace.output;
    EXPECT_TRUE(eventually([&] { return namespaces()["met"].get<int>() > met; })) << namespaces().dump();

    // With the user's namespaces gone, their count is back and a new one is followed.
    kept.clear();
    EXPECT_TRUE(eventually([&] { return countOf(namespaces()["owners"]["byOwner"], user->uid()) == 0; }, 15s))
        << namespaces().dump();
    AccountProcess again(*user, {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c", deniedStartIn(denied)});
    ASSERT_TRUE(again.wait(60s)) << again.output();
    EXPECT_EQ(rcOf(again.output()), 126) << again.output();
}

TEST_F(MountGroupsTest, PastTheirCapALockdownUsersStartsAreRefusedSoNothingTheyLoadThereGoesUnjudged) {
    startAgent();
    // What the service tells the driver for content without a hash: this user's policy refuses it.
    std::uint32_t status = 0;
    const auto channel = VL::Platform::DeviceChannel::open(VL::DriverAdapter::DRIVER_DEVICE_NAME, status);
    ASSERT_TRUE(channel) << status;
    VL::DriverAdapter::UnhashedAnswers answers;
    answers.users = {{static_cast<std::uint32_t>(user->uid()), true}};
    const auto bytes = answers.toBytes();
    ASSERT_EQ(channel->control(VL::DriverAdapter::IOCTL_UNHASHED_ANSWERS, bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                               nullptr, 0, nullptr),
              0u);

    std::string failure;
    std::vector<std::unique_ptr<UserNamespace>> kept;
    for (int i = 0; i < NamespacesPerUser; ++i) {
        auto ns = UserNamespace::start(*user, "true", failure);
        ASSERT_TRUE(ns) << failure;
        kept.push_back(std::move(ns));
    }
    ASSERT_TRUE(eventually([&] { return countOf(namespaces()["owners"]["byOwner"], user->uid()) == NamespacesPerUser; }))
        << namespaces().dump();

    // A library of the user's own on a tmpfs of a namespace past the cap, where no mark holds its
    // load: what loads it there is refused before it runs.
    std::string library;
    for (const char* path : {"/lib/x86_64-linux-gnu/libm.so.6", "/lib/aarch64-linux-gnu/libm.so.6", "/lib64/libm.so.6"}) {
        if (library.empty() && fs::exists(path)) library = path;
    }
    ASSERT_FALSE(library.empty()) << "no libm here";
    AccountProcess own(*user, {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                               "mkdir -p \"$HOME/ns\" && mount -t tmpfs vl-groups \"$HOME/ns\" || exit 90\n"
                               "{ cat " + library + "; printf '\\n%s\\n' '" + unique("past-cap-library") +
                                   "'; } > \"$HOME/ns/lib.so\"\n"
                               "LD_PRELOAD=\"$HOME/ns/lib.so\" /bin/true && echo loaded unjudged"});
    ASSERT_TRUE(own.wait(60s)) << own.output();
    EXPECT_EQ(own.output().find("loaded unjudged"), std::string::npos) << own.output();
    EXPECT_NE(own.exitCode, 0) << own.output();
    // Under the cap their namespace is followed again, and their starts there judged as anyone's.
    kept.clear();
    EXPECT_TRUE(eventually([&] { return countOf(namespaces()["owners"]["byOwner"], user->uid()) == 0; }, 15s))
        << namespaces().dump();
    AccountProcess again(*user, {"/usr/bin/unshare", "-Urm", "/bin/true"});
    ASSERT_TRUE(again.wait(60s)) << again.output();
    EXPECT_EQ(again.exitCode, 0) << again.output();
}

TEST_F(MountGroupsTest, AUsersFuseMountWhoseMarkFailedIsMarkedOnceItCanBe) {
    const std::string marker = unique("hidden");
    std::string why;
    auto fuse = FuseMount::mount(
        {{FuseMount::File{marker, bytesOf("/bin/true"), {}, 0755}}, user.get(), false, FuseMount::Hold::Nothing}, why);
    if (!fuse) GTEST_SKIP() << why;
    // Hidden under a tmpfs when the driver starts: the mount point does not lead to it.
    struct Cover {
        explicit Cover(const fs::path& on) : point(on) {
            covered = ::mount("vl-groups-cover", point.c_str(), "tmpfs", 0, nullptr) == 0;
        }
        ~Cover() { uncover(); }
        void uncover() {
            if (covered) ::umount2(point.c_str(), MNT_DETACH);
            covered = false;
        }
        fs::path point;
        bool covered = false;
    } cover(fuse->folder());
    ASSERT_TRUE(cover.covered);
    startAgent();
    const std::string key = "user " + std::to_string(user->uid());
    EXPECT_TRUE(eventually([&] {
        const auto group = groupOf(agent->state(), key);
        return !group.is_null() && group["refused"].get<int>() >= 1 && group["retrying"].get<int>() == 1;
    })) << agent->state()["hold"]["readers"].dump();

    cover.uncover();
    const int id = mountIdIn(::getpid(), fuse->folder().string());
    ASSERT_GE(id, 0);
    // Tried again after 1 s, then 2 s, 4 s...: marked within a few.
    EXPECT_TRUE(eventually([&] { return holds(groupOf(agent->state(), key), id); }, 20s))
        << agent->state()["hold"]["readers"].dump();
    agent->evaluation.mark(marker, Verdict::Deny);
    const RunAs as{user->uid(), user->gid()};
    const auto start = startAndWait({fuse->path(marker).string()}, {}, std::chrono::milliseconds(DeadlineMs * 3), &as);
    EXPECT_EQ(start.execError, EPERM) << "held and refused before it ran, not judged after";
    EXPECT_FALSE(agent->evaluation.judgedOf(marker).empty());
}

TEST_F(MountGroupsTest, AnOverlayInAUsersNamespaceOnTheirFuseMountIsHeldInTheirGroupAndStallsNoLocalStart) {
    std::string why;
    auto fuse = FuseMount::mount(
        {{FuseMount::File{"program", bytesOf("/bin/true"), {}, 0755}}, user.get(), false, FuseMount::Hold::Opens}, why);
    if (!fuse) GTEST_SKIP() << why;
    const std::string local = (folder / "local").string();
    ASSERT_TRUE(FixtureEvaluation::markedCopy("/bin/true", local, unique("local")));
    startAgent();
    const std::string point = (user->home() / "stacked").string();
    auto ns = UserNamespace::start(*user,
                                   "mkdir -p \"$HOME/stacked\" \"$HOME/lower\"\n"
                                   "mount -t overlay vl-groups -o lowerdir=" + fuse->folder().string() +
                                       ":\"$HOME/lower\" \"$HOME/stacked\"",
                                   why);
    if (!ns) GTEST_SKIP() << "no overlay on a FUSE mount in a user namespace here: " << why;
    const int id = mountIdIn(ns->pid(), point);
    ASSERT_GE(id, 0);
    const std::string key = "user " + std::to_string(user->uid());
    // Held through its layer, the user's FUSE mount in the user's group; the overlay itself is
    // marked nowhere (a reader's read of its event would open the layer's file, held in turn).
    const int layer = mountIdIn(::getpid(), fuse->folder().string());
    ASSERT_GE(layer, 0);
    EXPECT_TRUE(eventually([&] { return holds(groupOf(agent->state(), key), layer); }, 15s))
        << agent->state()["hold"]["readers"].dump();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(holds(groupOf(agent->state(), key), id)) << agent->state()["hold"]["readers"].dump();

    // The user's start from the overlay waits on their stalled daemon...
    const RunAs as{user->uid(), user->gid()};
    auto stalled = std::async(std::launch::async, [&] {
        return startAndWait({"/usr/bin/nsenter", "-t", std::to_string(ns->pid()), "-U", "-m", "--preserve-credentials",
                             point + "/program"},
                            {}, 60s, &as);
    });
    std::this_thread::sleep_for(500ms);
    // ...and a local start of root's goes on at once.
    const auto start = startAndWait({local}, {}, std::chrono::milliseconds(DeadlineMs * 3));
    EXPECT_EQ(start.exitCode, 0) << start.output;
    // Held up, it would wait until the daemon is released (the local reader itself waits).
    EXPECT_LT(start.took.count(), DeadlineMs) << "a local start waited on a user's daemon";
    std::printf("[ figure   ] a local start while a user's daemon stalls: %lld ms\n",
                static_cast<long long>(start.took.count()));
    fuse->release();
    ASSERT_EQ(stalled.wait_for(30s), std::future_status::ready);
}
