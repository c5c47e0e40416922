// Added latency per program start: 2,000 starts of a copy of /bin/echo, in one run,
//   (a) with no agent,
//   (b) held by the bare fanotify floor (vldriver --allow-all answers every start at once),
//   (c) held by the agent: vldriver on the watched folder, the driver adapter and the real
//       evaluation on real SQLCipher stores (made through ServiceGlobals) holding an allow
//       policy: the SYSTEM user's none-match allows, past a few thousand hash rules that do
//       not match,
//   (d) with fapolicyd in permissive mode watching the same file system, when installed,
//       between a no-agent phase just before it and one just after it (its anchor),
//   (e) held by the installed service: the built Keelhold.exe running as the service
//       "Keelhold" under the supervisor, in driver mode with the stand-in driver service
//       "VlDriver" (vldriver --watch) in a private agent root, with the same policy,
//   (f) held by the agent as in (c), the driver holding every start of the machine (no
//       --watch): every start, module load and open of the machine passes the driver,
//   (g) the cost of one open, with the driver of (f): 10,000 distinct ELF files opened, then
//       the same files again (first: the service judges each one as a module; again: the
//       kernel answers from the ignore mark), and 10,000 data files, first and again, each
//       against the same opens without an agent,
//   (h) (g) again with many users' Settings rows beside SYSTEM's (100 by default, each with a
//       copy of one of three policies, as a policy update writes them): the allow of a module
//       must still hold for any opener, so the second open costs what it costs in (g).
// (a)-(c) and (e) also pair each start with one of the same program in an unwatched folder, for
// an added latency that does not drift with the machine's load from phase to phase; (f) has no
// unwatched folder and is anchored on the mean of (a) and a no-agent phase just after it.
// Checks its own results: every start of (a)-(c), (e) and (f) exits 0 and printed what echo
// prints; in (c) and (f) the agent delivered one allow per held start of the program and none
// expired; in (e) a program on the policy's deny list fails with EPERM before and after the
// storm, and no start took as long as the driver's own deadline (which would let it through
// unanswered); in (g) and (h) every open succeeded, the service judged each ELF file once in the
// first pass and (nearly) none again, and no data file at all.
// Every figure is also printed as one "RESULT name=value" line; the exit status is 1 when a check
// failed.
//
//   exec_storm [--starts N] [--opens N] [--users N] [--phases abcdefgh] [--service-log DEBUG|INFO|WARN|ERROR]
//              [--keep-log FILE]
// (--users: the Settings rows (h) adds; --keep-log: a copy of the service's log, taken after it
// stopped.)
// Needs root (fanotify permission events, the driver serves root only).
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "FapolicydRun.h"
#include "Keelhold/Core/ServiceGlobals.h"
#include "Keelhold/DriverAdapter/DriverAdapter.h"
#include "Keelhold/DriverAdapter/RunningDriver.h"
#include "Keelhold/ProcessEvaluator/EventWorker.h"
#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Platform/DeviceChannel/ScriptedDriverProcess.h"
#include "Platform/Registry/Registry.h"
#include "StartTimer.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/StoreLock.h"
#include "VlAgentCommon/Store/Stores.h"
#include "support/KeelholdInstall.h"
#include "support/TempDir.h"

namespace {

namespace Ent = VL::DBAdapter::Entities;
namespace En = VL::Enums;
using ExecStorm::Command;
using ExecStorm::Figures;
using ExecStorm::Starts;
using VL::ProcessProvider::PROCESS_IDENTIFIER;
using VL::ProcessProvider::ProcessEvent;
using VL::ProcessProvider::ReplyEvent;

constexpr std::size_t Warmup = 50;
constexpr int HashLists = 4;
constexpr int HashesPerList = 1000;
// What a held start may add, median and paired, for the agent and the installed service.
constexpr double AddedTargetUs = 300;
// (h): the policies its users share, the hashes of each one's deny list, and what a second open
// with many users may cost beyond one with SYSTEM alone (a module asked again costs ~1 ms).
constexpr int UserPolicies = 3;
constexpr int HashesPerUserPolicy = 100;
constexpr double ManyUsersCachedTargetUs = 20;

struct Phase {
    Phase(const char* name_, const char* key_) : name(name_), key(key_) {}
    const char* name;
    const char* key;  // the RESULT lines' name

