// "-sd": the stop request through the command pipe and the wait for the service's process,
// against a pipe server of the test's own and against the real service program.
#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <thread>

#include "Keelhold/CommandPipe/CommandPipeClient.h"
#include "Keelhold/CommandPipe/PipeMessages.h"
#include "Pakrun/PakrunRun.h"
#include "Pakrun/PipeServerPeer.h"
#include "Pakrun/ServiceStop.h"
#include "VlAgentCommon/CommandPipe/StopText.h"
#include "e2e/Service/KeelholdWorld.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using namespace VL::Test::Service;
using VL::Test::Pakrun::PipeServerPeer;
using VL::Test::Pakrun::runPakrun;
using VL::Test::Pakrun::statusOf;

namespace {

// The service's process is looked for among all processes; only in the namespace of its own
// that main sets up does this program see none but its own.
std::string whyNotAlone()
{
    // An empty answer means the test may run; any other text is the reason handed to GTEST_SKIP.
    return std::getenv("VL_TEST_OWN_NAMESPACES") ? "" : "needs a process-id namespace of its own (root)";
}

// One check interval of the program: a result sooner than this came without waiting.
constexpr auto kAtOnce = 1900ms;

// A process whose image is named as the service's: a copy of sleep.
class ServiceLookalike {
public:
    explicit ServiceLookalike(const VL::Test::TempDir& dir)
        : _image(dir.path() / "Keelhold.exe"), _copied(std::filesystem::copy_file("/bin/sleep", _image)),
          _run(_image, {"60"}, dir.path() / "sleep.out")
    {
    }
    pid_t pid() const { return _run.pid(); }
    bool copied() const { return _copied; }

private:
    // Members are initialised in the order declared here: the path first, then the copy made at
    // it, then the run that starts that copy. In another order the run would look for a file that
    // is not there yet.
    std::filesystem::path _image;
    bool _copied;
    VL::Test::Service::ProgramRun _run;
};

}  // namespace

TEST(PakrunStop, TheReplyDecides)
{
    const std::string why = whyNotAlone();
    if (!why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* what;
        std::optional<PipeServerPeer::Behaviour> server;  // nullopt: no service at all
        std::wstring reply;
        int code;
    };
    // With no pipe and no process there is nothing to stop, so the code is 0. Once a server takes
    // the request, only a reply that reads as 1 is a success: L"1" and L"0x1" give 0, while L"0",
    // L"2" and an end without a reply give 1603.
    const Case cases[] = {
        {"no service and no process", std::nullopt, L"", 0},
        {"refused", PipeServerPeer::Behaviour::Reply, L"0", 1603},
        {"taken, no process", PipeServerPeer::Behaviour::Reply, L"1", 0},
        {"taken, in hexadecimal", PipeServerPeer::Behaviour::Reply, L"0x1", 0},
        {"the pipe's own shutdown answer", PipeServerPeer::Behaviour::Reply, L"2", 1603},
        {"closed without a reply", PipeServerPeer::Behaviour::Close, L"", 1603},
    };
    for (const Case& c : cases) {
        VL::Test::PrivateRoot root;
        // A stop text unlike any built-in one: finding it in the server's request below shows that
        // the program reads the text from the registry.
        ASSERT_TRUE(VL::Platform::Registry::writeValue(VL::CommandPipe::kCommandPipeRegistryKey,
                                                       VL::CommandPipe::kStopTextValueName,
                                                       VL::Platform::Registry::Value::string(L"mine:stop")));
        std::optional<PipeServerPeer> server;
        if (c.server) {
            server.emplace(*c.server, c.reply);
            ASSERT_TRUE(server->listening()) << c.what;
        }
        // An exit status keeps eight bits on Linux, too few for 1603, so the expected code goes
        // through statusOf before it is compared.
        const auto result = runPakrun({"-sd"});
        EXPECT_EQ(result.code, statusOf(c.code)) << c.what << "\n" << result.errors;
        EXPECT_LT(result.took, kAtOnce) << c.what;
        if (server) {
            const auto requests = server->requests();
            // One request and no more: a refusal or a dropped connection must not make the program
            // ask again.
            ASSERT_EQ(requests.size(), 1u) << c.what;
            EXPECT_EQ(requests[0], VL::CommandPipe::requestBytes(L"mine:stop")) << c.what;
        }
    }
}

