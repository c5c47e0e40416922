// Moving users to a new endpoint: the re-registration, the shared pause after a failure, the
// host product's registry value and utility.
#include "SchedulerFixture.h"

#include "VlAgentCommon/DBAdapter/TestDatabase.h"
#include "support/Eventually.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using namespace VL::Test;
using VL::Enums::ClientState;
using VL::Scheduler::Scheduler;
namespace fs = std::filesystem;

// Children of this process that ended and were not reaped.
int zombieChildren()
{
    int zombies = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only names made wholly of digits are process directories, so entries such as "self" or
        // "meminfo" are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and this open. The text is then empty, no ")" is
        // found and the entry is skipped.
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The second field is the program name in parentheses, which may itself hold spaces or
        // ")", so the last ")" is the one that ends it. From "12 (a b) Z 7" the rest is "Z 7":
        // state Z, parent 7.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && state == 'Z') ++zombies;
    }
    return zombies;
}

std::vector<std::string> linesOf(const fs::path& file)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class SchedulerMoveTest : public SchedulerFixture {
protected:
    // A stand-in for the host product's utility that writes its arguments to argv.txt.
    fs::path stageUtility()
    {
        const fs::path program = install / "vl_plugin" / "Quorvex.exe";
        // The script writes one argument per line, its own path first, to a temporary name and
        // then renames it. A test that sees argv.txt therefore finds it complete. The temporary
        // stream closes at the end of this statement, before anything can run the program.
        std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << (install / "argv.txt").string()
                               << ".tmp' && mv '" << (install / "argv.txt").string() << ".tmp' '"
                               << (install / "argv.txt").string() << "'\n";
        fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        return program;
    }
    std::wstring registryServerHost() const
    {
        return queryRegistryString(kAgentRegistryKey, L"ServerHost");
    }
};

TEST(SchedulerServerHost, IsSchemeAndAuthorityOfTheEndpoint)
{
    const struct {
        std::wstring endpoint, host;
    } cases[] = {
        {L"https://h/p", L"https://h"},
        {L"https://h:8443/p", L"https://h:8443"},
        {L"https://h:8443/vlserver/level-0/mime-api/", L"https://h:8443"},
        {L"https://h/a:b/c", L"https://h"},   // a ":" in the path is not a port
        {L"http://h:80", L"http://h:80"},
        {L"https://h?x=1", L"https://h"},
        {L"https:///p", L""},
        {L"h:8443/p", L""},
        {L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toNarrow(c.endpoint));
        EXPECT_EQ(c.host, Scheduler::serverHostOf(c.endpoint));
    }
}

TEST_F(SchedulerMoveTest, MovedSystemUserUpdatesTheHostProductAndStartsItsUtility)
{
    const fs::path program = stageUtility();
    setAgentValue(L"AddonGroup", L"group");
    auto system = user(9, 1000);
    // The numbered user becomes the system row by overwriting its identity. The endpoint of the
    // second listener, unlike the one the user is registered at, is what triggers the move.
    system.UserUUID = L"system";
    system.UserSID = kSystemSid;
    system.UserName = L"SYSTEM";
    system.UserDomain = L"NT AUTHORITY";
    system.LastInventoryScan = kStart - 100;
    system.PrimaryServerEndpointURI = toWide(server.secondApiBase());
    put(system);
    LogCapture log;
    auto& s = runTicks(3);

    EXPECT_EQ(1u, requestsOf("system", "PUT", "client").size());
    // Listener 1 is the second one, so the registration went to the new endpoint and not to the
    // old. Afterwards the row holds the full API base, the registry only the server's base URL.
    EXPECT_EQ(1, requestsOf("system", "PUT", "client").at(0).listener);
    EXPECT_EQ(toWide(server.secondApiBase()), stored(L"system")->ServerHost);
    EXPECT_EQ(toWide(server.secondBaseUrl()), registryServerHost());
    EXPECT_EQ(0, s.moveCountdown());
    EXPECT_EQ(1u, log.find(L"Giving new UI settings for user = NT AUTHORITY\\SYSTEM").size());
    // The utility is a process of its own and may still be running when the loop has returned.
    ASSERT_TRUE(eventually([&] { return fs::exists(install / "argv.txt"); }));
    EXPECT_EQ((std::vector<std::string>{program.string(), "-sync"}), linesOf(install / "argv.txt"));
    // An ended child stays a zombie until its parent waits for it, so this shows that the started
    // utility is reaped.
    EXPECT_TRUE(eventually([] { return zombieChildren() == 0; }));
}

TEST_F(SchedulerMoveTest, FailedMovePausesEveryUserFor120Ticks)
{
    put(systemRow());
    for (int n : {1, 2}) {
        auto row = user(n);
        row.PrimaryServerEndpointURI = toWide(server.secondApiBase());
        put(row);
        server.editScript("u-" + std::to_string(n), [](VL::TestServer::UserScript& s) { s.registrationStatus = 500; });
    }
    auto& s = runTicks(125);
    // Both are tried in the pass that fails (tick 1), then again only at tick 121.
    for (const char* user : {"u-1", "u-2"}) {
        SCOPED_TRACE(user);
        EXPECT_EQ(2u, requestsOf(user, "PUT", "client").size());
    }
    // The second failure, at tick 121, sets the countdown to 120 again; ticks 122 to 125 take four
    // off, which leaves 116.
    EXPECT_EQ(116, s.moveCountdown());
    EXPECT_EQ(toWide(server.apiBase()), stored(L"u-1")->ServerHost);
    EXPECT_TRUE(registryServerHost() == toWide(server.baseUrl()));
}

TEST_F(SchedulerMoveTest, UnusableEndpointIsNeverTaken)
{
    put(systemRow());
    setAgentValue(L"AddonGroup", L"group");
    // In order: a scheme other than http, no host, a space in the host, a local file, and a
    // control character in the host.
    const std::wstring endpoints[] = {L"ftp://127.0.0.1/x", L"http://", L"http://bad host/", L"file:///etc/passwd",
                                      L"http://h\n/"};
    int n = 0;
    for (const auto& endpoint : endpoints) {
        auto row = user(++n);
        row.PrimaryServerEndpointURI = endpoint;
        put(row);
    }
    LogCapture log;
    runTicks(2);
    for (int i = 1; i <= n; ++i) {
        SCOPED_TRACE(i);
        const std::string uuid = "u-" + std::to_string(i);
        EXPECT_TRUE(requestsOf(uuid, "PUT", "client").empty());
        EXPECT_EQ(toWide(server.apiBase()), stored(toWide(uuid))->ServerHost);
    }
    // Two ticks ran over five such users, yet there is one warning for each endpoint, not one for
    // each tick.
    EXPECT_EQ(static_cast<std::size_t>(n), log.find(L"is not usable; not moved.", L"WARN").size());
    EXPECT_EQ(toWide(server.baseUrl()), registryServerHost());
}

}  // namespace