    bool ran = false;
    Figures figures;
    // Each start followed by one of the same program in a folder nobody watches: the
    // difference per pair does not drift with the machine's load as phases run one by one.
    bool paired = false;
    Figures unwatched;
    Figures added;
};

// The no-agent figures a phase is compared with: the mean of the no-agent phases that ran.
std::optional<Figures> anchorOf(std::initializer_list<const Phase*> phases) {
    Figures sum;
    int ran = 0;
    for (const Phase* p : phases) {
        if (!p->ran) continue;
        sum.median += p->figures.median;
        sum.p90 += p->figures.p90;
        ++ran;
    }
    if (ran == 0) return std::nullopt;
    sum.median /= ran;
    sum.p90 /= ran;
    return sum;
}

// `anchor`: the no-agent figures an unpaired phase adds to; none for (a) itself (`baseline`).
void print(const Phase& phase, bool baseline, const std::optional<Figures>& anchor) {
    if (!phase.ran) return;
    std::printf("%-46s median %8.1f us  p90 %8.1f us", phase.name, phase.figures.median, phase.figures.p90);
    if (!baseline && anchor) {
        std::printf("  added: median %+8.1f us  p90 %+8.1f us", phase.figures.median - anchor->median,
                    phase.figures.p90 - anchor->p90);
    }
    std::printf("\n");
    if (phase.paired) {
        std::printf("%-46s paired with an unwatched copy (median %8.1f us): added median %+8.1f us  p90 %+8.1f us\n",
                    "", phase.unwatched.median, phase.added.median, phase.added.p90);
    }
    std::printf("RESULT exec_%s_median_us=%.1f\n", phase.key, phase.figures.median);
    if (baseline) return;
    // Paired, the added latency does not drift with the load; otherwise it is taken from the anchor.
    if (phase.paired) {
        std::printf("RESULT exec_%s_added_us=%.1f\n", phase.key, phase.added.median);
    } else if (anchor) {
        std::printf("RESULT exec_%s_added_us=%.1f\n", phase.key, phase.figures.median - anchor->median);
    }
}

// The machine's load as /proc/loadavg gives it (1, 5 and 15 minutes).
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[96];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

bool fanotifyAvailable(const std::filesystem::path& folder, std::string& why) {
    VL::Test::ScriptedDriverProcess probe({"--watch", folder.string(), "--allow-all"});
    if (!probe.ready()) {
        why = "vldriver did not start: " + probe.readyLine().dump();
        return false;
    }
    return true;
}

// Warm-up starts first (not counted), then the timed ones; false when a start failed.
// With `unwatched`, each start is followed by one of that program (see Phase::paired).
bool measure(const Command& program, std::size_t count, Phase& phase, const Command* unwatched = nullptr) {
    Starts timed, base;
    std::vector<double> added;
    std::size_t failed = 0;
    for (std::size_t i = 0; i < Warmup + count; ++i) {
        const Starts one = ExecStorm::runStarts(program, 1);
        const Starts other = unwatched ? ExecStorm::runStarts(*unwatched, 1) : Starts{};
        failed += one.failed + other.failed;
        if (i < Warmup) continue;
        timed.micros.push_back(one.micros.front());
        if (!unwatched) continue;
        base.micros.push_back(other.micros.front());
        added.push_back(one.micros.front() - other.micros.front());
    }
    phase.ran = true;
    phase.figures = ExecStorm::figuresOf(timed.micros);
    phase.paired = unwatched != nullptr;
    if (unwatched) {
        phase.unwatched = ExecStorm::figuresOf(base.micros);
        phase.added = ExecStorm::figuresOf(added);
    }
    if (failed != 0) {
        std::fprintf(stderr, "exec_storm: %s: %zu of %zu starts did not exit 0 with the expected output\n", phase.name,
                     failed, (Warmup + count) * (unwatched ? 2 : 1));
        return false;
    }
    return true;
}

// The hash the evaluation computes for a file.
std::wstring hashOf(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string hash;
    VL::ProcessProvider::Process::hashFileContents(fd, hash);
    if (fd >= 0) ::close(fd);
    return std::wstring(hash.begin(), hash.end());
}

// A user's row: control on, never in contact (no server question), the defaults allow.
std::unique_ptr<Ent::SettingsEntity> userRow(const std::wstring& uuid, const std::wstring& sid,
                                             const std::wstring& name, const std::wstring& policy) {
    auto user = std::make_unique<Ent::SettingsEntity>();
    user->UserUUID = uuid;
    user->UserSID = sid;
    user->UserName = name;
    user->UserDomain = L"NT AUTHORITY";
    user->MachineUUID = L"machine-uuid";
    user->IsVLEnabled = true;
    user->ClientState = En::ClientState::NeverConnected;
    user->PolicyUUID = policy;
    user->PolicyDescription = L"exec storm";
    user->PolicyTypeIfNoneMatch = En::PolicyRuleType::AllowExecution;
    user->PolicyTypeIfNewContentAndOffline = En::PolicyRuleType::AllowExecution;
    user->PolicyTypeIfAgentNoneOperational = En::PolicyRuleType::AllowExecution;
    user->ReportNoneMatchAsPolicyRuleUUID = L"none-match-rule";
    user->SendReportsFor = En::SendReportsFor::AllEvents;
    user->MinimumReportingIntervalSeconds = 7200;
    // Events of the storm fall into an aggregation window that began a minute ago.
    user->EventsAggregationStart = std::time(nullptr) - 60;
    user->RequestedLockdownMode = En::ClientLockdownMode::Disabled;
    return user;
}

// A rule of `user` that denies the hashes of `list`.
std::unique_ptr<Ent::PolicyRulesEntity> denyListRule(const std::wstring& user, int priority, const std::wstring& uuid,
                                                     const std::wstring& list) {
    auto rule = std::make_unique<Ent::PolicyRulesEntity>();
    rule->UserUUID = user;
    rule->PolicyRulePriority = priority;
    rule->PolicyRuleUUID = uuid;
    rule->PolicyRuleType = En::PolicyRuleType::DenyExecution;
    rule->PolicyRuleAppliesTo = {list};
    rule->PolicyRuleListType = En::PolicyRuleListType::Sha1List;
    rule->RequiredFileSignatureValidity = En::RequiredFileSignatureValidity::Undefined;
    rule->PolicyRuleMessage = L"denied by the storm";
    return rule;
}

// The SYSTEM user's row: control on, a none-match allows; and hash rules that deny other images
// (and `denied` when given), each in a list of its own. `level`: the service's log level.
bool writePolicy(VL::Store::MainStore& store, const std::wstring& denied = {},
                 En::LogLevel level = En::LogLevel::Undefined) {
    VL::Store::MainStoreWriter writer(store);
    auto system = userRow(L"system-uuid", L"S-1-5-18", L"SYSTEM", L"storm-policy");
    system->LogLevel = level;
    const std::int64_t settingsId = writer.addOrUpdateEntity(system);
    if (settingsId <= 0) return false;
    writer.startOptimizationForModification();
    const int lists = HashLists + (denied.empty() ? 0 : 1);
    for (int l = 0; l < lists; ++l) {
        const std::wstring list = L"storm-list-" + std::to_wstring(l);
        auto listRow = std::make_unique<Ent::ListsEntity>(Ent::ListsEntity{0, settingsId, list});
        const std::int64_t listId = writer.addOrUpdateEntity(listRow);
        if (listId <= 0) return false;
        for (int h = 0; h < (l < HashLists ? HashesPerList : 1); ++h) {
            wchar_t hash[48];
            std::swprintf(hash, 48, L"%040X", l * HashesPerList + h + 1);
            const std::wstring entryHash = l < HashLists ? std::wstring(hash) : denied;
            auto entry = std::make_unique<Ent::HashListsEntity>(Ent::HashListsEntity{0, settingsId, entryHash, listId});
            if (writer.addOrUpdateEntity(entry) <= 0) return false;
        }
        auto rule = denyListRule(L"system-uuid", 10 + l, L"storm-rule-" + std::to_wstring(l), list);
        if (writer.addOrUpdateEntity(rule) <= 0) return false;
    }
    writer.finishOptimizationForModification();
    return writer.commit();
}

// (h): `count` users' rows beside SYSTEM's (no account of the machine has their uids); user i
// holds its own copy of policy i % UserPolicies, as a policy update writes it: a rule that
// denies a list of hashes no file of the run has.
bool writeUsers(VL::Store::MainStore& store, std::size_t count) {
    VL::Store::MainStoreWriter writer(store);
    writer.startOptimizationForModification();
    for (std::size_t i = 0; i < count; ++i) {
        const int k = static_cast<int>(i % UserPolicies);
        const std::wstring uuid = L"storm-user-" + std::to_wstring(i);
        auto user = userRow(uuid, L"S-1-22-1-" + std::to_wstring(2100000000u + i), L"storm" + std::to_wstring(i),
                            L"storm-user-policy-" + std::to_wstring(k));
        user->UserDomain = L"STORM";
        const std::int64_t settingsId = writer.addOrUpdateEntity(user);
        if (settingsId <= 0) return false;
        const std::wstring list = L"storm-user-list-" + std::to_wstring(k);
        auto listRow = std::make_unique<Ent::ListsEntity>(Ent::ListsEntity{0, settingsId, list});
        const std::int64_t listId = writer.addOrUpdateEntity(listRow);
        if (listId <= 0) return false;
        for (int h = 0; h < HashesPerUserPolicy; ++h) {
            wchar_t hash[48];
            std::swprintf(hash, 48, L"%040X", 0x10000000 * (k + 1) + h);
            auto entry = std::make_unique<Ent::HashListsEntity>(Ent::HashListsEntity{0, settingsId, hash, listId});
            if (writer.addOrUpdateEntity(entry) <= 0) return false;
        }
        auto rule = denyListRule(uuid, 10, L"storm-user-rule-" + std::to_wstring(k), list);
        if (writer.addOrUpdateEntity(rule) <= 0) return false;
    }
    writer.finishOptimizationForModification();
    return writer.commit();
}

// The stores of the agent (c), (f), (g) and (h) share, with the policy: opened once, closed at the end.
class AgentStores {
public:
    bool open(const VL::Test::PrivateRoot& root) {
        namespace Reg = VL::Platform::Registry;
        const auto install = root.path() / "agent";
        std::filesystem::create_directories(install);
        if (!Reg::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey, L"Application Path",
                             Reg::Value::string(install.wstring()))) {
            std::fprintf(stderr, "exec_storm: cannot write the install folder\n");
            return false;
        }
        auto& globals = VL::Core::ServiceGlobals::instance();
        _open = true;
        if (!globals.mainStore->initialize() || !globals.scanStore->initialize() || !globals.monitorStore->initialize()) {
            std::fprintf(stderr, "exec_storm: the stores did not open\n");
            return false;
        }
        if (!writePolicy(*globals.mainStore)) {
            std::fprintf(stderr, "exec_storm: the policy was not written\n");
            return false;
        }
        return true;
    }
    ~AgentStores() {
        if (!_open) return;
        auto& globals = VL::Core::ServiceGlobals::instance();
        globals.monitorStore->terminate();
        globals.scanStore->terminate();
        globals.mainStore->terminate();
    }

private:
    bool _open = false;
};

