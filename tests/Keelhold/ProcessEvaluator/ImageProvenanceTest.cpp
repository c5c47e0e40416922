// The evaluation of an image by where its bytes come from: a file a user's daemon serves is never
// read, and no file of a user's own mount matches a path rule, whatever the user's namespace
// shows there; root's file seen through a user's namespace keeps its initial path; a memfd, a
// user's own tmpfs and a user's overlay of kernel-kept layers are judged by their bytes, the
// overlay's hash allowing nothing under lockdown.
#include "EvaluationFixture.h"

#include "Keelhold/ProcessEvaluator/EventWorker.h"
#include "Platform/Process/ChildProcess.h"
#include "support/FuseMount.h"
#include "support/TestAccount.h"
#include "support/UserNamespace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using VL::ProcessProvider::ProcessEvent;
namespace En = VL::Enums;

namespace {

using Rule = En::PolicyRuleType;
using Decision = En::ActionDecisionType;
using Action = En::ClientEventAction;

// A folder's name as a pattern of its own text.
std::wstring literal(const std::filesystem::path& folder)
{
    // Escapes each regex metacharacter of the folder's last component with a backslash, so a name
    // such as "a.b+c" becomes "a\.b\+c" and matches only itself. Only the last component goes in:
    // the rules put separators around the result and .* before it, so the parent folders need not
    // be known.
    std::wstring out;
    for (const wchar_t c : ::fromUtf8(folder.filename().string())) {
        // The set holds the backslash too, so one inside a name is doubled rather than escaping
        // the character after it.
        if (std::wstring(L".^$|()[]{}*+?\\").find(c) != std::wstring::npos) out.push_back(L'\\');
        out.push_back(c);
    }
    return out;
}

// One start to judge. The first four members describe how the file is reached and by whom,
// lockdown picks the mode, and the last three are the expected verdict and the words the log line
// must carry.
struct Case {
    const char* name;
    // Empty stands for a memfd, which the loop of the first test makes itself; the other test
    // opens this path in each of its cases.
    std::filesystem::path open;   // how root reaches the file
    // The tests never open this path. It only becomes the event's imagePath, so it may name
    // something that exists in the user's namespace alone.
    std::filesystem::path shown;  // the path the starting process saw
    pid_t pid;                    // the process that reached it
    // Sets both the enabled flag and the requested mode on SYSTEM's row.
    bool lockdown;
    bool block;
    Action action;
    Decision decision;
};

// All cases share the mounts, the namespace and the child, which are set up once, while stores,
// rules and log are new in each round. The verdicts alone would not show whether the FUSE file was
// read, so the daemon's own request list is checked after the last case.
TEST(ImageProvenance, AUsersOwnMountsNeverDecideThePathAndMemoryIsJudgedByItsBytes)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a test account's namespace, FUSE mounts, other processes' tokens";
    std::string why;
    auto account = VL::Test::TestAccount::create(why);
    if (!account) GTEST_SKIP() << why;
    // A path rule below allows the folder of this mount. The file's case still expects a lockdown
    // refusal, which shows that the rule did not take hold there.
    VL::Test::FuseMount::Options fuse;
    fuse.owner = account.get();
    fuse.files = {{"prog.exe", "MZ image fuse", std::nullopt, 0755}};
    auto usersFuse = VL::Test::FuseMount::mount(fuse, why);
    if (!usersFuse) GTEST_SKIP() << why;

    VL::Test::TempDir rootsFolder;
    // The account is neither root nor the owner of this folder, so it needs the read and search
    // bits for others to reach prog.exe through the bind mount.
    ASSERT_EQ(::chmod(rootsFolder.path().c_str(), 0755), 0);
    VL::Test::writeImage(rootsFolder / "prog.exe", "root");
    // The user's program lies in a tmpfs of their namespace, mounted over the folder a path
    // rule allows (and over root's folder): both show there in the namespace.
    const std::string setup = "mount -t tmpfs none /usr/local/bin\n"
                              "printf 'MZ image user' > /usr/local/bin/prog.exe\n"
                              "mkdir -p " + account->home().string() + "/b\n"
                              "mount --bind " + rootsFolder.path().string() + " " + account->home().string() + "/b\n";
    // The mounts exist only in this namespace, so ns has to live until the last case has run. A
    // missing account or FUSE mount skips the test, but a namespace that does not start fails it.
    auto ns = VL::Test::UserNamespace::start(*account, setup, why);
    ASSERT_TRUE(ns) << why;

