// The time from the supervisor's start of the installed service to the Core's first controller
// pass, with 10,000 Settings rows in the main store against an empty main store, in one run.
//
// The built Keelhold.exe runs as the service "Keelhold" under the supervisor, with the stand-in
// driver service "VlDriver" (vldriver --watch), in a private agent root. Before each start the
// main store is replaced by one of two prepared copies (no rows, or the SYSTEM user and 9,999
// further users), the service is started through the service database (which runs the
// supervisor, which starts the service) and stopped again by the machine's shutdown path
// (SIGTERM to the supervisor). The rounds alternate the two stores so a drift of the machine's
// load falls on both. Figures are taken from the service's own log: the first pass of the
// controller is its first line "Thread controller has been started the UI as new thread.".
// Checks its own results: every start reached RUNNING and its first pass in one process (no
// restart by the failure actions), the store still holds its rows after the run, and the
// service stopped.
//
//   service_start [--rounds N] [--rows N]
// Needs root (the driver's fanotify permission events, the agent's root).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LogTimes.h"
#include "Platform/Service/ServiceDatabase.h"
#include "Platform/Service/ServiceFiles.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/StoreLock.h"
#include "VlAgentCommon/Store/StoreReader.h"
#include "VlAgentCommon/Store/StoreWriter.h"
#include "VlAgentCommon/Store/Stores.h"
#include "support/Eventually.h"
#include "support/KeelholdInstall.h"

namespace {

namespace Svc = VL::Platform::Service;
namespace Ent = VL::DBAdapter::Entities;
namespace En = VL::Enums;
using namespace std::chrono_literals;
using ServiceStart::TimePoint;

const char* const CoreStarting = "***** AGENT'S CORE IS STARTING";
const char* const LoopStarting = "Thread controller is starting.";
const char* const FirstPass = "Thread controller has been started the UI as new thread.";
const wchar_t* const MainFile = L"VlAgentMain.db";

// A main store file with its companions (WAL, shared memory), copied as one.
void copyStoreFiles(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const auto target = to / (std::string("VlAgentMain.db") + suffix);
        std::filesystem::remove(target, ec);
        const auto source = from / (std::string("VlAgentMain.db") + suffix);
        if (std::filesystem::exists(source)) std::filesystem::copy_file(source, target, ec);
    }
}

Ent::SettingsEntity userRow(int n) {
    Ent::SettingsEntity s;
    const bool system = n == 0;
    s.UserUUID = system ? L"system-uuid" : L"user-uuid-" + std::to_wstring(n);
    s.UserSID = system ? L"S-1-5-18" : L"S-1-5-21-1004336348-1177238915-682003330-" + std::to_wstring(1000 + n);
    s.UserName = system ? L"SYSTEM" : L"user" + std::to_wstring(n);
    s.UserDomain = system ? L"NT AUTHORITY" : L"BENCH";
    s.MachineUUID = L"machine-uuid";
    s.IsVLEnabled = true;
    s.ClientState = En::ClientState::NeverConnected;
    s.PolicyUUID = L"start-policy";
    s.PolicyDescription = L"start-time bench";
    s.PolicyTypeIfNoneMatch = En::PolicyRuleType::AllowExecution;
    s.PolicyTypeIfNewContentAndOffline = En::PolicyRuleType::AllowExecution;
    s.PolicyTypeIfAgentNoneOperational = En::PolicyRuleType::AllowExecution;
    s.RequestedLockdownMode = En::ClientLockdownMode::Disabled;
    return s;
}

class PrivateMainStore {
public:
    explicit PrivateMainStore(const std::filesystem::path& folder)
        : _store(&::Logger::instance(), &_lock, (folder / MainFile).wstring()) {
        _open = _store.initialize();
    }
    ~PrivateMainStore() {
        if (_open) _store.terminate();
    }
    bool open() const { return _open; }
    VL::Store::MainStore& store() { return _store; }

private:
    VL::Store::StoreLock _lock;
    VL::Store::MainStore _store;
    bool _open = false;
};

