// An unprivileged user's images that cannot be hashed in time do not switch enforcement off:
// the installed service in driver mode, the stand-in driver holding every start of the
// machine, a policy from the demonstration server on 127.0.0.1 that denies one program of the
// test's own. A test account starts copies of a small program padded to 1 TiB (sparse), more of
// them at once than the evaluation pool has workers, while root starts the denied program again
// and again: every denied start is refused, every sparse start is answered by the service
// within its budget (never by the driver's deadline), and the service's CPU falls back once
// the answers are given: nothing goes on hashing them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Keelhold/ProcessProvider/VerdictBudget.h"
#include "support/ContentHash.h"
#include "support/KeelholdInstall.h"
#include "support/OtherListener.h"
#include "support/ProgramStart.h"
#include "support/TestAccount.h"
#include "vlserver/DemoPolicy.h"
#include "vlserver/DemoServer.h"
#include "vlserver/ScriptedServer.h"

namespace fs = std::filesystem;
namespace Svc = VL::Platform::Service;
namespace Reg = VL::Platform::Registry;
using namespace std::chrono_literals;
using VL::Test::eventually;
using VL::Test::contentHash;

namespace {

// Longer than the service's budget: a start the driver let pass would show as a wait this long.
constexpr int DriverDeadlineMs = 12000;
constexpr int SparseStarts = 6;  // more than the pool's four workers
constexpr off_t OneTiB = off_t(1) << 40;


// How one start went: the exec's errno (0: it ran) and how long the exec itself waited.
struct Exec {
    int error = -1;
    std::chrono::milliseconds waited{};
};

// Starts `program` as uid/gid and waits for the exec to be decided (the report pipe closes on
// a successful exec) and for the program to end (bounded).
Exec execAs(const fs::path& program, uid_t uid, gid_t gid)
{
    int report[2];
    Exec exec;
    if (::pipe2(report, O_CLOEXEC) != 0) return exec;
    const auto begin = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        int error = 0;
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            error = errno;
        } else {
            char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
            char* envp[] = {nullptr};
            ::execve(program.c_str(), argv, envp);
            error = errno;
        }
        [[maybe_unused]] const ssize_t n = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    const ssize_t n = ::read(report[0], &error, sizeof error);
    exec.waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    exec.error = n == static_cast<ssize_t>(sizeof error) ? error : 0;
    ::close(report[0]);
    for (int i = 0; i < 200 && ::waitpid(child, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    if (::waitpid(child, nullptr, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    return exec;
}

// CPU ticks (user and system) of a /proc stat file; -1 when it cannot be read.
long long cpuTicksOf(const fs::path& stat)
{
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) {
            stime = std::stoll(field);
            return utime + stime;
        }
    }
    return -1;
}

// CPU ticks of the whole process, and of its threads named `thread` ("vl-slowread": the
// image reads off the pool).
struct Ticks {
    long long process = -1;
    long long threads = 0;
};

Ticks cpuTicks(pid_t pid, const std::string& thread)
{
    const fs::path proc = "/proc/" + std::to_string(pid);
    Ticks ticks;
    ticks.process = cpuTicksOf(proc / "stat");
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == thread) ticks.threads += std::max(0LL, cpuTicksOf(task.path() / "stat"));
    }
    return ticks;
}

// Shares of one core over `span`: the whole service, and its slow-read threads.
struct Share {
    double process = -1;
    double threads = -1;
};

Share coreShare(pid_t pid, std::chrono::milliseconds span)
{
    const Ticks before = cpuTicks(pid, "vl-slowread");
    std::this_thread::sleep_for(span);
    const Ticks after = cpuTicks(pid, "vl-slowread");
    const double scale = static_cast<double>(::sysconf(_SC_CLK_TCK)) * (static_cast<double>(span.count()) / 1000.0);
    Share share;
    if (before.process >= 0 && after.process >= 0)
        share.process = static_cast<double>(after.process - before.process) / scale;
    share.threads = static_cast<double>(after.threads - before.threads) / scale;
    return share;
}

