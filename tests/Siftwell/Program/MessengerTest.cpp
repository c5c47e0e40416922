// Siftwell with a message path, started by a real messenger master as the service starts its
// clients: the feedback message of a completed walk, the stop message during the walk and
// during the messenger's set-up, and a message path that names no block.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Keelhold/MsgMaster/ClientInstance.h"
#include "Keelhold/MsgMaster/MsgMaster.h"
#include "Keelhold/MsgMaster/TrayStart.h"
#include "Platform/Text/Utf.h"
#include "ScannerRun.h"

extern char** environ;

// The master's launch path without an account change, and the client's end (the master's
// monitor stays off, so the client stays in its map until the master goes).
class MsgMasterAccess {
public:
    // Starts `command` as our own client under `key`, with our environment; its pid or -1.
    static std::int64_t launch(MsgMaster& master, const std::wstring& key, const std::wstring& command,
                               const std::filesystem::path& pathFileFolder, const std::string& workingDirectory)
    {
        MsgMaster::ClientLaunch launch;
        launch.key = key;
        launch.command = command;
        launch.folder = pathFileFolder;
        launch.uid = ::geteuid();
        for (char** e = environ; *e != nullptr; ++e) launch.environment.emplace_back(*e);
        launch.workingDirectory = workingDirectory;
        std::lock_guard clients(master._clientsLock);
        return master.launchClientLocked(launch);
    }
    static std::optional<int> waitExit(MsgMaster& master, const std::wstring& key, int timeoutMs)
    {
        ClientInstance* client = nullptr;
        {
            std::lock_guard clients(master._clientsLock);
            const auto it = master._clients.find(key);
            if (it == master._clients.end() || !it->second->_process) return std::nullopt;
            client = it->second.get();
        }
        return client->_process->waitExit(timeoutMs);
    }
};

namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* kKey = L"HOST\\scanner";

class ScannerMessenger : public VL::Test::ScannerRun {
protected:
    void SetUp() override
    {
        ScannerRun::SetUp();
        MsgMaster::Timings timings;
        timings.startDelayMs = 50;
        timings.idleMs = 100;
        timings.shutdownAckMs = 2000;
        timings.exitWaitMs = 2000;
        master = std::make_unique<MsgMaster>(timings);
        master->setCallback([this](std::int32_t id, MsgProtocol& message) {
            std::lock_guard lock(_mutex);
            _received.emplace_back(id, message.text());
        });
        ASSERT_TRUE(master->start());
    }
    void TearDown() override
    {
        master.reset();
        ScannerRun::TearDown();
    }

    // Starts the scanner as the master's client; its pid.
    std::int64_t launch(const std::filesystem::path& scanRoot)
    {
        const std::wstring command =
            L"\"" + VL::Platform::Text::fromUtf8(VL_SIFTWELL) + L"\" --scanpath \"" + scanRoot.wstring() + L"\"";
        return MsgMasterAccess::launch(*master, kKey, command, root.path(), install.string());
    }
    std::optional<std::int32_t> clientExit()
    {
        const auto status = MsgMasterAccess::waitExit(*master, kKey, 60000);
        std::int32_t code = 0;
        if (!status || !VL::Platform::fromWaitStatus(*status, code)) return std::nullopt;
        return code;
    }
    // The scanner's text messages (the master prefixes the client's key).
    std::vector<std::wstring> feedback()
    {
        std::lock_guard lock(_mutex);
        std::vector<std::wstring> texts;
        const std::wstring prefix = std::wstring(kKey) + L"\t";
        for (const auto& [id, text] : _received)
            if ((id == 2004 || id == 2005) && text.rfind(prefix, 0) == 0) texts.push_back(text.substr(prefix.size()));
        return texts;
    }
    static MsgProtocol stopMessage()
    {
        MsgProtocol message;
        message.appendInt(2002);
        return message;
    }

    std::unique_ptr<MsgMaster> master;

private:
    std::mutex _mutex;
    std::vector<std::pair<std::int32_t, std::wstring>> _received;
};

}  // namespace

TEST_F(ScannerMessenger, CompletedWalkSendsOneFeedbackWithItsEndTime)
{
    const auto fixture = tree("fixture", 10);
    const std::int64_t before = std::time(nullptr);
    ASSERT_GT(launch(fixture), 0);
    EXPECT_EQ(clientExit(), 2004);
    const std::int64_t after = std::time(nullptr);

    const auto texts = feedback();
    ASSERT_EQ(texts.size(), 1u);
    ASSERT_EQ(texts[0].rfind(L"2004\t", 0), 0u) << VL::Platform::Text::toUtf8(texts[0]);
    const std::int64_t endTime = std::stoll(texts[0].substr(5));
    EXPECT_GE(endTime, before);
    EXPECT_LE(endTime, after);
    EXPECT_GT(inventoryCount(), 0u);
    EXPECT_NE(log().find("Constractor VlScan,  messenger support. path="), std::string::npos);
}

TEST_F(ScannerMessenger, StopMessageStopsTheWalkWithoutFeedback)
{
    struct Case {
        const char* name;
        int files;
        bool duringSetUp;   // sent at once: the scanner's messenger is still being set up
    };
    // With a stop that were lost, the small walk would complete and commit.
    const std::vector<Case> cases = {{"walking", 6000, false}, {"setup", 5, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fixture = tree(c.name, c.files);
        const std::size_t mark = log().size();
        ASSERT_GT(launch(fixture), 0);
        if (!c.duringSetUp) {
            ASSERT_TRUE(waitForLog("Scan is started and running.", mark));
        }
        EXPECT_TRUE(master->sendMessage(kKey, stopMessage()));
        EXPECT_EQ(clientExit(), 0);
        EXPECT_EQ(logCount("Received msgID = 2002", mark), 1u);
        EXPECT_EQ(logCount("Starting scanning thread", mark), c.duringSetUp ? 0u : 1u);
        EXPECT_TRUE(feedback().empty());
        EXPECT_EQ(inventoryCount(), 0u);
        master->removeClient(kKey);
    }
}

TEST_F(ScannerMessenger, MessagePathWithoutABlockExitsWithMinusOne)
{
    const auto fixture = tree("fixture", 5);
    const pid_t scanner = start({"--messagepath", (root.path() / "TmpVlMsg_none.tmp").string(), "--scanpath", fixture.string()});
    EXPECT_EQ(exitCode(scanner), -1);
    EXPECT_NE(log().find("Cannot establish communication channel to Keelhold. EXIT"), std::string::npos);
    EXPECT_EQ(log().find("Starting scanning thread"), std::string::npos);
}