// The agent's road: vldriver (on `driverArgs`), the adapter and the real evaluation, with counts
// of what the evaluation answered for the images whose NT path holds `counted`.
class AgentRun {
public:
    AgentRun(const std::vector<std::string>& driverArgs, VL::Test::ScriptedDriverProcess::Hold hold,
             std::vector<std::wstring> counted)
        : _counted(std::move(counted)),
          _allowedOf(_counted.size()),
          driver(driverArgs, hold),
          adapter([this](const ProcessEvent& e) { evaluate(e); }, {}, {}, VL::Test::runningDriverServices()) {
        if (!driver.ready()) {
            std::fprintf(stderr, "exec_storm: vldriver did not start: %s\n", driver.readyLine().dump().c_str());
            return;
        }
        if (!adapter.initialize()) {
            std::fprintf(stderr, "exec_storm: the adapter opened no session\n");
            return;
        }
        _events = std::thread([this] { adapter.run(); });
        _running = true;
    }
    ~AgentRun() {
        if (_events.joinable()) {
            adapter.stopDriver();
            _events.join();
        }
        adapter.stop();
    }
    AgentRun(const AgentRun&) = delete;
    AgentRun& operator=(const AgentRun&) = delete;

    bool running() const { return _running; }
    // Delivered allows for images of `counted[i]`.
    std::size_t allowedOf(std::size_t i) const { return _allowedOf[i].load(); }
    std::size_t blocked() const { return _blocked.load(); }
    std::size_t undelivered() const { return _undelivered.load(); }
    std::size_t allowed() const { return _allowed.load(); }
    // Handler entry to verdict, and verdict delivery, per request.
    Figures evaluation() {
        std::lock_guard lock(_timesMutex);
        return ExecStorm::figuresOf(_evaluation);
    }
    Figures delivery() {
        std::lock_guard lock(_timesMutex);
        return ExecStorm::figuresOf(_delivery);
    }

private:
    void evaluate(const ProcessEvent& e) {
        const auto entered = std::chrono::steady_clock::now();
        std::size_t bucket = _counted.size();
        for (std::size_t i = 0; i < _counted.size(); ++i) {
            if (e.imagePath.find(_counted[i]) != std::wstring::npos) bucket = i;
        }
        ProcessEvent counted = e;
        counted.reply = [this, entered, bucket, inner = e.reply](const PROCESS_IDENTIFIER& id, bool block,
                                                                 const ReplyEvent& details) {
            const auto decided = std::chrono::steady_clock::now();
            const bool delivered = inner(id, block, details);
            const auto sent = std::chrono::steady_clock::now();
            ++(!delivered ? _undelivered : block ? _blocked : _allowed);
            if (delivered && !block && bucket < _counted.size()) ++_allowedOf[bucket];
            std::lock_guard lock(_timesMutex);
            _evaluation.push_back(std::chrono::duration<double, std::micro>(decided - entered).count());
            _delivery.push_back(std::chrono::duration<double, std::micro>(sent - decided).count());
            return delivered;
        };
        VL::ProcessEvaluator::ProcessManager::eventWorker(counted);
    }

