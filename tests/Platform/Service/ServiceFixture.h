#pragma once
// A private agent root in which services run for real: the supervisor program, the test
// service program and their files all live below one temporary folder. Every supervisor and
// service process started in it is ended (by the pids in its status files) when the test ends.
#include "support/Eventually.h"
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Service/ServiceDatabase.h"
#include "Platform/Service/ServiceFiles.h"
#include "Platform/Text/Utf.h"
#include "support/TempDir.h"

namespace VL::Test {

// Gone or a zombie (an orphan waits for whoever reaps it).
inline bool processGone(pid_t pid) {
    if (pid <= 0) return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

class ServiceRoot {
public:
    explicit ServiceRoot(const char* quickFailureWaitMs = "300")
        : _supervisor("VL_SUPERVISOR", VL_SUPERVISOR_PROGRAM), _quickWait("VL_SERVICE_QUICK_FAILURE_WAIT_MS", quickFailureWaitMs) {}

    ~ServiceRoot() {
        std::error_code ec;
        if (!std::filesystem::is_directory(VL::Platform::Service::Files::servicesDir(), ec)) return;
        for (const auto& entry : std::filesystem::directory_iterator(VL::Platform::Service::Files::servicesDir(), ec)) {
            if (entry.path().extension() != ".status") continue;
            const std::wstring name = VL::Platform::Text::fromUtf8(entry.path().stem().string());
            const auto record = VL::Platform::Service::Files::readStatus(name);
            // Only a live supervisor's pids are ours for sure.
            if (!record || !VL::Platform::Service::Files::supervisorAlive(name)) continue;
            for (pid_t pid : {record->supervisorPid, record->status.processId}) {
                if (pid > 0 && !processGone(pid) && ::kill(pid, SIGKILL) == 0) {
                    for (int i = 0; i < 200 && !processGone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        }
    }

    const std::filesystem::path& path() const { return _root.path(); }

    // The command line of the test service with its events file and options.
    std::wstring testService(const std::string& events, const std::string& options = "") const {
        return VL::Platform::Text::fromUtf8("\"" + std::string(VL_TEST_SERVICE) + "\" --events \"" +
                                            (path() / events).string() + "\" " + options);
    }

    std::vector<std::string> events(const std::string& name) const {
        std::vector<std::string> lines;
        std::ifstream in(path() / name);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    int count(const std::string& events, const std::string& prefix) const {
        int n = 0;
        for (const auto& line : this->events(events)) n += line.rfind(prefix, 0) == 0;
        return n;
    }

    static VL::Platform::Service::ServiceStatus status(const std::wstring& name) {
        std::uint32_t error = 0;
        VL::Platform::Service::ServiceStatus status;
        const auto manager = VL::Platform::Service::Manager::open(error);
        const auto service = manager ? manager->openService(name, error) : std::nullopt;
        if (service) service->queryStatus(status);
        return status;
    }

private:
    PrivateRoot _root;
    ScopedEnv _supervisor;
    ScopedEnv _quickWait;
};

// Polls until the condition holds; false after the timeout.

}  // namespace VL::Test
