/*
 * Sends single start requests through ProcessManager::eventWorker and checks what each leaves
 * behind: the reply to the producer, the logged event and the TrustedHashes row. A table holds the
 * requests with their expected outcomes. Each case gets a new World with its own stores, rules and
 * images, while one sleeping child process serves as the requesting process throughout. A separate
 * test asks getProcessInfo about a process that has already ended.
 */
#include "EvaluationFixture.h"
#include "Platform/PE/fixtures/PeFixture.h"
#include "Platform/Process/ChildProcess.h"

#include "Keelhold/ProcessEvaluator/EventWorker.h"
#include "Keelhold/ProcessEvaluator/OwnProduct.h"
#include "Platform/Environment/FileStamp.h"
#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <optional>

using VL::ProcessProvider::PROCESS_IDENTIFIER;
using VL::ProcessProvider::ProcessEvent;
using VL::ProcessProvider::ReplyEvent;
using VL::Test::hashOf;
using VL::Test::ntPath;
namespace En = VL::Enums;
namespace Reg = VL::Platform::Registry;

namespace {

using Row = VL::Test::Ent::TrustedHashesEntity;
using Rule = En::PolicyRuleType;
using Trust = En::ExtendedTrust;
using Decision = En::ActionDecisionType;
using Action = En::ClientEventAction;

// Stored as the trusted maker in the registry and also set as the subject of own.exe's signer. The
// evaluation accepts the image as the agent's own only if the two agree.
const std::wstring Maker = L"C=DE, S=, L=, O=Corvane Test, OU=, CN=Corvane Test Signer";
// Expected as the rule in the reply when a requested image is the agent's own, where no policy
// rule decided.
const std::wstring OwnProductRule = L"00000000-0000-0000-0000-000000000000";

// What the evaluation can get at: WriteOnly passes an image handle that cannot be read, NoProcess
// leaves the process handle empty, and SystemPid sends pid 4 in place of the child's.
enum class Handles { Normal, WriteOnly, NoProcess, SystemPid };
// When the start was held: now, or longer ago than a start may wait for its verdict.
enum class Held { Now, PastTheBudget };
// Plain expects an untouched ReplyEvent, Process one filled from the reply fields of Outcome, and
// OwnProduct the child's pid with OwnProductRule.
enum class ReplyKind { Plain, Process, OwnProduct };

struct Outcome {
    using Event = std::optional<std::pair<Action, Decision>>;
    using Trusted = std::optional<std::pair<std::wstring, Trust>>;
    // The defaults mean "nothing of this kind", and that is checked too: {false, ReplyKind::Plain}
    // demands an allowed start, an empty reply, no logged event and no TrustedHashes row.
    Outcome(bool block_, ReplyKind reply_, std::int32_t replyTrust_ = -1, std::wstring replyRule_ = {},
            bool replyHash_ = false, Event event_ = std::nullopt, Trusted trusted_ = std::nullopt)
        : block(block_), reply(reply_), replyTrust(replyTrust_), replyRule(std::move(replyRule_)),
          replyHash(replyHash_), event(std::move(event_)), trusted(std::move(trusted_))
    {
    }
    bool block;
    ReplyKind reply;
    // -1 stands for no trust. 0 is already a level, the medium one, so tests for trust must use >=
    // 0 and not > 0.
    std::int32_t replyTrust;  // process reply
    std::wstring replyRule;
    bool replyHash;           // the process reply carries the image's hash
    // The action and the reason of the one event line; nullopt means that no such line may be
    // logged.
    Event event;
    Trusted trusted;          // rule and trust of the image's TrustedHashes row
};

// One request and its outcome. The last three fields have defaults, so a row names them only when
// it departs from an accepted verdict, a start held just now and no lockdown.
struct Case {
    const char* name;
    std::string file;
    bool fromDriver;
    bool newProcess;
    // Trust and rule that the process already has from its parent; -1 with an empty rule when it
    // has none.
    std::int32_t inheritedTrust;
    std::wstring inheritedRule;
    Handles handles;
    bool controlOff;
    Outcome expected;
    bool refused = false;     // the producer refuses the verdict (a second trust-3 tree, a late block)
    Held held = Held::Now;
    bool lockdown = false;    // the SYSTEM row asks for lockdown ("Enabled")
};

// Filled by the reply callback and read after the worker has returned, which is why the ReplyEvent
// is kept as a copy.
struct Verdict {
    int calls = 0;
    bool block = false;
    std::uint64_t processId = 0;
    ReplyEvent reply;
};

// One evaluation world: stores with the SYSTEM row and rules, the images in a private folder.
class World {
public:
    // The order of steps matters: the SYSTEM row comes first because hash rules need its id, and
    // each image is written before its hash goes into a rule or the signer cache.
    World(bool controlOff, const std::wstring& sleepHash, bool lockdown = false)
    {
        auto system = VL::Test::TestStores::systemUser();
        system.IsVLEnabled = !controlOff;
        system.IsLockdownEnabled = lockdown;
        // systemUser() leaves the mode at Disabled, so the flag alone would not ask for lockdown.
        if (lockdown) system.RequestedLockdownMode = En::ClientLockdownMode::Enabled;
        const std::int64_t id = stores.addUser(system);
        // Lacks the leading "MZ", so it does not pass for an executable image.
        std::ofstream(stores.dir / "data.bin") << "just text";
        VL::Test::writeImage(stores.dir / "plain.exe", "plain");
        VL::Test::writeImage(stores.dir / "path-denied.exe", "path-denied");
        // As a regular expression this is .*\\path-denied\.exe: any folder, one literal backslash,
        // then the exact name. It therefore matches wherever the temporary folder lies, and needs
        // no hash.
        stores.addPathRule(system.UserUUID, L"rule-path-deny", Rule::DenyExecution, L".*\\\\path-denied\\.exe");
        const struct {
            const char* file;
            const wchar_t* rule;
            Rule type;
            Trust trust;
        } ruled[] = {
            {"denied.exe", L"rule-deny", Rule::DenyExecution, Trust::Undefined},
            {"reported.exe", L"rule-report", Rule::ReportExecutionAsDeny, Trust::Undefined},
            {"trusted2.exe", L"rule-trust2", Rule::AllowExecution, Trust::TrustLevelHigh},
            {"trusted3.exe", L"rule-trust3", Rule::AllowExecution, Trust::TrustLevelVeryHigh},
        };
        // The file name doubles as the image's tag, so the four contents and their hashes differ
        // and each rule covers just its own file.
        for (const auto& r : ruled) {
            VL::Test::writeImage(stores.dir / r.file, r.file);
            stores.addHashRule(id, system.UserUUID, r.rule, r.type, r.trust, hashOf(stores.dir / r.file));
        }
        // The child's own running image (/proc/<pid>/exe) is denied.
        stores.addHashRule(id, system.UserUUID, L"rule-deny-sleep", Rule::DenyExecution, Trust::Undefined, sleepHash);

        // The agent's own program: the maker's trusted signature (known to the signer cache),
        // this build's version and the product name.
        VL::Test::PeShape shape;
        VL::Test::VersionShape version;
        // Taken from the product's own constants, so own.exe still counts as this build after the
        // version changes.
        const std::uint16_t numbers[4] = {VL::ProcessEvaluator::CV_MAJOR_VERSION,
                                          VL::ProcessEvaluator::CV_MINOR_VERSION, 0, VL::ProcessEvaluator::CV_BUILD_NUM};
        std::copy(std::begin(numbers), std::end(numbers), version.file);
        version.strings = {{L"ProductName", VL::ProcessEvaluator::ProductName}};
        // Copies the version, so it must be complete by this line; later changes to it would not
        // reach the image.
        shape.version = version;
        VL::Test::writeFile(stores.dir / "own.exe", VL::Test::buildPe(shape));
        EXPECT_TRUE(Reg::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey,
                                    VL::ProcessEvaluator::MakerSubjectValue, Reg::Value::string(Maker)));
        SignerInfo signer;
        signer.subject = Maker;
        signer.isTrusted = true;
        const std::wstring own = hashOf(stores.dir / "own.exe");
        // The cache is asked by the image's hash in narrow text, hence the conversion back from
        // the wide form. With the signer already known, the built image needs no real signature.
        VL::ProcessProvider::Process::cacheSignerInfo(std::string(own.begin(), own.end()), signer);
    }