    const std::vector<std::wstring> _counted;
    std::vector<std::atomic<std::size_t>> _allowedOf;
    std::atomic<std::size_t> _allowed{0}, _blocked{0}, _undelivered{0};
    std::mutex _timesMutex;
    std::vector<double> _evaluation, _delivery;
    std::thread _events;
    bool _running = false;

public:
    VL::Test::ScriptedDriverProcess driver;
    VL::DriverAdapter::DriverAdapter adapter;
};

void printRoad(const char* phase, AgentRun& agent) {
    const Figures e = agent.evaluation(), d = agent.delivery();
    std::printf("%s of a request: evaluation (handler entry to verdict) median %.1f us p90 %.1f us; "
                "verdict delivery median %.1f us p90 %.1f us\n",
                phase, e.median, e.p90, d.median, d.p90);
}

// (c): the agent's road on the watched folder, checked: one delivered allow per held start,
// matched by the driver.
bool measureAgent(const std::filesystem::path& watched, const Command& program, const Command& unwatched,
                  std::size_t count, Phase& phase) {
    AgentRun agent({"--watch", watched.string()}, VL::Test::ScriptedDriverProcess::Hold::AsArguments, {});
    if (!agent.running()) return false;
    bool ok = measure(program, count, phase, &unwatched);
    const auto verdicts = agent.driver.command({{"op", "verdicts"}});
    const std::size_t held = Warmup + count;
    std::size_t matched = 0;
    if (verdicts.is_object()) {
        for (const auto& v : verdicts["verdicts"]) matched += v.value("matched", false) && !v.value("block", true);
    }
    const std::size_t expired = verdicts.is_object() ? verdicts["expired"].size() : held;
    if (agent.allowed() != held || agent.blocked() != 0 || agent.undelivered() != 0 || matched != held || expired != 0) {
        std::fprintf(stderr,
                     "exec_storm: the agent's verdicts do not add up: %zu held starts, %zu allowed, %zu blocked, "
                     "%zu undelivered; the driver matched %zu allows, %zu starts expired\n",
                     held, agent.allowed(), agent.blocked(), agent.undelivered(), matched, expired);
        ok = false;
    }
    std::printf("(c) verdicts: %zu held starts, %zu allows delivered and matched by the driver, %zu expired\n",
                held, matched, expired);
    printRoad("(c)", agent);
    return ok;
}