// How many descriptors of process `pid` name a file whose path starts with `prefix`.
int descriptorsOf(pid_t pid, const std::string& prefix)
{
    int count = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        const auto target = fs::read_symlink(fd.path(), linkError).string();
        if (!linkError && target.compare(0, prefix.size(), prefix) == 0) ++count;
    }
    return count;
}

}  // namespace

TEST(StartBudget, AUsersSparseImagesAreAnsweredInTimeAndDeniedProgramsStayDenied)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the service, the driver and the test account need root";
    VL::Test::KeelholdInstall world("200", VL::Test::KeelholdInstall::Hold::Machine, DriverDeadlineMs);
    if (!world.unavailable.empty()) GTEST_SKIP() << world.unavailable;
    ASSERT_TRUE(world.problem.empty()) << world.problem;
    std::string why;
    const auto account = VL::Test::TestAccount::create(why);
    if (!account) GTEST_SKIP() << "no test account: " << why;
    // Another agent's driver (this one does not run yet) holds the sparse starts, and this
    // service's reads of them, too: its own judgement of each adds to the wait measured here,
    // whatever this service does.
    if (const std::string other = VL::Test::otherListenerOf(account->home(), 0); !other.empty())
        GTEST_SKIP() << "another fanotify listener holds starts from " << account->home().string() << " (" << other
                     << "): its answers to the sparse images add to this service's";
    const fs::path root = world.services().path();

    fs::copy_file(VL_SIFTWELL_PROGRAM, world.install / "vl_bin" / "Siftwell.exe");
    // The program the server denies; the account may run it too.
    fs::create_directories(root / "elsewhere");
    const fs::path denied = root / "elsewhere" / "denied";
    fs::copy_file("/bin/true", denied);
    std::ofstream(denied, std::ios::app | std::ios::binary) << "\nstart budget: denied\n";
    fs::permissions(denied, fs::perms(0755));
    for (fs::path p = denied.parent_path(); p != p.root_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    VL::TestServer::DemoOptions options;
    options.policy = VL::TestServer::demoPolicy({contentHash(denied)}, options.serverUuid);
    VL::TestServer::DemoServer routes(options);
    VL::TestServer::ScriptedServer http;
    http.setHandler([&](const VL::TestServer::RecordedRequest& request) { return routes.handle(request); });

    const std::wstring agentKey = std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey;
    ASSERT_TRUE(Reg::writeValue(agentKey, L"ServerHost", Reg::Value::string(VL::Platform::Text::fromUtf8(http.baseUrl()))));
    ASSERT_TRUE(Reg::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kDiagnosticRegistryKey, L"ScanPath",
                                Reg::Value::string(world.watched.wstring())));
    std::string out;
    ASSERT_EQ(world.setup({"--mode", "SVC", "--c", world.program.string()}, &out), 0) << out;
    ASSERT_EQ(world.setup({"--mode", "SVC", "--s"}, &out), 0) << out;
    ASSERT_TRUE(world.waitForState(Svc::State::Running));
    ASSERT_TRUE(eventually([&] { return VL::Test::startAndWait({denied.string()}).execError == EPERM; }, 90s))
        << world.log();
    // The account's first start gives it its own row; its policy follows from the server.
    ASSERT_TRUE(eventually([&] { return execAs(denied, account->uid(), account->gid()).error == EPERM; }, 90s))
        << "the account's policy did not arrive";
    const pid_t service = VL::Test::KeelholdInstall::status().processId;
    ASSERT_GT(service, 0);

    // The account's sparse copies, in its own home.
    std::vector<fs::path> sparse;
    for (int i = 0; i < SparseStarts; ++i) {
        const fs::path file = account->home() / ("huge-" + std::to_string(i));
        fs::copy_file("/bin/true", file);
        ASSERT_EQ(::truncate(file.c_str(), OneTiB), 0) << std::strerror(errno);
        ASSERT_EQ(::chown(file.c_str(), account->uid(), account->gid()), 0);
        fs::permissions(file, fs::perms(0755));
        sparse.push_back(file);
    }
    const Share before = coreShare(service, 2s);

    // All sparse starts at once; the denied program again and again meanwhile.
    std::vector<Exec> sparseExecs(sparse.size());
    std::atomic<int> pending{static_cast<int>(sparse.size())};
    std::vector<std::thread> users;
    for (std::size_t i = 0; i < sparse.size(); ++i) {
        users.emplace_back([&, i] {
            sparseExecs[i] = execAs(sparse[i], account->uid(), account->gid());
            --pending;
        });
    }
    int deniedStarts = 0;
    std::vector<std::string> deniedRan;
    std::chrono::milliseconds slowestDenied{};
    Share during;
    std::thread sampler([&] { during = coreShare(service, 3s); });
    const auto stormEnds = std::chrono::steady_clock::now() + 30s;
    while (pending > 0 && std::chrono::steady_clock::now() < stormEnds) {
        for (const bool asRoot : {true, false}) {
            const Exec again = asRoot ? execAs(denied, 0, 0) : execAs(denied, account->uid(), account->gid());
            ++deniedStarts;
            if (again.error != EPERM)
                deniedRan.push_back(std::string(asRoot ? "root" : "user") + ": " + std::strerror(again.error) +
                                    " after " + std::to_string(again.waited.count()) + " ms");
            slowestDenied = std::max(slowestDenied, again.waited);
        }
    }
    for (auto& t : users) t.join();
    sampler.join();
    const Share after = coreShare(service, 3s);

    EXPECT_GT(deniedStarts, 0);
    EXPECT_TRUE(deniedRan.empty()) << deniedRan.size() << " of " << deniedStarts << " denied starts ran, first "
                                   << deniedRan.front();
    const auto budget = VL::ProcessProvider::VerdictBudget;
    std::chrono::milliseconds slowestSparse{};
    for (std::size_t i = 0; i < sparseExecs.size(); ++i) {
        SCOPED_TRACE(sparse[i].string());
        // No lockdown and no rule for the path: the default (allow) decides unknown content.
        EXPECT_EQ(sparseExecs[i].error, 0);
        // The budget counts from the driver's hold; a second more for a loaded machine's
        // scheduling, far below the driver's deadline.
        EXPECT_LT(sparseExecs[i].waited, budget + 1s);
        slowestSparse = std::max(slowestSparse, sparseExecs[i].waited);
    }
    // Other users' starts went on beside the sparse ones.
    EXPECT_LT(slowestDenied, 2s);
    // The sparse images were read off the pool, and once answered nothing reads them on: the
    // service holds none of them open. (The CPU shares below also count the machine's other
    // starts, which the machine-wide hold judges as well: figures, not a bound.)
    EXPECT_GT(during.threads, 0.5) << "the sparse images were not read off the pool";
    const std::string sparsePrefix = (account->home() / "huge-").string();
    EXPECT_TRUE(eventually([&] { return descriptorsOf(service, sparsePrefix) == 0; }, 3s))
        << descriptorsOf(service, sparsePrefix) << " sparse images still open in the service after their answers";
    std::cout << "[ figures  ] sparse starts " << sparse.size() << ", slowest answer " << slowestSparse.count()
              << " ms; denied starts " << deniedStarts << ", slowest " << slowestDenied.count()
              << " ms; service CPU (cores) before " << before.process << ", during " << during.process << ", after "
              << after.process << "; slow reads during " << during.threads << ", after " << after.threads << std::endl;
    EXPECT_NE(world.log().find("judged as unknown content"), std::string::npos);

    const auto record = Svc::Files::readStatus(VL::Test::KeelholdInstall::Name);
    if (record && record->supervisorPid > 0) ::kill(record->supervisorPid, SIGTERM);
    EXPECT_TRUE(world.waitForState(Svc::State::Stopped, 60s));
}