TEST(PakrunStop, AServiceThatNeverAnswersCannotHangTheInstaller)
{
    const std::string why = whyNotAlone();
    if (!why.empty()) GTEST_SKIP() << why;
    VL::Test::PrivateRoot root;
    PipeServerPeer server(PipeServerPeer::Behaviour::Silent);
    ASSERT_TRUE(server.listening());
    VL::Pakrun::StopTiming timing;
    // Just the wait for the reply is shortened. The five seconds allowed below leave room for a
    // slow machine, yet still catch a wait without end.
    timing.reply = 300ms;
    std::ostringstream errors;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VL::Pakrun::stopAgentService(timing, errors), 1603);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_NE(errors.str().find("(3)"), std::string::npos) << errors.str();
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(PakrunStop, WaitsForTheServiceProcessToEnd)
{
    const std::string why = whyNotAlone();
    if (!why.empty()) GTEST_SKIP() << why;
    VL::Test::PrivateRoot root;
    VL::Test::TempDir dir;
    VL::Pakrun::StopTiming timing;
    // With 20 ms between checks, the 5 checks of the first stop last about 100 ms, far less than
    // the 60 s the lookalike sleeps, so that stop must give up with 1699.
    timing.checkInterval = 20ms;
    std::ostringstream errors;
    {
        ServiceLookalike lookalike(dir);
        ASSERT_TRUE(lookalike.copied());
        // Polled, because a process just started may not show its new image name at once.
        ASSERT_TRUE(VL::Test::eventually([] { return VL::Pakrun::isProcessRunning("Keelhold.exe"); }));
        EXPECT_FALSE(VL::Pakrun::isProcessRunning("keelhold.exe")) << "names are compared case-sensitively";
        EXPECT_FALSE(VL::Pakrun::isProcessRunning("Keelhold")) << "the whole name";

        // No pipe, but the process is there and stays.
        timing.checks = 5;
        EXPECT_EQ(VL::Pakrun::stopAgentService(timing, errors), 1699);

        // It ends while the checks go on: done as soon as it is gone.
        timing.checks = 119;
        // 119 checks of 20 ms allow about 2.4 s, and the kill comes after 0.3 s, so the stop has
        // to notice it part of the way through. The pid is copied into the thread, which therefore
        // does not touch the lookalike.
        std::thread killer([pid = lookalike.pid()] {
            std::this_thread::sleep_for(300ms);
            ::kill(pid, SIGKILL);
        });
        EXPECT_EQ(VL::Pakrun::stopAgentService(timing, errors), 0);
        // A thread still joinable when it is destroyed ends the whole program, so it is joined
        // before the block closes.
        killer.join();
    }
    std::filesystem::remove(dir.path() / "Keelhold.exe");
}

// Adds nothing to its base; it gives these tests a suite name of their own.
class PakrunWithTheService : public VL::Test::Service::KeelholdWorld {};

TEST_F(PakrunWithTheService, StopsTheRunningServiceAndWaitsForItsProcess)
{
    const std::string why = whyNotAlone();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string out;
    ASSERT_EQ(setup({"--mode", "SVC", "--c", program.string()}, &out), 0) << out;
    ASSERT_EQ(setup({"--mode", "SVC", "--s"}, &out), 0) << out;
    ASSERT_TRUE(waitForState(Svc::State::Running));
    // The Running state alone does not show that the pipe answers yet. A stop sent too early would
    // test the case without a pipe, so a ping has to succeed first.
    ASSERT_TRUE(eventually([] { return VL::CommandPipe::sendRequest(L"corvane:ping") == 1; }, 30s));
    ASSERT_TRUE(VL::Pakrun::isProcessRunning("Keelhold.exe"));

    // Written with a capital here and as "-sd" above: the case of the switch does not matter.
    const auto result = VL::Test::Pakrun::runPakrun({"-Sd"});
    EXPECT_EQ(result.code, 0) << result.errors;
    // Checked once and without polling, since waiting for the process is the program's own task.
    EXPECT_FALSE(VL::Pakrun::isProcessRunning("Keelhold.exe")) << "the program ended before the service's process";
    EXPECT_EQ(status().currentState, Svc::State::Stopped);
    EXPECT_NE(log().find("Keelhold has been stopped by external command."), std::string::npos);
    EXPECT_EQ(setup({"--mode", "SVC", "--d"}), 0);
}