    VL::Test::TestStores stores;
};

std::wstring text(Action action) { return En::toWString(action); }
std::wstring text(Decision decision) { return En::toWString(decision); }

}  // namespace

TEST(EventWorker, OutcomesOfOneRequest)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the evaluation reads another process's token and files";
    const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
    // Outlives every case even on a loaded machine; killed at the end.
    VL::Test::ChildProcess child({sleep, "600"});
    // Without a running child there is no token, process handle or pid to build the requests from,
    // so the test stops here.
    ASSERT_GT(child.pid(), 0);
    const auto pid = static_cast<std::uint32_t>(child.pid());
    const std::wstring sleepHash = hashOf(sleep);
    // No stamp settles while the cases run: each case's fixture is read, never served by the
    // image hash cache from an earlier case's same-named file.
    const auto settle = VL::Platform::FileStamp::settleWindow();
    VL::Platform::FileStamp::setSettleWindow(std::chrono::hours(24));

    const auto event = [](Action a, Decision d) { return std::make_optional(std::make_pair(a, d)); };
    const auto row = [](const std::wstring& rule, Trust t) { return std::make_optional(std::make_pair(rule, t)); };
    // Each row reads: name, file, from the driver, new process, inherited trust and rule, handles,
    // control off, outcome. "policy deny" is thus a driver request for denied.exe by a running
    // process with nothing inherited, answered with a block and logged as DeniedAccess for
    // RuleAction. Driver requests are logged with the Access actions, monitor requests with the
    // Execution ones, and a hash is sent back only for a new process.
    const Case cases[] = {
        {"driver file that is not an executable image", "data.bin", true, false, -1, L"", Handles::Normal, false,
         {false, ReplyKind::Plain}},
        // An image the service cannot read, or not within the budget, is content of no known
        // hash: path rules and lockdown judge it, a hash rule cannot, the default decides.
        {"image not readable, a hash rule denies it", "denied.exe", true, false, -1, L"", Handles::WriteOnly, false,
         {false, ReplyKind::Process, -1, L"", false, event(Action::AllowedAccess, Decision::DefaultAction)}},
        {"image not readable, a path rule denies it", "path-denied.exe", true, false, -1, L"", Handles::WriteOnly,
         false, {true, ReplyKind::Process, -1, L"", false, event(Action::DeniedAccess, Decision::RuleAction)}},
        {"image not readable, lockdown", "plain.exe", true, false, -1, L"", Handles::WriteOnly, false,
         {true, ReplyKind::Process, -1, L"", false, event(Action::DeniedAccess, Decision::LockdownAction)}, false,
         Held::Now, true},
        {"new process, image not readable, a path rule denies it", "path-denied.exe", true, true, -1, L"",
         Handles::WriteOnly, false,
         {true, ReplyKind::Process, -1, L"", false, event(Action::DeniedAccess, Decision::RuleAction)}},
        {"held past the budget, a hash rule denies it", "denied.exe", true, false, -1, L"", Handles::Normal, false,
         {false, ReplyKind::Process, -1, L"", false, event(Action::AllowedAccess, Decision::DefaultAction)}, false,
         Held::PastTheBudget},
        {"held past the budget, a path rule denies it", "path-denied.exe", true, false, -1, L"", Handles::Normal,
         false, {true, ReplyKind::Process, -1, L"", false, event(Action::DeniedAccess, Decision::RuleAction)}, false,
         Held::PastTheBudget},
        {"monitor request held past the budget, lockdown", "plain.exe", false, false, -1, L"", Handles::Normal, false,
         {true, ReplyKind::Process, -1, L"", false, event(Action::DeniedExecution, Decision::LockdownAction)}, false,
         Held::PastTheBudget, true},
        // The driver let the start pass before the block arrived: it ran, and is recorded so.
        {"block the driver no longer held", "denied.exe", true, false, -1, L"", Handles::Normal, false,
         {true, ReplyKind::Process, -1, L"", false, event(Action::AllowedAccess, Decision::FallbackAction)}, true},
        {"no process handle", "plain.exe", true, false, -1, L"", Handles::NoProcess, false,
         {false, ReplyKind::Plain, -1, L"", false, event(Action::AllowedAccess, Decision::FallbackAction)}},
        {"process information not available", "plain.exe", true, false, -1, L"", Handles::SystemPid, false,
         {false, ReplyKind::Plain, -1, L"", false, event(Action::AllowedAccess, Decision::FallbackAction)}},
        {"control off for the owner", "denied.exe", true, true, -1, L"", Handles::Normal, true,
         {false, ReplyKind::Plain}},
        {"own image is the agent's own (new process)", "own.exe", true, true, -1, L"", Handles::Normal, false,
         {false, ReplyKind::Process, -1, L"", true}},
        {"requested image is the agent's own", "own.exe", true, false, -1, L"", Handles::Normal, false,
         {false, ReplyKind::OwnProduct}},
        {"trust inherited", "plain.exe", true, false, 2, L"parent-rule", Handles::Normal, false,
         {false, ReplyKind::Process, 2, L"parent-rule", false,
          event(Action::AllowedAccess, Decision::TrustedSourceTemporaryAction), row(L"parent-rule", Trust::TrustLevelHigh)}},
        {"medium trust inherited outranks a deny rule", "denied.exe", true, false, 0, L"parent-rule", Handles::Normal,
         false,
         {false, ReplyKind::Process, 0, L"parent-rule", false,
          event(Action::AllowedAccess, Decision::TrustedSourceTemporaryAction)}},
        {"trust 2 from the own image", "trusted2.exe", true, true, -1, L"", Handles::Normal, false,
         {false, ReplyKind::Process, 2, L"rule-trust2", true,
          event(Action::AllowedAccess, Decision::TrustedSourceTemporaryAction), row(L"rule-trust2", Trust::TrustLevelHigh)}},
        {"trust 3 from the own image", "trusted3.exe", true, true, -1, L"", Handles::Normal, false,
         {false, ReplyKind::Process, 3, L"rule-trust3", true,
          event(Action::AllowedAccess, Decision::TrustedSourceTemporaryAction),
          row(L"rule-trust3", Trust::TrustLevelVeryHigh)}},
        // The adapter blocks a second tree trusted with all modifications: no trace of trust.
        {"trust 3 grant the producer refuses", "trusted3.exe", true, true, -1, L"", Handles::Normal, false,
         {false, ReplyKind::Process, 3, L"rule-trust3", true}, true},
        {"denied own image, nothing inherited", "denied.exe", true, true, -1, L"", Handles::Normal, false,
         {true, ReplyKind::Process, -1, L"", true, event(Action::DeniedAccess, Decision::MultiuserRuleConflictAction)}},
        {"denied own image, trust inherited", "denied.exe", true, true, 0, L"parent-rule", Handles::Normal, false,
         {false, ReplyKind::Process, 0, L"parent-rule", true,
          event(Action::AllowedAccess, Decision::TrustedSourceTemporaryAction)}},
        // The held exec's image decides, not /proc/<pid>/exe (the denied sleep binary).
        {"new process judged by the requested image", "plain.exe", true, true, -1, L"", Handles::Normal, false,
         {false, ReplyKind::Process, -1, L"", true, event(Action::AllowedAccess, Decision::DefaultAction)}},
        // One answer for the new process's own image and the request.
        {"new process, policy report as deny", "reported.exe", true, true, -1, L"", Handles::Normal, false,
         {false, ReplyKind::Process, -1, L"", true, event(Action::ReportedAsDeniedAccess, Decision::RuleAction)}},
        {"policy deny", "denied.exe", true, false, -1, L"", Handles::Normal, false,
         {true, ReplyKind::Process, -1, L"", false, event(Action::DeniedAccess, Decision::RuleAction)}},
        {"policy allow", "plain.exe", true, false, -1, L"", Handles::Normal, false,
         {false, ReplyKind::Process, -1, L"", false, event(Action::AllowedAccess, Decision::DefaultAction)}},
        {"policy report as deny", "reported.exe", true, false, -1, L"", Handles::Normal, false,
         {false, ReplyKind::Process, -1, L"", false, event(Action::ReportedAsDeniedAccess, Decision::RuleAction)}},
        // The policy's trust for a module is recorded, not sent with the verdict.
        {"policy trust for a requested image", "trusted2.exe", true, false, -1, L"", Handles::Normal, false,
         {false, ReplyKind::Process, -1, L"", false, event(Action::AllowedAccess, Decision::RuleAction),
          row(L"rule-trust2", Trust::TrustLevelHigh)}},
        {"monitor request, denied", "denied.exe", false, false, -1, L"", Handles::Normal, false,
         {true, ReplyKind::Process, -1, L"", false, event(Action::DeniedExecution, Decision::RuleAction)}},
        // The process monitor's requests are not checked for an image signature.
        {"monitor request of a non-image", "data.bin", false, false, -1, L"", Handles::Normal, false,
         {false, ReplyKind::Process, -1, L"", false, event(Action::AllowedExecution, Decision::DefaultAction)}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so event lines of earlier cases are not counted below.
        VL::Test::LogLines log;
        // New stores each time as well: a TrustedHashes row recorded by one case would otherwise
        // show up in the next one's result.
        World world(c.controlOff, sleepHash, c.lockdown);
        const auto file = world.stores.dir / c.file;
        // Read through a handle of its own, so the hash is known here even when the request's
        // handle cannot be read.
        const std::wstring hash = hashOf(file);

        // Pid 4 is the system process: nothing can be read about it.
        const std::uint32_t requestPid = c.handles == Handles::SystemPid ? 4 : pid;
        ProcessEvent e;
        e.processId = requestPid;
        e.parentProcessId = 99;
        // The handle takes over the descriptor. Opening it write-only makes reading fail even for
        // root, which this test runs as and which file permissions would not stop.
        e.fileHandle = VL::Platform::SharedHandle::adopt(
            ::open(file.c_str(), (c.handles == Handles::WriteOnly ? O_WRONLY : O_RDONLY) | O_CLOEXEC));
        ASSERT_TRUE(e.fileHandle);
        e.userToken = VL::Platform::Token::ofProcess(child.pid());
        // Opened for the child even in the SystemPid case, where only the pid in the request
        // differs.
        if (c.handles != Handles::NoProcess) e.processHandle = VL::Platform::ProcessHandle::open(child.pid());
        e.imagePath = ntPath(file);
        e.fromDriver = c.fromDriver;
        e.inheritedTrust = c.inheritedTrust;
        e.inheritedRuleUUID = c.inheritedRule;
        e.newProcess = c.newProcess;
        // Moves the start of the hold back to one second more than the budget, so the time is
        // already used up on arrival, whatever the budget's length and without any waiting.
        if (c.held == Held::PastTheBudget) e.heldAt -= VL::ProcessProvider::VerdictBudget + std::chrono::seconds(1);
        Verdict verdict;
        // Notes the verdict before refusing it, so a refused one is still compared below.
        // Returning false is how the producer says that the verdict was not carried out; the
        // evaluation then records something else, as the trust 3 and late block cases show.
        e.reply = [&verdict, refused = c.refused](const PROCESS_IDENTIFIER& id, bool block, const ReplyEvent& reply) {
            ++verdict.calls;
            verdict.block = block;
            verdict.processId = id.processId;
            verdict.reply = reply;
            return !refused;
        };

        // Runs on this thread, so the reply, the log and the stores can be checked as soon as it
        // returns.
        VL::ProcessEvaluator::ProcessManager::eventWorker(e);

        const Outcome& x = c.expected;
        // Every path has to answer exactly once, also those that could find out nothing about the
        // process, since a held start waits for its verdict.
        EXPECT_EQ(verdict.calls, 1);
        EXPECT_EQ(verdict.processId, requestPid);
        EXPECT_EQ(verdict.block, x.block);
        ReplyEvent want;
        if (x.reply == ReplyKind::Process) {
            // The reply names the process only when it has something to say about it. "policy
            // deny" has trust -1 and no hash, so processId keeps its default; "trust inherited"
            // has trust 2 and must name the child.
            if (x.replyHash || x.replyTrust >= 0) want.processId = pid;
            want.extendedTrust = x.replyTrust;
            want.extendedRuleUUID = x.replyRule;
            if (x.replyHash) want.executableHash = hash;
        } else if (x.reply == ReplyKind::OwnProduct) {
            want.processId = pid;
            want.extendedRuleUUID = OwnProductRule;
        }
        EXPECT_EQ(verdict.reply.processId, want.processId);
        EXPECT_EQ(verdict.reply.extendedTrust, want.extendedTrust);
        EXPECT_EQ(verdict.reply.extendedRuleUUID, want.extendedRuleUUID);
        EXPECT_EQ(verdict.reply.executableHash, want.executableHash);

        // Event lines are picked out of everything logged by their Action attribute.
        const auto recorded = log.matching(L"Action=\"");
        if (x.event) {
            // Must stop the test on a mismatch, because the next lines index the first element.
            ASSERT_EQ(recorded.size(), 1u);
            EXPECT_NE(recorded[0].find(L"Action=\"" + text(x.event->first) + L"\""), std::wstring::npos) << recorded[0];
            EXPECT_NE(recorded[0].find(L"Reason=\"" + text(x.event->second) + L"\""), std::wstring::npos) << recorded[0];
        } else {
            // The streamed part is evaluated only if the check fails, and then there is a first
            // element to show.
            EXPECT_TRUE(recorded.empty()) << recorded[0];
        }

        std::vector<Row> rows;
        if (x.trusted) rows.push_back(Row{0, hash, x.trusted->first, x.trusted->second});
        auto stored = world.stores.trustedHashes();
        // The store assigns the ids, so they are cleared to match the 0 of the expected row.
        // Comparing whole vectors also catches a row recorded where none is expected.
        for (auto& r : stored) r.TrustedHashID = 0;
        EXPECT_EQ(stored, rows);
    }
    // The window applies to the whole process, so later tests need the former value back.
    VL::Platform::FileStamp::setSettleWindow(settle);
}

