// Added latency per program start: 2,000 starts of a copy of /bin/true in a watched folder,
// in one run,
//   (a) with no agent,
//   (b) held by the bare fanotify floor (vldriver --allow-all answers every start at once),
//   (c) held by the agent: vldriver, the driver adapter and the real evaluation on real
//       SQLCipher stores (made through ServiceGlobals) holding an allow policy: the SYSTEM
//       user's none-match allows, past a few thousand hash rules that do not match,
//   (d) with fapolicyd in permissive mode watching the same file system, when installed.
// Checks its own results: every start of (a)-(c) exits 0, and in (c) the agent delivered one
// allow per held start, which the driver matched, none expired.
//
//   exec_storm [--starts N] [--phases abcd]
// Needs root (fanotify permission events, the driver serves root only).
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "FapolicydRun.h"
#include "Keelhold/Core/ServiceGlobals.h"
#include "Keelhold/DriverAdapter/DriverAdapter.h"
#include "Keelhold/DriverAdapter/RunningDriver.h"
#include "Keelhold/ProcessEvaluator/EventWorker.h"
#include "Platform/DeviceChannel/ScriptedDriverProcess.h"
#include "Platform/Registry/Registry.h"
#include "StartTimer.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Store/Stores.h"
#include "support/TempDir.h"

