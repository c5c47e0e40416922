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
#include "support/TrayPeer.h"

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

using VL::Test::PeerStage;
using VL::Test::events;
using VL::Test::reportLines;
using VL::Test::waitEvents;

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