// A process that ended while its start was evaluated is a normal state: no ERROR line, and the
// record stays as it was.
TEST(EventWorkerFacts, AProcessThatEndedDuringItsEvaluationIsNoError)
{
    VL::Test::ChildProcess child({"/bin/sleep", "30"});
    ASSERT_GT(child.pid(), 0);
    // Kept as a value, because the expected log line is built after the child has been stopped.
    const pid_t pid = child.pid();
    // Handle and token are obtained while the child still runs; once it has ended there would be
    // nothing to open.
    const auto process = VL::Platform::ProcessHandle::open(pid);
    const auto token = VL::Platform::Token::ofProcess(pid);
    ASSERT_TRUE(process);
    ASSERT_TRUE(token);
    // Ends the process between opening and asking, which is the situation a short-lived program
    // creates during its evaluation.
    child.stop();
    VL::Test::LogLines log;
    ProcessInfo record;
    // A marker: if the call wrote to the record despite having read nothing, this text would be
    // gone.
    record.commandLine = L"unchanged";
    // Returns true although the process is gone, so the caller does not treat its end as a
    // failure.
    EXPECT_TRUE(VL::ProcessEvaluator::ProcessManager::getProcessInfo(process, nullptr, static_cast<std::uint32_t>(pid),
                                                                     token, record, nullptr));
    EXPECT_EQ(record.commandLine, L"unchanged");
    // Has to match the logged text exactly, including the space before the comma.
    const std::wstring line = L"Cannot get process time, PID=" + std::to_wstring(pid) + L" , ErrorCode=5";
    EXPECT_TRUE(log.find(line, L"ERROR").empty());
    // The message is not dropped: it appears exactly once, at the DEBUG level.
    EXPECT_EQ(log.find(line, L"DEBUG").size(), 1u);
}
