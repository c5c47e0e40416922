// A service program for the tests: runs under the supervisor through the dispatcher and
// writes what happens to it, one line each, to an events file ("start <pid>", "control <n>",
// "stopped <exit code>").
//   --events FILE        where the lines go (required)
//   --accept N           controls accepted while running (default 0x84, shutdown and session)
//   --crash-runs N       the first N runs end with abort() 50 ms after reporting RUNNING
//   --exit-code E        report STOPPED with Windows exit code E 50 ms after RUNNING...
//   --exit-runs N        ...in the first N runs only (default: every run)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "Platform/Service/Dispatcher.h"

namespace Svc = VL::Platform::Service;

namespace {

std::string eventsPath;
std::uint32_t accepted = 0x84;
int crashRuns = 0;
long exitCode = -1;
int exitRuns = 1 << 30;

std::mutex mutex;
std::condition_variable changed;
bool stopWanted = false;
Svc::StatusHandle handle;

void event(const std::string& line) {
    std::lock_guard lock(mutex);
    std::ofstream(eventsPath, std::ios::app) << line << "\n";
}

int runsSoFar() {
    std::ifstream in(eventsPath);
    std::string line;
    int runs = 0;
    while (std::getline(in, line)) runs += line.rfind("start ", 0) == 0;
    return runs;
}

void report(std::uint32_t state, std::uint32_t controls, std::uint32_t exit = 0, std::uint32_t waitHint = 0) {
    Svc::ServiceStatus status;
    status.currentState = state;
    status.controlsAccepted = controls;
    status.win32ExitCode = exit;
    status.serviceSpecificExitCode = 1066;
    status.waitHint = waitHint;
    Svc::reportStatus(handle, status);
}

std::uint32_t onControl(std::uint32_t control, std::uint32_t, void*) {
    event("control " + std::to_string(control));
    if (control == Svc::Control::Stop || control == Svc::Control::Shutdown) {
        report(Svc::State::StopPending, 0, 0, 5000);
        std::lock_guard lock(mutex);
        stopWanted = true;
        changed.notify_all();
        return 0;
    }
    return control == Svc::Control::Interrogate ? 0 : 120;
}

void serviceMain(const std::vector<std::wstring>&) {
    std::uint32_t error = 0;
    const auto registered = Svc::registerControlHandler(L"test", onControl, error);
    if (!registered) return;
    handle = *registered;
    const int run = runsSoFar() + 1;
    event("start " + std::to_string(::getpid()));
    report(Svc::State::StartPending, 0, 0, 3000);
    report(Svc::State::Running, accepted);
    if (run <= crashRuns) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::abort();
    }
    std::unique_lock lock(mutex);
    if (exitCode >= 0 && run <= exitRuns) {
        changed.wait_for(lock, std::chrono::milliseconds(50), [] { return stopWanted; });
        lock.unlock();
        event("stopped " + std::to_string(exitCode));
        report(Svc::State::Stopped, 0, static_cast<std::uint32_t>(exitCode));
        return;
    }
    // Bounded: a test that forgets its service does not leave it running for long.
    changed.wait_for(lock, std::chrono::seconds(60), [] { return stopWanted; });
    lock.unlock();
    event("stopped 0");
    report(Svc::State::Stopped, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const char* value = argv[i + 1];
        if (arg == "--events") eventsPath = value;
        else if (arg == "--accept") accepted = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 0));
        else if (arg == "--crash-runs") crashRuns = std::atoi(value);
        else if (arg == "--exit-code") exitCode = std::atol(value);
        else if (arg == "--exit-runs") exitRuns = std::atoi(value);
    }
    if (eventsPath.empty()) return 2;
    const std::uint32_t result = Svc::runDispatcher(L"test", serviceMain);
    if (result != 0) event("dispatcher " + std::to_string(result));
    return result == 0 ? 0 : 3;
}