namespace {

namespace Ent = VL::DBAdapter::Entities;
namespace En = VL::Enums;
using ExecStorm::Figures;
using ExecStorm::Starts;
using VL::ProcessProvider::PROCESS_IDENTIFIER;
using VL::ProcessProvider::ProcessEvent;
using VL::ProcessProvider::ReplyEvent;

constexpr std::size_t Warmup = 50;
constexpr int HashLists = 4;
constexpr int HashesPerList = 1000;

struct Phase {
    explicit Phase(const char* name_) : name(name_) {}
    const char* name;
    bool ran = false;
    Figures figures;
};

void print(const Phase& phase, const Phase& none) {
    if (!phase.ran) return;
    std::printf("%-44s median %8.1f us  p90 %8.1f us", phase.name, phase.figures.median, phase.figures.p90);
    if (&phase != &none && none.ran) {
        std::printf("  added: median %+8.1f us  p90 %+8.1f us", phase.figures.median - none.figures.median,
                    phase.figures.p90 - none.figures.p90);
    }
    std::printf("\n");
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
bool measure(const std::string& program, std::size_t count, Phase& phase) {
    const Starts warm = ExecStorm::runStarts(program, Warmup);
    const Starts timed = ExecStorm::runStarts(program, count);
    phase.ran = true;
    phase.figures = ExecStorm::figuresOf(timed.micros);
    if (warm.failed + timed.failed != 0) {
        std::fprintf(stderr, "exec_storm: %s: %zu of %zu starts did not exit 0\n", phase.name,
                     warm.failed + timed.failed, Warmup + count);
        return false;
    }
    return true;
}

// The SYSTEM user's row: control on, a none-match allows; and hash rules that deny other images.
bool writePolicy(VL::Store::MainStore& store) {
    VL::Store::MainStoreWriter writer(store);
    auto system = std::make_unique<Ent::SettingsEntity>();
    system->UserUUID = L"system-uuid";
    system->UserSID = L"S-1-5-18";
    system->UserName = L"SYSTEM";
    system->UserDomain = L"NT AUTHORITY";
    system->MachineUUID = L"machine-uuid";
    system->IsVLEnabled = true;
    system->ClientState = En::ClientState::NeverConnected;
    system->PolicyUUID = L"storm-policy";
    system->PolicyDescription = L"exec storm";
    system->PolicyTypeIfNoneMatch = En::PolicyRuleType::AllowExecution;
    system->PolicyTypeIfNewContentAndOffline = En::PolicyRuleType::AllowExecution;
    system->PolicyTypeIfAgentNoneOperational = En::PolicyRuleType::AllowExecution;
    system->ReportNoneMatchAsPolicyRuleUUID = L"none-match-rule";
    system->SendReportsFor = En::SendReportsFor::AllEvents;
    system->MinimumReportingIntervalSeconds = 7200;
    system->RequestedLockdownMode = En::ClientLockdownMode::Disabled;
    const std::int64_t settingsId = writer.addOrUpdateEntity(system);
    if (settingsId <= 0) return false;
    writer.startOptimizationForModification();
    for (int l = 0; l < HashLists; ++l) {
        const std::wstring list = L"storm-list-" + std::to_wstring(l);
        auto listRow = std::make_unique<Ent::ListsEntity>(Ent::ListsEntity{0, settingsId, list});
        const std::int64_t listId = writer.addOrUpdateEntity(listRow);
        if (listId <= 0) return false;
        for (int h = 0; h < HashesPerList; ++h) {
            wchar_t hash[48];
            std::swprintf(hash, 48, L"%040X", l * HashesPerList + h + 1);
            auto entry = std::make_unique<Ent::HashListsEntity>(Ent::HashListsEntity{0, settingsId, hash, listId});
            if (writer.addOrUpdateEntity(entry) <= 0) return false;
        }
        auto rule = std::make_unique<Ent::PolicyRulesEntity>();
        rule->UserUUID = L"system-uuid";
        rule->PolicyRulePriority = 10 + l;
        rule->PolicyRuleUUID = L"storm-rule-" + std::to_wstring(l);
        rule->PolicyRuleType = En::PolicyRuleType::DenyExecution;
        rule->PolicyRuleAppliesTo = {list};
        rule->PolicyRuleListType = En::PolicyRuleListType::Sha1List;
        rule->RequiredFileSignatureValidity = En::RequiredFileSignatureValidity::Undefined;
        rule->PolicyRuleMessage = L"denied by the storm";
        if (writer.addOrUpdateEntity(rule) <= 0) return false;
    }
    writer.finishOptimizationForModification();
    return writer.commit();
}

// (c): the agent's road, checked: one delivered allow per held start, matched by the driver.
bool measureAgent(const VL::Test::PrivateRoot& root, const std::filesystem::path& watched,
                  const std::string& program, std::size_t count, Phase& phase) {
    namespace Reg = VL::Platform::Registry;
    const auto install = root.path() / "agent";
    std::filesystem::create_directories(install);
    if (!Reg::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey, L"Application Path",
                         Reg::Value::string(install.wstring()))) {
        std::fprintf(stderr, "exec_storm: cannot write the install folder\n");
        return false;
    }
    auto& globals = VL::Core::ServiceGlobals::instance();
    if (!globals.mainStore->initialize() || !globals.scanStore->initialize() || !globals.monitorStore->initialize()) {
        std::fprintf(stderr, "exec_storm: the stores did not open\n");
        return false;
    }
    if (!writePolicy(*globals.mainStore)) {
        std::fprintf(stderr, "exec_storm: the policy was not written\n");
        return false;
    }

    VL::Test::ScriptedDriverProcess driver({"--watch", watched.string()});
    if (!driver.ready()) {
        std::fprintf(stderr, "exec_storm: vldriver did not start: %s\n", driver.readyLine().dump().c_str());
        return false;
    }
    std::atomic<std::size_t> allowed{0}, blocked{0}, undelivered{0};
    // Handler entry to verdict, and verdict delivery, per request.
    std::mutex timesMutex;
    std::vector<double> evaluation, delivery;
    VL::DriverAdapter::DriverAdapter adapter(
        [&](const ProcessEvent& e) {
            const auto entered = std::chrono::steady_clock::now();
            ProcessEvent counted = e;
            counted.reply = [&, entered, inner = e.reply](const PROCESS_IDENTIFIER& id, bool block,
                                                          const ReplyEvent& details) {
                const auto decided = std::chrono::steady_clock::now();
                const bool delivered = inner(id, block, details);
                const auto sent = std::chrono::steady_clock::now();
                ++(!delivered ? undelivered : block ? blocked : allowed);
                std::lock_guard lock(timesMutex);
                evaluation.push_back(std::chrono::duration<double, std::micro>(decided - entered).count());
                delivery.push_back(std::chrono::duration<double, std::micro>(sent - decided).count());
                return delivered;
            };
            VL::ProcessEvaluator::ProcessManager::eventWorker(counted);
        },
        {}, {}, VL::Test::runningDriverServices());
    if (!adapter.initialize()) {
        std::fprintf(stderr, "exec_storm: the adapter opened no session\n");
        return false;
    }
    std::thread events([&] { adapter.run(); });
    bool ok = measure(program, count, phase);
    const auto verdicts = driver.command({{"op", "verdicts"}});
    adapter.stopDriver();
    events.join();
    adapter.stop();
    globals.monitorStore->terminate();
    globals.scanStore->terminate();
    globals.mainStore->terminate();

    const std::size_t held = Warmup + count;
    std::size_t matched = 0;
    if (verdicts.is_object()) {
        for (const auto& v : verdicts["verdicts"]) matched += v.value("matched", false) && !v.value("block", true);
    }
    const std::size_t expired = verdicts.is_object() ? verdicts["expired"].size() : held;
    if (allowed != held || blocked != 0 || undelivered != 0 || matched != held || expired != 0) {
        std::fprintf(stderr,
                     "exec_storm: the agent's verdicts do not add up: %zu held starts, %zu allowed, %zu blocked, "
                     "%zu undelivered; the driver matched %zu allows, %zu starts expired\n",
                     held, allowed.load(), blocked.load(), undelivered.load(), matched, expired);
        ok = false;
    }
    std::printf("(c) verdicts: %zu held starts, %zu allows delivered and matched by the driver, %zu expired\n",
                held, matched, expired);
    const Figures e = ExecStorm::figuresOf(evaluation), d = ExecStorm::figuresOf(delivery);
    std::printf("(c) of a start: evaluation (handler entry to verdict) median %.1f us p90 %.1f us; "
                "verdict delivery median %.1f us p90 %.1f us\n",
                e.median, e.p90, d.median, d.p90);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 2000;
    std::string phases = "abcd";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--starts" && i + 1 < argc) {
            count = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--phases" && i + 1 < argc) {
            phases = argv[++i];
        } else {
            std::fprintf(stderr, "usage: exec_storm [--starts N] [--phases abcd]\n");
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
    const auto program = watched / "prog";
    std::filesystem::copy_file("/bin/true", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::string why;
    if (!fanotifyAvailable(watched, why)) {
        std::printf("exec_storm: skipped, %s\n", why.c_str());
        return 0;
    }
    std::printf("exec_storm: %zu starts (after %zu warm-up starts) of a copy of /bin/true in %s\n", count, Warmup,
                watched.c_str());

    Phase none("(a) no agent");
    Phase floor("(b) vldriver --allow-all (fanotify floor)");
    Phase agent("(c) vldriver + adapter + evaluation");
    Phase fapolicyd("(d) fapolicyd --permissive");
    bool ok = true;
    const auto wanted = [&](char p) { return phases.find(p) != std::string::npos; };
    if (wanted('a')) ok = measure(program, count, none) && ok;
    if (wanted('b')) {
        VL::Test::ScriptedDriverProcess driver({"--watch", watched.string(), "--allow-all"});
        ok = driver.ready() && measure(program, count, floor) && ok;
    }
    if (wanted('c')) ok = measureAgent(root, watched, program, count, agent) && ok;
    if (wanted('d')) {
        if (!ExecStorm::FapolicydRun::installed()) {
            std::printf("(d) skipped: fapolicyd is not installed (%s)\n", ExecStorm::FapolicydRun::Binary);
        } else {
            ExecStorm::FapolicydRun run;
            std::string error;
            if (run.start(program, error)) {
                // Permissive: the exit codes are not checked, only timed.
                measure(program, count, fapolicyd);
            } else {
                std::printf("(d) skipped: %s\n", error.c_str());
            }
        }
    }
    for (const Phase* phase : {&none, &floor, &agent, &fapolicyd}) print(*phase, none);
    if (!ok) {
        std::printf("exec_storm: FAILED (see above)\n");
        return 1;
    }
    return 0;
}
