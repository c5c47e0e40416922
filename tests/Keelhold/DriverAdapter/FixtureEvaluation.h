#pragma once
// For tests that hold real starts: the real stand-in driver (machine-wide or on folders) and
// the real driver adapter, with an evaluation that denies only the files the test names (by
// file identity: a copy under another path, a loader's open or a memfd of the same file counts
// as that file) and allows everything else at once, so whatever else the machine starts
// meanwhile never waits on the test. It remembers what it judged. The driver ends with the
// object, and with it every mark.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Keelhold/DriverAdapter/DriverAdapter.h"
#include "Keelhold/DriverAdapter/RunningDriver.h"
#include "Platform/DeviceChannel/ScriptedDriverProcess.h"
#include "support/Eventually.h"

namespace VL::Test {

class FixtureEvaluation {
public:
    struct Judged {
        std::uint64_t pid = 0;
        dev_t device = 0;
        ino_t inode = 0;
        bool newProcess = false;
        bool blocked = false;
        std::wstring imagePath;
    };

    void deny(const std::filesystem::path& file) {
        struct stat info {};
        if (::stat(file.c_str(), &info) == 0) deny(info);
    }
    void deny(int fd) {
        struct stat info {};
        if (::fstat(fd, &info) == 0) deny(info);
    }

    void operator()(const VL::ProcessProvider::ProcessEvent& e) {
        Judged judged;
        judged.pid = e.processId;
        judged.newProcess = e.newProcess;
        judged.imagePath = e.imagePath;
        if (e.fileHandle) {
            e.fileHandle->use([&](int fd) -> std::uint32_t {
                struct stat info {};
                if (::fstat(fd, &info) == 0) {
                    judged.device = info.st_dev;
                    judged.inode = info.st_ino;
                }
                return 0;
            });
        }
        {
            std::lock_guard lock(_mutex);
            judged.blocked = _denied.count({judged.device, judged.inode}) != 0;
            if (judged.blocked || _keepAll) _judged.push_back(judged);
        }
        e.reply(e, judged.blocked, {});
    }

    // Whether the evaluation was asked about the file, and what it said (denied files only,
    // unless keepAll).
    std::vector<Judged> judgedOf(const std::filesystem::path& file) {
        struct stat info {};
        std::vector<Judged> found;
        if (::stat(file.c_str(), &info) != 0) return found;
        std::lock_guard lock(_mutex);
        for (const auto& j : _judged) {
            if (j.device == info.st_dev && j.inode == info.st_ino) found.push_back(j);
        }
        return found;
    }
    std::vector<Judged> judged() {
        std::lock_guard lock(_mutex);
        return _judged;
    }
    // Remember allowed requests too (a test of one process's requests).
    void keepAll(bool on) {
        std::lock_guard lock(_mutex);
        _keepAll = on;
    }

private:
    void deny(const struct stat& info) {
        std::lock_guard lock(_mutex);
        _denied.insert({info.st_dev, info.st_ino});
    }

    std::mutex _mutex;
    std::set<std::pair<dev_t, ino_t>> _denied;
    std::vector<Judged> _judged;
    bool _keepAll = false;
};

// The driver and the adapter serving it, with the fixture evaluation.
class HoldingAgent {
public:
    HoldingAgent(const std::vector<std::string>& driverArgs, ScriptedDriverProcess::Hold hold)
        : driver(driverArgs, hold),
          adapter([this](const VL::ProcessProvider::ProcessEvent& e) { evaluation(e); }, {}, {},
                  runningDriverServices()) {
        if (!driver.ready() || !adapter.initialize()) return;
        _thread = std::thread([this] { adapter.run(); });
        _running = eventually([&] { return adapter.isActive(); });
    }
    ~HoldingAgent() {
        if (_thread.joinable()) {
            adapter.stopDriver();
            _thread.join();
        }
        adapter.stop();
    }
    HoldingAgent(const HoldingAgent&) = delete;
    HoldingAgent& operator=(const HoldingAgent&) = delete;

    bool running() const { return _running; }
    nlohmann::json state() { return driver.command({{"op", "state"}}); }

    FixtureEvaluation evaluation;
    ScriptedDriverProcess driver;
    VL::DriverAdapter::DriverAdapter adapter;

private:
    std::thread _thread;
    bool _running = false;
};

}  // namespace VL::Test
