// FUSE mounts under the machine-wide driver, with the test's own FUSE daemons (support/FuseMount):
// a user's (user_id other than 0, with allow_other) and root's. The driver must never read a
// user's file (its daemon can make any read wait and serve each reader other bytes), and a
// daemon that stalls holds up only the starts from its own mounts (a user's: that user's), each
// within the deadline. The evaluation denies only this test's marked files; the driver, and
// with it every mark, ends with each test, after the daemons.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "Keelhold/DriverAdapter/FixtureEvaluation.h"
#include "Platform/Environment/MountTable.h"
#include "Platform/Text/Utf.h"
#include "support/FanotifyCheck.h"
#include "support/FuseMount.h"
#include "support/OtherListener.h"
#include "support/ProgramStart.h"
#include "support/TempDir.h"
#include "support/TestAccount.h"

using namespace VL::Test;
using namespace std::chrono_literals;
using Verdict = FixtureEvaluation::Verdict;
using Hold = FuseMount::Hold;
namespace fs = std::filesystem;

namespace {

constexpr int DeadlineMs = 3000;

std::string unique(const char* what) { return std::string("vl-fuse-") + what + "-" + std::to_string(::getpid()); }

std::string bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string someLibrary() {
    for (const char* path : {"/lib/x86_64-linux-gnu/libm.so.6", "/lib/aarch64-linux-gnu/libm.so.6", "/lib64/libm.so.6"}) {
        if (fs::exists(path)) return path;
    }
    return {};
}

// The device of the file system mounted on `folder`, from the mount table (not asked of it).
dev_t deviceOf(const fs::path& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    for (const auto& mount : VL::Platform::MountTable::parse(text.str())) {
        if (mount.mountPoint == folder.string()) return mount.device;
    }
    return 0;
}

// The id of the mount on `folder`, from the mount table; -1 when none.
int mountIdOf(const fs::path& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    for (const auto& mount : VL::Platform::MountTable::parse(text.str())) {
        if (mount.mountPoint == folder.string()) return mount.mountId;
    }
    return -1;
}

// "device M:m", as the driver names root's groups.
std::string deviceKeyOf(const fs::path& folder) {
    const dev_t device = deviceOf(folder);
    return "device " + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// The requests the processes `pids` made of `fuse`, as a set of their names.
std::set<std::string> opsOf(const FuseMount& fuse, const std::vector<pid_t>& pids) {
    std::set<std::string> ops;
    for (pid_t pid : pids) {
        for (const auto& request : fuse.requestsOf(pid)) ops.insert(request.op);
    }
    return ops;
}

class FuseMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the machine-wide driver, FUSE mounts and test accounts need root";
        folder = fs::canonical(root.path());
        const std::string why = fanotifyUnavailable(folder);
        if (!why.empty()) GTEST_SKIP() << "fanotify permission events are not available here (" << why << ")";
        std::string failure;
        user = TestAccount::create(failure);
        if (!user) GTEST_SKIP() << "no test account: " << failure;
        userAs = RunAs{user->uid(), user->gid()};
        agent = std::make_unique<HoldingAgent>(std::vector<std::string>{"--deadline-ms", std::to_string(DeadlineMs)},
                                               ScriptedDriverProcess::Hold::Machine);
        ASSERT_TRUE(agent->running()) << agent->driver.readyLine().dump();
    }
    void TearDown() override {
        if (!agent) return;
        // Nothing the service was asked waited for the deadline.
        EXPECT_TRUE(agent->state()["expired"].empty()) << agent->state().dump();
        // The daemons first: a driver thread that waits on one ends once it is gone.
        mounts.clear();
        agent.reset();
    }

