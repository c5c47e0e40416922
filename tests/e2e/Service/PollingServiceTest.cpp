// The service program in polling mode, run from the console: a FIFO put in place of a running
// program's file stops neither the monitor nor the service.
#include "e2e/Service/KeelholdWorld.h"

#include <sys/stat.h>

#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/StoreLock.h"
#include "VlAgentCommon/Store/Stores.h"
#include "e2e/RoadWorld.h"

using namespace VL::Test::Service;
namespace Road = VL::Test::Road;

namespace {

// The policy as the server exchange would have written it: polling, one denied hash. Written
// through a store of this test's own, since the process-wide one may be bound to another root.
void writePollingPolicy(const std::filesystem::path& install, const std::wstring& deniedHash)
{
    VL::Store::StoreLock lock;
    VL::Store::MainStore store(&::Logger::instance(), &lock, (install / "vl_data" / "VlAgentMain.db").wstring());
    ASSERT_TRUE(store.initialize());
    {
        VL::Store::MainStoreWriter w(store);
        auto row = Road::systemUser(false);
        row.DisablePreemptiveKernelModeAccessPrevention = static_cast<std::int32_t>(Road::En::Bool3::True);
        Road::addUserPolicy(w, row,
                            {{L"deny-rule", Road::En::PolicyRuleType::DenyExecution, Road::En::ExtendedTrust::Undefined,
                              deniedHash}});
        ASSERT_TRUE(w.commit());
    }
    store.terminate();
}

}  // namespace

TEST_F(KeelholdWorld, APollingServiceGetsPastAFifoInAProgramsPlaceAndStopsOnSigterm)
{
    const auto dir = services->path() / "programs";
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(install / "vl_data");
    Road::uniqueProgram("/bin/sleep", dir / "allowed", "allowed");
    const std::wstring deniedHash = Road::uniqueProgram("/bin/sleep", dir / "denied", "denied");
    writePollingPolicy(install, deniedHash);

    // A program of the user's own runs; its file is then replaced by a FIFO.
    Road::Program allowed({(dir / "allowed").string(), "120"});
    ASSERT_EQ(allowed.execError(), 0);
    std::filesystem::remove(dir / "allowed");
    ASSERT_EQ(::mkfifo((dir / "allowed").c_str(), 0644), 0);

    const auto out = services->path() / "console.out";
    ProgramRun run(program, {"--mode", "CMD"}, out);
    ASSERT_TRUE(eventually([&] { return log().find("ProcessMonitor start.") != std::string::npos; }, 30s))
        << readFile(out);
    Road::Program denied({(dir / "denied").string(), "120"});
    EXPECT_EQ(denied.waitEnd(30s), 128 + SIGKILL) << "the monitor no longer ends denied programs";
    EXPECT_EQ(allowed.waitEnd(0ms), -1);

    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    const auto code = run.wait(30s);
    if (!code) {
        // Let a blocked open go, so that the service can end.
        const int writer = ::open((dir / "allowed").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        run.wait(30s);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(code, 0) << "the service did not stop in time";
    EXPECT_NE(log().find("***** AGENT'S CORE HAS BEEN SHUT DOWN *****"), std::string::npos);
}
