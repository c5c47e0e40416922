#pragma once
// What the messenger master tests share: the staged peer program (the real messenger client,
// scripted), its report lines, and MsgMasterAccess, which starts peers through the master's
// own launch path without an account change (the lower layer: block, path file, start at the
// gate, hand-over, insert, resume) and reaches the private state the tests look at.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Keelhold/MsgMaster/ClientInstance.h"
#include "Keelhold/MsgMaster/MsgMaster.h"
#include "Keelhold/MsgMaster/TrayStart.h"
#include "Platform/Text/Utf.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace MsgMasterTest {

// Short waits: every test runs in seconds.
inline MsgMaster::Timings shortTimings()
{
    MsgMaster::Timings t;
    t.sendTimeoutMs = 2000;
    t.shutdownAckMs = 2000;
    t.exitWaitMs = 2000;
    t.startDelayMs = 50;
    t.idleMs = 100;
    t.afterShutdownRequestMs = 0;
    return t;
}

// A folder tree another account can use: the peer staged as vl_bin/Trayden.exe (folders 0755),
// and a work folder anyone may write (scripts, reports, path files).
class PeerStage {
public:
    PeerStage()
    {
        namespace fs = std::filesystem;
        fs::permissions(_dir.path(), fs::perms(0755));
        fs::create_directories(_dir.path() / "vl_bin");
        fs::permissions(_dir.path() / "vl_bin", fs::perms(0755));
        fs::copy_file(VL_TRAY_PEER, program());
        fs::permissions(program(), fs::perms(0755));
        fs::create_directories(work());
        fs::permissions(work(), fs::perms(01777));
    }
    std::filesystem::path program() const { return _dir.path() / "vl_bin" / "Trayden.exe"; }
    std::filesystem::path work() const { return _dir.path() / "work"; }
    std::filesystem::path root() const { return _dir.path(); }
    // The tray program's command as the UI handler gives it.
    std::wstring command() const
    {
        return L"\"" + VL::Platform::Text::fromUtf8(program().string()) + L"\" --locale \"en\"";
    }
    std::filesystem::path script(const std::string& name) const { return work() / (name + ".script"); }
    std::filesystem::path report(const std::string& name) const { return work() / (name + ".report"); }
    void writeScript(const std::string& name, const std::vector<std::string>& lines) const
    {
        std::ofstream out(script(name));
        for (const auto& line : lines) out << line << "\n";
        out.close();
        std::filesystem::permissions(script(name), std::filesystem::perms(0644));
    }

private:
    VL::Test::TempDir _dir;
};

// The JSON lines of one peer's report so far.
inline std::vector<nlohmann::json> reportLines(const std::filesystem::path& path)
{
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
    }
    return lines;
}

inline std::vector<nlohmann::json> events(const std::filesystem::path& path, const std::string& event)
{
    std::vector<nlohmann::json> found;
    for (auto& line : reportLines(path))
        if (line.value("event", "") == event) found.push_back(std::move(line));
    return found;
}

// Waits (bounded) until the report holds `count` lines of `event`.
inline std::vector<nlohmann::json> waitEvents(const std::filesystem::path& path, const std::string& event,
                                              std::size_t count = 1,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    VL::Test::eventually([&] { return events(path, event).size() >= count; }, limit);
    return events(path, event);
}

// Callback records: (message id, message text), thread-safe.
class Received {
public:
    MsgMaster::Callback callback()
    {
        return [this](std::int32_t id, MsgProtocol& message) {
            std::function<void(std::int32_t, MsgProtocol&)> extra;
            {
                std::lock_guard lock(_mutex);
                _items.emplace_back(id, message.text());
                extra = _extra;
            }
            if (extra) extra(id, message);
        };
    }
    // Runs on the request thread inside the callback, after recording.
    void onEach(std::function<void(std::int32_t, MsgProtocol&)> extra)
    {
        std::lock_guard lock(_mutex);
        _extra = std::move(extra);
    }
    std::vector<std::pair<std::int32_t, std::wstring>> items() const
    {
        std::lock_guard lock(_mutex);
        return _items;
    }
    bool waitFor(std::int32_t id, const std::wstring& text, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return VL::Test::eventually(
            [&] {
                for (const auto& item : items())
                    if (item.first == id && item.second == text) return true;
                return false;
            },
            limit);
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::pair<std::int32_t, std::wstring>> _items;
    std::function<void(std::int32_t, MsgProtocol&)> _extra;
};

}  // namespace MsgMasterTest

class MsgMasterAccess {
public:
    // Starts the staged peer as ourselves under `key`, its script and report named `name`.
    static std::int64_t launchPeer(MsgMaster& master, const MsgMasterTest::PeerStage& stage, const std::wstring& key,
                                   const std::string& name)
    {
        MsgMaster::ClientLaunch launch;
        launch.key = key;
        launch.command = stage.command();
        launch.folder = stage.work();
        launch.uid = ::geteuid();
        launch.environment = {"PATH=/usr/bin:/bin", "VL_PEER_SCRIPT=" + stage.script(name).string(),
                              "VL_PEER_REPORT=" + stage.report(name).string()};
        launch.workingDirectory = stage.work().string();
        std::lock_guard clients(master._clientsLock);
        return master.launchClientLocked(launch);
    }

    // The instance of `key` (null when none); use it only while the test owns the timing.
    static ClientInstance* client(MsgMaster& master, const std::wstring& key)
    {
        std::lock_guard clients(master._clientsLock);
        const auto it = master._clients.find(key);
        return it == master._clients.end() ? nullptr : it->second.get();
    }
    static std::size_t clientCount(MsgMaster& master)
    {
        std::lock_guard clients(master._clientsLock);
        return master._clients.size();
    }

    static void setCounter(MsgMaster& master, std::uint32_t value) { master._tempFileCounter = value; }
    static std::uint32_t counter(MsgMaster& master) { return master._tempFileCounter; }
    static std::filesystem::path generateMsgPath(MsgMaster& master, const std::filesystem::path& folder)
    {
        return master.generateMsgPath(folder);
    }
    static void setTempFileHook(MsgMaster& master, std::function<void(VL::Platform::UniqueFd&)> hook)
    {
        master._tempFileHook = std::move(hook);
    }
    static VL::Platform::DeviceEvent& masterBell(MsgMaster& master) { return *master._masterBell; }
};