    const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
    // Started by the test itself, this process shares root's identity and the initial view of the
    // mounts. It supplies the token in each case and the pid in those that do not go through the
    // user's namespace.
    VL::Test::ChildProcess child({sleep, "600"});
    ASSERT_GT(child.pid(), 0);
    // Lies under the account's home, which the three path rules do not name. The allow expected
    // for it under lockdown can therefore come only from the file's path in the initial namespace,
    // inside rootsFolder, where rule-roots matches.
    const auto usersBind = account->home() / "b/prog.exe";
    // The reason tells the outcomes apart. In the first case the shown path would match
    // rule-local-bin if it were taken as given, and the result would be an allow with RuleAction;
    // the expected LockdownAction means that no rule decided.
    const Case cases[] = {
        {"the user's tmpfs over an allowed folder, lockdown", ns->inside("/usr/local/bin/prog.exe"),
         "/usr/local/bin/prog.exe", ns->pid(), true, true, Action::DeniedAccess, Decision::LockdownAction},
        {"the user's FUSE file in an allowed folder, lockdown", usersFuse->path("prog.exe"),
         usersFuse->path("prog.exe"), child.pid(), true, true, Action::DeniedAccess, Decision::LockdownAction},
        {"root's file through the user's bind keeps its initial path, lockdown", ns->inside(usersBind), usersBind,
         ns->pid(), true, false, Action::AllowedAccess, Decision::RuleAction},
        {"root's file in the initial namespace, lockdown", rootsFolder / "prog.exe", rootsFolder / "prog.exe",
         child.pid(), true, false, Action::AllowedAccess, Decision::RuleAction},
        {"a memfd of hash-denied bytes, default allow", "", "/memfd:prog (deleted)", child.pid(), false, true,
         Action::DeniedAccess, Decision::RuleAction},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VL::Test::LogLines log;
        VL::Test::TestStores stores;
        auto system = VL::Test::TestStores::systemUser();
        system.IsLockdownEnabled = c.lockdown;
        if (c.lockdown) system.RequestedLockdownMode = En::ClientLockdownMode::Enabled;
        const std::int64_t id = stores.addUser(system);
        stores.addPathRule(system.UserUUID, L"rule-local-bin", Rule::AllowExecution, L".*\\\\usr\\\\local\\\\bin\\\\.*");
        stores.addPathRule(system.UserUUID, L"rule-fuse", Rule::AllowExecution,
                           L".*\\\\" + literal(usersFuse->folder()) + L"\\\\.*");
        stores.addPathRule(system.UserUUID, L"rule-roots", Rule::AllowExecution,
                           L".*\\\\" + literal(rootsFolder.path()) + L"\\\\.*");
        // The hash comes from an ordinary file with the content the memfd case writes by hand. No
        // path rule fits a memfd, so its deny can come only from these bytes.
        VL::Test::writeImage(stores.dir / "denied.exe", "denied");
        stores.addHashRule(id, system.UserUUID, L"rule-deny", Rule::DenyExecution, En::ExtendedTrust::Undefined,
                           VL::Test::hashOf(stores.dir / "denied.exe"));

        ProcessEvent e;
        if (c.open.empty()) {
            const int memory = ::memfd_create("prog", MFD_CLOEXEC);
            // Must equal what writeImage produces for "denied". With one byte different the hash
            // rule would miss, and the default would allow the start.
            const std::string bytes = "MZ image denied";
            // The write leaves the descriptor's offset at 15, the end of the content, so whoever
            // hashes the file has to read from offset 0 and not from the current position.
            ASSERT_EQ(::write(memory, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            e.fileHandle = VL::Platform::SharedHandle::adopt(memory);
        } else {
            e.fileHandle = VL::Platform::SharedHandle::adopt(::open(c.open.c_str(), O_RDONLY | O_CLOEXEC));
        }
        ASSERT_TRUE(e.fileHandle);
        e.processId = static_cast<std::uint32_t>(c.pid);
        e.parentProcessId = 99;
        // Root's token: the rules are SYSTEM's, so only the file's provenance differs.
        e.userToken = VL::Platform::Token::ofProcess(child.pid());
        // Unlike the token, this handle belongs to the process that reached the file, which is the
        // namespace's process in two of the cases.
        e.processHandle = VL::Platform::ProcessHandle::open(c.pid);
        e.imagePath = VL::Test::ntPath(c.shown);
        e.fromDriver = true;
        const VL::Test::Answered answered = VL::Test::judgeNow(e);
        EXPECT_EQ(answered.calls, 1);
        EXPECT_EQ(answered.blocked, c.block);
        const auto recorded = log.matching(L"Action=\"");
        // An assertion, not an expectation, since recorded[0] is read next.
        ASSERT_EQ(recorded.size(), 1u);
        // The needle includes both quotes, so a value that is merely the beginning of a longer one
        // cannot pass for it.
        EXPECT_NE(recorded[0].find(std::wstring(L"Action=\"") + En::toWString(c.action) + L"\""), std::wstring::npos) << recorded[0];
        EXPECT_NE(recorded[0].find(std::wstring(L"Reason=\"") + En::toWString(c.decision) + L"\""), std::wstring::npos) << recorded[0];
    }
    // The user's daemon was never asked for the file's bytes by the evaluation.
    for (const auto& request : usersFuse->requests()) EXPECT_NE(request.op, "READ") << "pid " << request.process;
}

// A start read off the pool (a user's overlay) is answered on a reader's thread: waited for.
VL::Test::Answered judgeAndWait(ProcessEvent& event, VL::Test::LogLines& log)
{
    // Written on the thread that answers and polled on the calling one, hence the atomics.
    struct Seen {
        std::atomic<int> calls{0};
        std::atomic<bool> blocked{false};
    };
    // Shared with the reply, which keeps its own reference: an answer that comes after the wait
    // has given up still finds the counters alive.
    auto seen = std::make_shared<Seen>();
    event.reply = [seen](const VL::ProcessProvider::PROCESS_IDENTIFIER&, bool block, const VL::ProcessProvider::ReplyEvent&) {
        // Stored before the count goes up, so a waiter that sees a call also sees the verdict
        // belonging to it.
        seen->blocked = block;
        ++seen->calls;
        return true;
    };
    VL::ProcessEvaluator::ProcessManager::eventWorker(event);
    // Waits for the reply and the log line, since either may come first. The limit is 1000 rounds
    // of 10 ms, about ten seconds. After that the function returns what it has, and with no reply
    // the caller's check for one call fails on 0. The log must hold no Action line beforehand, or
    // the wait would end too early.
    for (int i = 0; i < 1000 && (seen->calls == 0 || log.matching(L"Action=\"").empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    VL::Test::Answered answered;
    answered.calls = seen->calls;
    answered.blocked = seen->blocked;
    return answered;
}

// The same two contents are judged on a tmpfs and through an overlay. A deny by hash holds on
// both; an allow by hash holds on the tmpfs but not on the overlay while lockdown is on.
TEST(ImageProvenance, HashRulesHoldOnAUsersOwnTmpfsAndOverlayWhoseHashAllowsNothingUnderLockdown)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a test account's namespace, other processes' tokens";
    std::string why;
    auto account = VL::Test::TestAccount::create(why);
    if (!account) GTEST_SKIP() << why;
    const std::string home = account->home().string();
    // The images are written to the lower folder only, so the overlay shows them from there while
    // its upper folder is still empty. All four folders lie in the account's home, which puts
    // upperdir and workdir on one filesystem, as overlayfs requires.
    const std::string setup = "mount -t tmpfs none /usr/local/bin\n"
                              "printf 'MZ image denied' > /usr/local/bin/denied.exe\n"
                              "printf 'MZ image allowed' > /usr/local/bin/allowed.exe\n"
                              "cd " + home + " && mkdir -p lower ou ow ov\n"
                              "printf 'MZ image denied' > lower/denied.exe\n"
                              "printf 'MZ image allowed' > lower/allowed.exe\n"
                              "mount -t overlay overlay -o lowerdir=" + home + "/lower,upperdir=" + home +
                              "/ou,workdir=" + home + "/ow " + home + "/ov\n";
    auto ns = VL::Test::UserNamespace::start(*account, setup, why);
    ASSERT_TRUE(ns) << why;
    const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
    VL::Test::ChildProcess child({sleep, "600"});
    ASSERT_GT(child.pid(), 0);

    // The second and fourth cases differ only in the mount: allowed.exe has the same bytes and the
    // same allow rule in both, yet the overlay's copy is expected to be refused with
    // LockdownAction.
    const Case cases[] = {
        {"hash-denied bytes on the user's tmpfs, default allow", ns->inside("/usr/local/bin/denied.exe"),
         "/usr/local/bin/denied.exe", ns->pid(), false, true, Action::DeniedAccess, Decision::RuleAction},
        {"hash-allowed bytes on the user's tmpfs, lockdown", ns->inside("/usr/local/bin/allowed.exe"),
         "/usr/local/bin/allowed.exe", ns->pid(), true, false, Action::AllowedAccess, Decision::RuleAction},
        {"hash-denied bytes through the user's overlay, default allow", ns->inside(home + "/ov/denied.exe"),
         home + "/ov/denied.exe", ns->pid(), false, true, Action::DeniedAccess, Decision::RuleAction},
        {"hash-allowed bytes through the user's overlay, lockdown", ns->inside(home + "/ov/allowed.exe"),
         home + "/ov/allowed.exe", ns->pid(), true, true, Action::DeniedAccess, Decision::LockdownAction},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VL::Test::LogLines log;
        VL::Test::TestStores stores;
        auto system = VL::Test::TestStores::systemUser();
        system.IsLockdownEnabled = c.lockdown;
        if (c.lockdown) system.RequestedLockdownMode = En::ClientLockdownMode::Enabled;
        const std::int64_t id = stores.addUser(system);
        // Both rules exist in each case, so the bytes decide which one applies. No path rule is
        // added in this test, which leaves the hash as the only way to an allow by rule. The tag
        // serves as file name, image content and end of the rule's name.
        for (const auto& [tag, rule] : {std::pair{"denied", Rule::DenyExecution}, std::pair{"allowed", Rule::AllowExecution}}) {
            VL::Test::writeImage(stores.dir / (std::string(tag) + ".exe"), tag);
            stores.addHashRule(id, system.UserUUID, L"rule-" + ::fromUtf8(tag), rule, En::ExtendedTrust::Undefined,
                               VL::Test::hashOf(stores.dir / (std::string(tag) + ".exe")));
        }
        ProcessEvent e;
        e.fileHandle = VL::Platform::SharedHandle::adopt(::open(c.open.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(e.fileHandle);
        e.processId = static_cast<std::uint32_t>(c.pid);
        e.parentProcessId = 99;
        e.userToken = VL::Platform::Token::ofProcess(child.pid());
        e.processHandle = VL::Platform::ProcessHandle::open(c.pid);
        e.imagePath = VL::Test::ntPath(c.shown);
        e.fromDriver = true;
        // The helper installs the reply in the event and watches this same log, so the log has to
        // be made before the evaluation starts.
        const VL::Test::Answered answered = judgeAndWait(e, log);
        EXPECT_EQ(answered.calls, 1);
        EXPECT_EQ(answered.blocked, c.block);
        const auto recorded = log.matching(L"Action=\"");
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_NE(recorded[0].find(std::wstring(L"Action=\"") + En::toWString(c.action) + L"\""), std::wstring::npos) << recorded[0];
        EXPECT_NE(recorded[0].find(std::wstring(L"Reason=\"") + En::toWString(c.decision) + L"\""), std::wstring::npos) << recorded[0];
    }
}

}  // namespace