    // A mount of `owner` (root's when nullptr), marked by the driver before it is returned.
    // Without `allowOther` only the owner may look at it, root included.
    FuseMount* mount(const TestAccount* owner, Hold hold, std::vector<FuseMount::File> files, bool allowOther = true) {
        FuseMount::Options options;
        options.owner = owner;
        options.hold = hold;
        options.allowOther = allowOther;
        options.files = std::move(files);
        std::string why;
        auto fuse = FuseMount::mount(options, why);
        if (!fuse) {
            if (why.rfind("no FUSE here", 0) == 0) unavailable = why;
            EXPECT_FALSE(unavailable.empty()) << why;
            return nullptr;
        }
        const std::string key = owner ? "user " + std::to_string(owner->uid()) : deviceKeyOf(fuse->folder());
        const int id = mountIdOf(fuse->folder());
        const bool marked = eventually([&] {
            for (const auto& group : slowGroups()) {
                if (group.value("key", std::string()) != key) continue;
                for (const auto& one : group.value("markedMounts", nlohmann::json::array())) {
                    if (one.get<int>() == id) return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(marked) << key << ", mount " << id << ": " << agent->state().dump();
        mounts.push_back(std::move(fuse));
        return mounts.back().get();
    }

    // Why the isolation of a stalled daemon cannot be measured here: another listener marks one
    // of `fuse` too (it has had a moment to see the mounts). Empty when it can.
    std::string heldElsewhere(const std::vector<FuseMount*>& fuse) {
        std::this_thread::sleep_for(300ms);
        for (const FuseMount* one : fuse) {
            const std::string other = otherListenerOf(deviceOf(one->folder()), mountIdOf(one->folder()), agent->driver.pid());
            if (!other.empty()) {
                return "another fanotify listener holds starts from " + one->folder().string() + " (" + other +
                       "): a daemon stalled here stalls it, whatever this driver does";
            }
        }
        return {};
    }

    // A marked copy of `source` as a file of a FUSE mount.
    static FuseMount::File markedFile(const std::string& name, const fs::path& source, const std::string& marker) {
        return FuseMount::File{name, bytesOf(source) + "\n" + marker + "\n", {}, 0755};
    }

    // The driver's groups of FUSE and network mounts, as its state shows them.
    nlohmann::json slowGroups() {
        const nlohmann::json state = agent->state();
        return state.value("/hold/readers/slow/groups"_json_pointer, nlohmann::json::array());
    }

    nlohmann::json verdictFor(const std::string& tail) {
        const nlohmann::json verdicts = agent->driver.command({{"op", "verdicts"}});
        for (const auto& v : verdicts["verdicts"]) {
            const std::string path = v.value("path", std::string());
            if (v.value("matched", false) && path.size() >= tail.size() &&
                path.compare(path.size() - tail.size(), tail.size(), tail) == 0) {
                return v;
            }
        }
        return nullptr;
    }

    PrivateRoot root;
    fs::path folder;
    std::unique_ptr<TestAccount> user;
    RunAs userAs;
    std::unique_ptr<HoldingAgent> agent;
    std::vector<std::unique_ptr<FuseMount>> mounts;
    std::string unavailable;
};

}  // namespace

TEST_F(FuseMountTest, AUsersProgramIsHeldAndJudgedWithoutTheDriverOrTheServiceReadingIt) {
    const std::string libm = someLibrary();
    for (const bool allowOther : {true, false}) {
        SCOPED_TRACE(allowOther ? "allow_other" : "the user's alone");
        const std::string tag = allowOther ? "-all" : "-own";
        const std::string denied = unique("denied") + tag, allowed = unique("allowed") + tag,
                          library = unique("library") + tag;
        agent->evaluation.mark(denied, Verdict::Deny);
        agent->evaluation.mark(allowed, Verdict::Allow);
        agent->evaluation.mark(library, Verdict::Deny);
        // Root's reads of the denied program get bytes marked allowed: whoever judged by reading
        // would judge other bytes than the kernel runs.
        FuseMount::File twoFaced = markedFile(denied, "/bin/true", denied);
        twoFaced.rootContent = markedFile(denied, "/bin/true", allowed).content;
        std::vector<FuseMount::File> files = {twoFaced, markedFile(allowed, "/bin/true", allowed)};
        if (!libm.empty()) files.push_back(markedFile(library + ".so", libm, library));
        FuseMount* fuse = mount(user.get(), Hold::Nothing, files, allowOther);
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        ASSERT_TRUE(fuse);

        // The user's start of the denied program is held, reaches the service and is refused.
        EXPECT_EQ(startAndWait({fuse->path(denied).string()}, {}, 20s, &userAs).execError, EPERM);
        const auto ran = startAndWait({fuse->path(allowed).string()}, {}, 20s, &userAs);
        EXPECT_EQ(ran.execError, 0);
        EXPECT_EQ(ran.exitCode, 0) << ran.output;
        const auto requests = agent->evaluation.judgedOf(denied);
        ASSERT_EQ(requests.size(), 1u) << agent->state().dump();
        EXPECT_TRUE(requests[0].userServed);
        EXPECT_TRUE(requests[0].blocked);
        EXPECT_TRUE(requests[0].newProcess);
        EXPECT_FALSE(requests[0].readable) << "the service got a descriptor it can read through";
        const std::string path = VL::Platform::Text::toUtf8(requests[0].imagePath);
        const std::string tail = fuse->folder().filename().string() + "\\" + denied;
        EXPECT_EQ(path.compare(path.size() - std::min(tail.size(), path.size()), tail.size(), tail), 0) << path;
        ASSERT_EQ(agent->evaluation.judgedOf(allowed).size(), 1u);
        // Module opens there are not held: the driver cannot tell a library from data unread.
        if (!libm.empty()) {
            const auto read = startAndWait({"/bin/cat", fuse->path(library + ".so").string()}, {}, 20s, &userAs);
            EXPECT_EQ(read.exitCode, 0);
            EXPECT_TRUE(agent->evaluation.judgedOf(library).empty());
        }

        // Of the daemon, the driver asked only what fanotify itself does (the open of each
        // event's descriptor, its close), and the service (this process) nothing at all but the
        // mount's first request.
        const std::set<std::string> driverOps = opsOf(*fuse, {agent->driver.pid()});
        EXPECT_TRUE(driverOps.count("OPEN")) << "the events' opens are the driver's";
        for (const auto& op : driverOps) EXPECT_TRUE(op == "OPEN" || op == "FLUSH" || op == "RELEASE") << "driver: " << op;
        for (const auto& op : opsOf(*fuse, {::getpid()})) EXPECT_EQ(op, "INIT") << "service";

        // Unmounted, the user's group ends with its threads: mounts that come and go leave none.
        mounts.clear();
        const std::string key = "user " + std::to_string(user->uid());
        EXPECT_TRUE(eventually([&] {
            for (const auto& group : slowGroups()) {
                if (group.value("key", std::string()) == key) return false;
            }
            return true;
        })) << agent->state().dump();
    }
}

TEST_F(FuseMountTest, AUsersStalledDaemonHoldsUpOnlyThatUsersStartsFromItsOwnMounts) {
    std::string failure;
    auto other = TestAccount::create(failure);
    if (!other) GTEST_SKIP() << "no second test account: " << failure;
    const RunAs otherAs{other->uid(), other->gid()};
    const std::string libm = someLibrary();
    const std::string denied = unique("local-denied");
    agent->evaluation.mark(denied, Verdict::Deny);
    const auto local = folder / "local-denied";
    ASSERT_TRUE(FixtureEvaluation::markedCopy("/bin/true", local, denied));

    struct Case {
        Hold hold;
        bool allowOther;
    };
    for (const Case c : {Case{Hold::Reads, true}, Case{Hold::Reads, false}, Case{Hold::Opens, true},
                         Case{Hold::Opens, false}}) {
        const Hold hold = c.hold;
        const bool reads = hold == Hold::Reads;
        SCOPED_TRACE(std::string(reads ? "the daemon stalls reads" : "the daemon stalls opens") +
                     (c.allowOther ? ", allow_other" : ", the user's alone"));
        const std::string stalledMarker =
            unique(reads ? "stalled-reads" : "stalled-opens") + (c.allowOther ? "-all" : "-own");
        agent->evaluation.mark(stalledMarker, Verdict::Allow);
        std::vector<FuseMount::File> files = {markedFile(stalledMarker, "/bin/true", stalledMarker)};
        if (!libm.empty()) files.push_back(FuseMount::File{"library.so", bytesOf(libm), {}, 0755});
        FuseMount* stalled = mount(user.get(), hold, files, c.allowOther);
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        FuseMount* others = mount(other.get(), Hold::Nothing, {FuseMount::File{"true", bytesOf("/bin/true"), {}, 0755}});
        FuseMount* roots = mount(nullptr, Hold::Nothing, {FuseMount::File{"true", bytesOf("/bin/true"), {}, 0755}});
        ASSERT_TRUE(stalled && others && roots);
        if (const std::string why = heldElsewhere({stalled, others, roots}); !why.empty()) GTEST_SKIP() << why;

        // The user starts a program of the stalled mount, and reads a library there.
        auto start = std::async(std::launch::async,
                                [&] { return startAndWait({stalled->path(stalledMarker).string()}, {}, 60s, &userAs); });
        std::future<StartOutcome> read;
        if (!libm.empty()) {
            read = std::async(std::launch::async,
                              [&] { return startAndWait({"/bin/cat", stalled->path("library.so").string()}, {}, 60s, &userAs); });
        }
        std::this_thread::sleep_for(300ms);
        // Everybody else's starts go on, each well inside the deadline.
        const auto otherUser = startAndWait({others->path("true").string()}, {}, std::chrono::milliseconds(DeadlineMs * 3), &otherAs);
        EXPECT_EQ(otherUser.exitCode, 0) << otherUser.output;
        EXPECT_LT(otherUser.took.count(), DeadlineMs) << "another user's FUSE mount";
        const auto rootsStart = startAndWait({roots->path("true").string()}, {}, std::chrono::milliseconds(DeadlineMs * 3));
        EXPECT_EQ(rootsStart.exitCode, 0) << rootsStart.output;
        EXPECT_LT(rootsStart.took.count(), DeadlineMs) << "root's FUSE mount";
        const auto localStart = startAndWait({local.string()}, {}, std::chrono::milliseconds(DeadlineMs * 3));
        EXPECT_EQ(localStart.execError, EPERM);
        EXPECT_LT(localStart.took.count(), DeadlineMs) << "a local start";

        if (reads) {
            // The start itself was judged within the deadline; only its own read of the program waits.
            EXPECT_TRUE(eventually([&] { return !verdictFor(stalledMarker).is_null(); })) << agent->state().dump();
            const auto verdict = verdictFor(stalledMarker);
            if (!verdict.is_null()) {
                EXPECT_LT(verdict["waitedMs"].get<int>(), DeadlineMs);
            }
        } else {
            // The driver's own open of the event waits on the daemon: the service has not seen it.
            EXPECT_TRUE(agent->evaluation.judgedOf(stalledMarker).empty());
        }
        EXPECT_EQ(start.wait_for(0s), std::future_status::timeout) << "the stalled daemon's start is still waiting";
        stalled->release();
        ASSERT_EQ(start.wait_for(30s), std::future_status::ready);
        const auto started = start.get();
        EXPECT_EQ(started.exitCode, 0) << started.output;
        if (read.valid()) {
            ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
            EXPECT_EQ(read.get().exitCode, 0);
        }
        EXPECT_EQ(agent->evaluation.judgedOf(stalledMarker).size(), 1u);
        for (const pid_t pid : {agent->driver.pid(), ::getpid()}) {
            for (const auto& request : stalled->requestsOf(pid)) {
                const std::string& op = request.op;
                EXPECT_TRUE(op == "OPEN" || op == "FLUSH" || op == "RELEASE" || (pid == ::getpid() && op == "INIT"))
                    << (pid == ::getpid() ? "service: " : "driver: ") << op << " file=" << request.file
                    << " thread=" << request.thread << " process=" << request.process;
            }
        }
        mounts.clear();
    }
}

TEST_F(FuseMountTest, ARootFuseMountWhoseReadsStallHoldsUpOnlyItsOwnOpensAndThoseOnlyUntilTheDeadline) {
    const std::string libm = someLibrary();
    if (libm.empty()) GTEST_SKIP() << "no libm where this test looks";
    FuseMount* stalled = mount(nullptr, Hold::Reads, {FuseMount::File{"library.so", bytesOf(libm), {}, 0755}});
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    FuseMount* other = mount(nullptr, Hold::Nothing, {FuseMount::File{"true", bytesOf("/bin/true"), {}, 0755}});
    ASSERT_TRUE(stalled && other);
    if (const std::string why = heldElsewhere({stalled, other}); !why.empty()) GTEST_SKIP() << why;
    const std::string stalledKey = deviceKeyOf(stalled->folder());

    // The driver must read the opened file to tell a module from data, and that read waits.
    const auto opened = std::chrono::steady_clock::now();
    auto read = std::async(std::launch::async,
                           [&] { return startAndWait({"/bin/cat", stalled->path("library.so").string()}, {}, 60s); });
    std::this_thread::sleep_for(300ms);
    const auto start = startAndWait({other->path("true").string()}, {}, std::chrono::milliseconds(DeadlineMs * 3));
    EXPECT_EQ(start.exitCode, 0) << start.output;
    EXPECT_LT(start.took.count(), DeadlineMs) << "another FUSE mount's start";
    // The open goes on at its deadline, unjudged: cat's own read reaches the daemon then.
    const auto catRead = [&] {
        for (const auto& request : stalled->requests()) {
            if (request.op == "READ" && request.process != agent->driver.pid() && request.process != 0) return true;
        }
        return false;
    };
    EXPECT_TRUE(eventually(catRead, std::chrono::milliseconds(DeadlineMs * 3)));
    const auto waited = std::chrono::steady_clock::now() - opened;
    EXPECT_LT(waited, std::chrono::milliseconds(DeadlineMs * 2));
    bool counted = false;
    for (const auto& group : slowGroups()) {
        if (group.value("key", std::string()) == stalledKey) counted = group.value("allowedUnchecked", 0) == 1;
    }
    EXPECT_TRUE(counted) << agent->state().dump();
    stalled->release();
    ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(read.get().exitCode, 0);
}