// (f): the same road with the driver holding the whole machine. Other programs of the machine
// are held and answered too; the program's own starts are counted by their image.
bool measureMachine(const Command& program, std::size_t count, Phase& phase) {
    const std::filesystem::path image(program.program);
    AgentRun agent({}, VL::Test::ScriptedDriverProcess::Hold::Machine,
                   {L"\\" + image.parent_path().filename().wstring() + L"\\" + image.filename().wstring()});
    if (!agent.running()) return false;
    bool ok = measure(program, count, phase);
    const auto state = agent.driver.command({{"op", "state"}});
    const auto verdicts = agent.driver.command({{"op", "verdicts"}});
    const std::size_t held = Warmup + count;
    const std::size_t expired = verdicts.is_object() ? verdicts["expired"].size() : held;
    if (agent.allowedOf(0) != held || agent.blocked() != 0 || agent.undelivered() != 0 || expired != 0) {
        std::fprintf(stderr,
                     "exec_storm: (f) the agent's verdicts do not add up: %zu starts of the program, %zu allows "
                     "delivered for them, %zu blocked and %zu undelivered in all, %zu starts expired\n",
                     held, agent.allowedOf(0), agent.blocked(), agent.undelivered(), expired);
        ok = false;
    }
    std::printf("(f) verdicts: %zu starts of the program allowed by the agent; %zu requests of the machine answered "
                "in all, %zu expired; %d file systems marked, %d refused\n",
                agent.allowedOf(0), agent.allowed(), expired, state["hold"].value("marked", 0),
                state["hold"].value("refused", 0));
    printRoad("(f)", agent);
    return ok;
}

// Writes `count` files into `folder`: ELF headers of a shared object with bytes of their own
// (distinct content), or plain text; returns the list file naming them.
std::filesystem::path makeFiles(const std::filesystem::path& folder, std::size_t count, bool elf) {
    std::filesystem::create_directories(folder);
    const auto list = folder.string() + ".list";
    std::ofstream names(list);
    for (std::size_t i = 0; i < count; ++i) {
        const auto file = folder / ("f" + std::to_string(i));
        std::ofstream out(file, std::ios::binary);
        if (elf) {
            unsigned char header[64] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
            header[16] = 3;   // ET_DYN
            header[18] = 62;  // x86-64
            out.write(reinterpret_cast<const char*>(header), sizeof header);
        }
        out << "exec storm file " << file.string() << " of " << ::getpid() << "\n";
        names << file.string() << "\n";
    }
    return list;
}

struct OpenPasses {
    std::vector<Figures> passes;
    std::size_t failed = 0;
};

// The opener program over `list`, `passes` times; nullopt when it could not run.
std::optional<OpenPasses> timeOpens(const std::filesystem::path& list, int passes) {
    const std::string command = std::string(VL_OPENER_PROGRAM) + " " + list.string() + " " + std::to_string(passes);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    OpenPasses result;
    std::string line;
    char chunk[65536];
    while (std::fgets(chunk, sizeof chunk, pipe)) {
        line += chunk;
        if (line.empty() || line.back() != '\n') continue;
        std::istringstream in(line);
        std::size_t failed = 0;
        in >> failed;
        result.failed += failed;
        std::vector<double> micros;
        for (double m; in >> m;) micros.push_back(m);
        result.passes.push_back(ExecStorm::figuresOf(micros));
        line.clear();
    }
    const int status = ::pclose(pipe);
    if (status != 0 || result.passes.size() != static_cast<std::size_t>(passes)) return std::nullopt;
    return result;
}