bool writeRows(const std::filesystem::path& folder, int rows) {
    std::filesystem::create_directories(folder);
    PrivateMainStore main(folder);
    if (!main.open()) return false;
    VL::Store::MainStoreWriter writer(main.store());
    for (int n = 0; n < rows; ++n) {
        auto row = std::make_unique<Ent::SettingsEntity>(userRow(n));
        if (writer.addOrUpdateEntity(row) <= 0) return false;
    }
    return writer.commit();
}

// -1 when the store does not open.
long long rowsIn(const std::filesystem::path& folder) {
    PrivateMainStore main(folder);
    if (!main.open()) return -1;
    VL::Store::MainStoreReader reader(main.store(), false);
    return static_cast<long long>(reader.select<Ent::SettingsEntity>().size());
}

struct Start {
    double coreMs = 0;       // to the Core's first line
    double loopMs = 0;       // to the controller loop's start (stores open, users known)
    double firstPassMs = 0;  // to the first controller pass
    double startCallMs = 0;  // the start call's own return (the service connected)
};

struct Set {
    const char* name;
    std::filesystem::path files;
    int rows;
    std::vector<Start> starts;
};

double msBetween(TimePoint from, TimePoint to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

bool stopService(const VL::Test::KeelholdInstall& world) {
    const auto record = Svc::Files::readStatus(VL::Test::KeelholdInstall::Name);
    if (!record || record->supervisorPid <= 0) return false;
    ::kill(record->supervisorPid, SIGTERM);
    return world.waitForState(Svc::State::Stopped, 120s) &&
           VL::Test::eventually([] { return !Svc::Files::supervisorAlive(VL::Test::KeelholdInstall::Name); }, 60s);
}

// One start with `set` as the main store; false (with the reason on stderr) when it went wrong.
bool startOnce(const VL::Test::KeelholdInstall& world, Set& set, bool timed) {
    const auto data = world.install / "vl_data";
    std::filesystem::create_directories(data);
    copyStoreFiles(set.files, data);
    std::uint32_t error = 0;
    const auto manager = Svc::Manager::open(error);
    const auto service = manager ? manager->openService(VL::Test::KeelholdInstall::Name, error) : std::nullopt;
    if (!service) {
        std::fprintf(stderr, "service_start: the service does not open (%u)\n", error);
        return false;
    }
    // Each start writes a log of its own (the service is stopped): a full store's start logs
    // enough for the file to be rotated, and a rotated file would hide the start's lines.
    std::error_code ec;
    std::filesystem::remove(world.logFile(), ec);
    ServiceStart::LogTail log(world.logFile());
    log.mark();
    const TimePoint asked = std::chrono::system_clock::now();
    error = service->start();
    const TimePoint connected = std::chrono::system_clock::now();
    if (error != 0) {
        std::fprintf(stderr, "service_start: the start failed (%u)\n", error);
        return false;
    }
    // The figure is the log's own time stamp: polling slowly only spares the machine.
    const pid_t started = world.status().processId;
    std::optional<TimePoint> pass;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!(pass = log.find(FirstPass)) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    const auto atPass = world.status();
    const auto state = atPass.currentState;
    const auto core = log.find(CoreStarting);
    const auto loop = log.find(LoopStarting);
    bool ok = true;
    if (!pass || !core || !loop) {
        std::fprintf(stderr, "service_start: %s: the first controller pass was not logged within 120 s\n", set.name);
        ok = false;
    } else if (state != Svc::State::Running) {
        std::fprintf(stderr, "service_start: %s: the service is not RUNNING at its first pass (state %u)\n", set.name,
                     state);
        ok = false;
    }
    // The failure actions would have restarted a service that ended: another process.
    if (ok && (started <= 0 || atPass.processId != started || log.count(CoreStarting) != 1)) {
        std::fprintf(stderr, "service_start: %s: the service process changed during its start (%d, then %d)\n",
                     set.name, static_cast<int>(started), static_cast<int>(atPass.processId));
        ok = false;
    }
    const bool stopped = stopService(world);
    if (!stopped) {
        std::fprintf(stderr, "service_start: %s: the service did not stop\n", set.name);
        ok = false;
    }
    const long long rows = stopped ? rowsIn(data) : -1;
    if (stopped && rows != set.rows) {
        std::fprintf(stderr, "service_start: %s: the main store holds %lld Settings rows after the run, not %d\n",
                     set.name, rows, set.rows);
        ok = false;
    }
    if (ok && timed) {
        set.starts.push_back({msBetween(asked, *core), msBetween(asked, *loop), msBetween(asked, *pass),
                              msBetween(asked, connected)});
    }
    return ok;
}

double medianOf(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void print(const Set& set, const Set* against) {
    std::vector<double> core, loop, pass, call;
    for (const Start& s : set.starts) {
        core.push_back(s.coreMs);
        loop.push_back(s.loopMs);
        pass.push_back(s.firstPassMs);
        call.push_back(s.startCallMs);
    }
    const auto [lo, hi] = std::minmax_element(pass.begin(), pass.end());
    std::printf("%-30s first pass median %8.1f ms (min %8.1f, max %8.1f); start call %6.1f ms, Core %7.1f ms, "
                "loop %8.1f ms",
                set.name, medianOf(pass), pass.empty() ? 0 : *lo, pass.empty() ? 0 : *hi, medianOf(call),
                medianOf(core), medianOf(loop));
    if (against) {
        std::vector<double> otherPass, otherLoop;
        for (const Start& s : against->starts) {
            otherPass.push_back(s.firstPassMs);
            otherLoop.push_back(s.loopMs);
        }
        std::printf("  added: first pass %+7.1f ms, loop %+7.1f ms", medianOf(pass) - medianOf(otherPass),
                    medianOf(loop) - medianOf(otherLoop));
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    int rows = 10000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--rows" && i + 1 < argc) {
            rows = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: service_start [--rounds N] [--rows N]\n");
            return 2;
        }
    }
    if (::geteuid() != 0) {
        std::printf("service_start: skipped, needs root (the driver's fanotify events, the agent's root)\n");
        return 0;
    }
    VL::Test::KeelholdInstall world;
    if (!world.unavailable.empty()) {
        std::printf("service_start: skipped, %s\n", world.unavailable.c_str());
        return 0;
    }
    if (!world.problem.empty()) {
        std::fprintf(stderr, "service_start: %s\n", world.problem.c_str());
        return 1;
    }
    const auto sets = world.services().path() / "sets";
    Set empty{"(a) empty main store", sets / "empty", 0, {}};
    Set full{"(b) main store with rows", sets / "full", rows, {}};
    const auto made = std::chrono::steady_clock::now();
    if (!writeRows(empty.files, 0) || !writeRows(full.files, rows) || rowsIn(full.files) != rows) {
        std::fprintf(stderr, "service_start: the prepared main stores were not written\n");
        return 1;
    }
    std::printf("service_start: %d Settings rows written in %.0f ms; %d rounds of both stores\n", rows,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - made).count(), rounds);

    std::string out;
    if (world.setup({"--mode", "SVC", "--c", world.program.string()}, &out) != 0) {
        std::fprintf(stderr, "service_start: the service was not created: %s\n", out.c_str());
        return 1;
    }
    // The first start also starts the driver service: not counted.
    bool ok = startOnce(world, empty, false);
    for (int r = 0; ok && r < rounds; ++r) {
        Set& first = r % 2 == 0 ? empty : full;
        Set& second = r % 2 == 0 ? full : empty;
        ok = startOnce(world, first, true) && startOnce(world, second, true);
    }
    std::printf("service_start: from the start call to the Core's first line, its loop and its first controller pass\n");
    print(empty, nullptr);
    print(full, &empty);
    if (!ok) {
        std::printf("service_start: FAILED (see above)\n");
        return 1;
    }
    return 0;
}