// (g) and (h): per-open cost, first and cached, against the same opens without an agent. `phase`
// names the lines, `key` begins the RESULT names; `cached`: the ELF files' second opens.
bool measureOpens(const std::filesystem::path& folder, std::size_t count, const char* phase, const char* key,
                  Figures& cached) {
    const auto elfList = makeFiles(folder / "elf", count, true);
    const auto dataList = makeFiles(folder / "data", count, false);
    const auto noneElf = timeOpens(elfList, 2), noneData = timeOpens(dataList, 2);
    if (!noneElf || !noneData) {
        std::fprintf(stderr, "exec_storm: %s the opener did not run: %s\n", phase, VL_OPENER_PROGRAM);
        return false;
    }
    AgentRun agent({}, VL::Test::ScriptedDriverProcess::Hold::Machine, {L"\\elf\\f", L"\\data\\f"});
    if (!agent.running()) return false;
    const auto elf = timeOpens(elfList, 1);
    const std::size_t judgedFirst = agent.allowedOf(0);
    const auto elfAgain = timeOpens(elfList, 1);
    const std::size_t judgedAgain = agent.allowedOf(0) - judgedFirst;
    const auto data = timeOpens(dataList, 2);
    const auto verdicts = agent.driver.command({{"op", "verdicts"}});
    bool ok = elf && elfAgain && data;
    if (!ok) {
        std::fprintf(stderr, "exec_storm: %s the opener did not run under the agent\n", phase);
        return false;
    }
    const std::size_t failed = elf->failed + elfAgain->failed + data->failed + noneElf->failed + noneData->failed;
    const std::size_t expired = verdicts.is_object() ? verdicts["expired"].size() : count;
    // The kernel may drop an ignore mark with its inode under memory pressure: a few asked again.
    if (failed != 0 || judgedFirst != count || judgedAgain > count / 100 || agent.allowedOf(1) != 0 || expired != 0) {
        std::fprintf(stderr,
                     "exec_storm: %s %zu opens failed; the service judged %zu of %zu ELF files in the first pass, "
                     "%zu in the second, %zu data files; %zu requests expired\n",
                     phase, failed, judgedFirst, count, judgedAgain, agent.allowedOf(1), expired);
        ok = false;
    }
    const auto line = [&](const char* what, const Figures& with, const Figures& without, const char* name) {
        std::printf("%s %-34s median %8.1f us  p90 %8.1f us  (no agent: median %6.1f us)  added: median %+8.1f us\n",
                    phase, what, with.median, with.p90, without.median, with.median - without.median);
        std::printf("RESULT open_%s%s_us=%.1f\nRESULT open_%s%s_added_us=%.1f\n", key, name, with.median, key, name,
                    with.median - without.median);
    };
    std::printf("%s %zu distinct ELF files and %zu data files, each opened twice by a program of its own\n", phase,
                count, count);
    line("ELF file, first open (judged)", elf->passes[0], noneElf->passes[0], "elf_first");
    line("ELF file, again (ignore mark)", elfAgain->passes[0], noneElf->passes[1], "elf_cached");
    line("data file, first open", data->passes[0], noneData->passes[0], "data_first");
    line("data file, again (ignore mark)", data->passes[1], noneData->passes[1], "data_cached");
    std::printf("%s the service judged %zu ELF files in the first pass, %zu in the second, %zu data files\n", phase,
                judgedFirst, judgedAgain, agent.allowedOf(1));
    printRoad(phase, agent);
    cached = elfAgain->passes[0];
    return ok;
}

// (h): (g) with `users` more Settings rows (they stay: it runs after (g)), its second opens
// compared with those of (g) when given.
bool measureManyUsers(const std::filesystem::path& folder, std::size_t count, std::size_t users,
                      const Figures* oneUser) {
    if (!writeUsers(*VL::Core::ServiceGlobals::instance().mainStore, users)) {
        std::fprintf(stderr, "exec_storm: (h) the users' rows were not written\n");
        return false;
    }
    std::printf("(h) %zu users' Settings rows beside SYSTEM's, each with a copy of one of %d policies\n", users,
                UserPolicies);
    Figures cached;
    const bool ok = measureOpens(folder, count, "(h)", "users_", cached);
    if (ok && oneUser) {
        const double more = cached.median - oneUser->median;
        std::printf("(h) ELF file, again: median %.1f us with %zu users, %.1f us with SYSTEM alone (g): %+.1f us, "
                    "target <= %.0f us: %s\n",
                    cached.median, users, oneUser->median, more, ManyUsersCachedTargetUs,
                    more <= ManyUsersCachedTargetUs ? "met" : "missed");
        std::printf("RESULT open_users_elf_cached_more_us=%.1f\n", more);
    }
    return ok;
}

// A copy of `source` with `tag` appended (the loader ignores trailing bytes): a program of its
// own hash, so no other program of the machine shares its rule.
bool uniqueProgram(const std::filesystem::path& source, const std::filesystem::path& target, const std::string& tag) {
    {
        std::ifstream in(source, std::ios::binary);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << in.rdbuf() << "\n" << tag << "-" << ::getpid();
        if (!out) return false;
    }
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    return true;
}

// (e): the service as installed, in a private agent root of its own. The policy is written
// into its main store before it starts; the service's own log level comes from it.
bool measureService(const Command& echo, const Command& unwatched, std::size_t count, En::LogLevel level,
                    const std::string& keepLog, Phase& phase) {
    namespace Svc = VL::Platform::Service;
    VL::Test::KeelholdInstall world;
    if (!world.unavailable.empty()) {
        std::printf("(e) skipped: %s\n", world.unavailable.c_str());
        return true;
    }
    if (!world.problem.empty()) {
        std::fprintf(stderr, "exec_storm: (e) %s\n", world.problem.c_str());
        return false;
    }
    Command program = echo;
    program.program = (world.watched / "prog").string();
    const auto denied = world.watched / "denied";
    if (!uniqueProgram(echo.program, program.program, "allowed") || !uniqueProgram("/bin/true", denied, "denied")) {
        std::fprintf(stderr, "exec_storm: (e) cannot make the programs in %s\n", world.watched.c_str());
        return false;
    }
    {
        std::filesystem::create_directories(world.install / "vl_data");
        VL::Store::StoreLock lock;
        VL::Store::MainStore store(&::Logger::instance(), &lock, (world.install / "vl_data" / "VlAgentMain.db").wstring());
        const bool written = store.initialize() && writePolicy(store, hashOf(denied), level);
        store.terminate();
        if (!written) {
            std::fprintf(stderr, "exec_storm: (e) the policy was not written into the service's store\n");
            return false;
        }
    }
    std::string out;
    if (world.setup({"--mode", "SVC", "--c", world.program.string()}, &out) != 0 ||
        world.setup({"--mode", "SVC", "--s"}, &out) != 0) {
        std::fprintf(stderr, "exec_storm: (e) the service was not created and started: %s\n", out.c_str());
        return false;
    }
    const bool running = world.waitForState(Svc::State::Running);
    // Driver mode in use: the adapter serves the driver's events.
    const bool serving = running && VL::Test::eventually([&] {
        return world.log().find("DriverAdapter starts to handle driver events.") != std::string::npos;
    }, std::chrono::seconds(60));
    if (!serving) {
        std::fprintf(stderr, "exec_storm: (e) the service did not reach driver mode (state %u); its log:\n%s\n",
                     world.status().currentState, world.log().c_str());
        return false;
    }
    bool ok = true;
    const int before = ExecStorm::refusedStart(denied.string());
    ok = measure(program, count, phase, &unwatched) && ok;
    const int after = ExecStorm::refusedStart(denied.string());
    std::printf("(e) the denied program: %s before the storm, %s after it\n", std::strerror(before ? before : 0),
                std::strerror(after ? after : 0));
    if (before != EPERM || after != EPERM) {
        std::fprintf(stderr, "exec_storm: (e) the program on the deny list was not refused with EPERM\n");
        ok = false;
    }
    if (phase.figures.max >= VL::Test::KeelholdInstall::DriverDeadlineMs * 1000.0) {
        std::fprintf(stderr, "exec_storm: (e) a start took %.0f us: the driver's deadline let it through unanswered\n",
                     phase.figures.max);
        ok = false;
    }
    std::printf("(e) slowest start %.1f us (the driver lets a start through unanswered after %d ms)\n",
                phase.figures.max, VL::Test::KeelholdInstall::DriverDeadlineMs);

    // The machine's shutdown path: SIGTERM to the supervisor, an orderly stop.
    const auto record = Svc::Files::readStatus(VL::Test::KeelholdInstall::Name);
    if (record && record->supervisorPid > 0) ::kill(record->supervisorPid, SIGTERM);
    if (!world.waitForState(Svc::State::Stopped, std::chrono::seconds(60))) {
        std::fprintf(stderr, "exec_storm: (e) the service did not stop within 60 s\n");
        ok = false;
    }
    if (!keepLog.empty()) {
        std::error_code ec;
        std::filesystem::copy_file(world.logFile(), keepLog, std::filesystem::copy_options::overwrite_existing, ec);
        std::printf("(e) the service's log: %s%s\n", keepLog.c_str(), ec ? " (not copied)" : "");
    }
    return ok;
}
}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 2000;
    std::size_t opens = 10000;
    std::size_t users = 100;
    std::string phases = "abcdefgh";
    En::LogLevel serviceLevel = En::LogLevel::INFO;
    std::string keepLog;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--starts" && i + 1 < argc) {
            count = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--phases" && i + 1 < argc) {
            phases = argv[++i];
        } else if (arg == "--opens" && i + 1 < argc) {
            opens = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--users" && i + 1 < argc) {
            users = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--keep-log" && i + 1 < argc) {
            keepLog = argv[++i];
        } else if (arg == "--service-log" && i + 1 < argc) {
            const std::string level = argv[++i];
            serviceLevel = level == "DEBUG"  ? En::LogLevel::DEBUG
                           : level == "WARN" ? En::LogLevel::WARN
                           : level == "ERROR" ? En::LogLevel::ERROR
                                              : En::LogLevel::INFO;
        } else {
            std::fprintf(stderr, "usage: exec_storm [--starts N] [--opens N] [--users N] [--phases abcdefgh] "
                         "[--service-log DEBUG|INFO|WARN|ERROR] [--keep-log FILE]\n");
            return 2;
        }
    }
    if (::geteuid() != 0) {
        std::printf("exec_storm: skipped, needs root (fanotify permission events; the driver serves root only)\n");
        return 0;
    }
    VL::Test::PrivateRoot root;
    const auto watched = root.path() / "watched";
    std::filesystem::create_directories(watched);
    const Command program{(watched / "prog").string(), {"storm"}, "storm\n"};
    std::filesystem::copy_file("/bin/echo", program.program);
    std::filesystem::permissions(program.program, std::filesystem::perms::owner_all);
    // The same program where no driver looks (vldriver marks its folder only).
    const auto quiet = root.path() / "unwatched";
    std::filesystem::create_directories(quiet);
    const Command unwatched{(quiet / "prog").string(), program.args, program.output};
    std::filesystem::copy_file("/bin/echo", unwatched.program);
    std::filesystem::permissions(unwatched.program, std::filesystem::perms::owner_all);
    std::string why;
    if (!fanotifyAvailable(watched, why)) {
        std::printf("exec_storm: skipped, %s\n", why.c_str());
        return 0;
    }
    std::printf("exec_storm: %zu starts (after %zu warm-up starts) of a copy of /bin/echo in %s; load %s\n", count,
                Warmup, watched.c_str(), loadAverage().c_str());
    std::printf("RESULT load_at_start=%s\n", loadAverage().c_str());

    Phase none("(a) no agent", "none");
    Phase floor("(b) vldriver --allow-all (fanotify floor)", "floor");
    Phase agent("(c) vldriver + adapter + evaluation", "agent");
    Phase fapolicyd("(d) fapolicyd --permissive", "fapolicyd");
    Phase service("(e) the installed service (Keelhold + VlDriver)", "service");
    Phase machine("(f) as (c), the driver on the whole machine", "machine");
    Phase afterMachine("(f) no agent, just after the whole machine", "none_after_machine");
    bool ok = true;
    const auto wanted = [&](char p) { return phases.find(p) != std::string::npos; };
    AgentStores stores;
    if ((wanted('c') || wanted('f') || wanted('g') || wanted('h')) && !stores.open(root)) return 1;
    if (wanted('a')) ok = measure(program, count, none, &unwatched) && ok;
    if (wanted('b')) {
        VL::Test::ScriptedDriverProcess driver({"--watch", watched.string(), "--allow-all"});
        ok = driver.ready() && measure(program, count, floor, &unwatched) && ok;
    }
    if (wanted('c')) ok = measureAgent(watched, program, unwatched, count, agent) && ok;
    if (wanted('f')) {
        ok = measureMachine(program, count, machine) && ok;
        // Measured as (a): with it, it anchors (f) on the machine's state before and after.
        ok = measure(program, count, afterMachine, &unwatched) && ok;
    }
    Figures oneUserCached;
    bool oneUser = false;
    if (wanted('g')) {
        oneUser = measureOpens(root.path() / "opens", opens, "(g)", "", oneUserCached);
        ok = oneUser && ok;
    }
    if (wanted('h')) {
        ok = measureManyUsers(root.path() / "opens-users", opens, users, oneUser ? &oneUserCached : nullptr) && ok;
    }
    // fapolicyd is not paired (see below): no-agent phases just before and after it anchor it
    // on the machine's state of that moment.
    Phase beforeFapolicyd("(d) no agent, just before fapolicyd", "none_before_fapolicyd");
    Phase afterFapolicyd("(d) no agent, just after fapolicyd", "none_after_fapolicyd");
    if (wanted('d')) {
        if (!ExecStorm::FapolicydRun::installed()) {
            std::printf("(d) skipped: fapolicyd is not installed (%s)\n", ExecStorm::FapolicydRun::Binary);
        } else {
            ok = measure(program, count, beforeFapolicyd) && ok;
            {
                ExecStorm::FapolicydRun run;
                std::string error;
                if (run.start(program.program, error)) {
                    // Permissive: the exit codes are not checked, only timed. Not paired: it
                    // watches the whole file system, and every program's libraries on it.
                    measure(program, count, fapolicyd);
                } else {
                    std::printf("(d) skipped: %s\n", error.c_str());
                }
            }
            ok = measure(program, count, afterFapolicyd) && ok;
        }
    }
    if (wanted('e')) {
        std::printf("(e) the service logs at %ls\n", std::wstring(VL::Enums::toWString(serviceLevel)).c_str());
        ok = measureService(program, unwatched, count, serviceLevel, keepLog, service) && ok;
    }
    const auto noAgent = anchorOf({&none});
    const auto aroundMachine = anchorOf({&none, &afterMachine});
    for (const Phase* phase : {&none, &floor, &agent, &beforeFapolicyd, &fapolicyd, &afterFapolicyd, &service, &machine,
                               &afterMachine})
        print(*phase, phase == &none, phase == &machine ? aroundMachine : noAgent);
    if (machine.ran && none.ran && afterMachine.ran) {
        std::printf("(f) the whole machine against (a) and the no-agent phase just after it (median %.1f us, %.1f us): "
                    "added median %+.1f us\n",
                    none.figures.median, afterMachine.figures.median, machine.figures.median - aroundMachine->median);
    }
    if (fapolicyd.ran && beforeFapolicyd.ran && afterFapolicyd.ran) {
        const double anchor = (beforeFapolicyd.figures.median + afterFapolicyd.figures.median) / 2;
        std::printf("(d) fapolicyd against the no-agent phases around it (median %.1f us before, %.1f us after): "
                    "added median %+.1f us\n",
                    beforeFapolicyd.figures.median, afterFapolicyd.figures.median, fapolicyd.figures.median - anchor);
        std::printf("RESULT exec_fapolicyd_bracketed_added_us=%.1f\n", fapolicyd.figures.median - anchor);
    }
    // The added latency a held start may cost the agent and the installed service (median,
    // paired); a miss is reported, not failed: the figure moves with the machine's load.
    for (const Phase* phase : {&agent, &service}) {
        if (!phase->ran || !phase->paired) continue;
        std::printf("%s: added median %.1f us, target <= %.0f us: %s\n", phase->name, phase->added.median,
                    AddedTargetUs, phase->added.median <= AddedTargetUs ? "met" : "missed");
    }
    std::printf("RESULT load_at_end=%s\n", loadAverage().c_str());
    if (!ok) {
        std::printf("exec_storm: FAILED (see above)\n");
        return 1;
    }
    return 0;
}
