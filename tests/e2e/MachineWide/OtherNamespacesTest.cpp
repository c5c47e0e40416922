// A user's own mount namespace (`unshare -Urm`, open to any user on Debian 12) with a tmpfs of
// their own, which no mark of the driver's own namespace covers: a denied program there, the
// loader given a denied program (also by a script's "#!" line), and a denied library as
// LD_PRELOAD or LD_AUDIT are refused, each before any of its code runs; the allowed ones run,
// and so does an ordinary program given the denied one as its argument. Run as an unprivileged test account
// against the machine-wide driver, with an evaluation that denies only the test's own files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>

#include "Keelhold/DriverAdapter/FixtureEvaluation.h"
#include "support/AccountProcess.h"
#include "support/FanotifyCheck.h"
#include "support/TempDir.h"

using namespace VL::Test;
using namespace std::chrono_literals;
using Verdict = FixtureEvaluation::Verdict;
namespace fs = std::filesystem;

namespace {

constexpr int DeadlineMs = 3000;

std::string unique(const char* what) { return std::string("vl-ns-") + what + "-" + std::to_string(::getpid()); }

std::string firstThere(std::initializer_list<const char*> paths) {
    for (const char* path : paths) {
        if (fs::exists(path)) return path;
    }
    return {};
}

// "name rc=N ms=M" lines of the script, by name.
std::map<std::string, std::pair<int, int>> results(const std::string& output) {
    std::map<std::string, std::pair<int, int>> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, rc, ms;
        if (!(words >> name >> rc >> ms) || rc.rfind("rc=", 0) != 0 || ms.rfind("ms=", 0) != 0) continue;
        found[name] = {std::stoi(rc.substr(3)), std::stoi(ms.substr(3))};
    }
    return found;
}

class OtherNamespacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = fanotifyUnavailable(fs::canonical(root.path()));
        if (!why.empty()) GTEST_SKIP() << "fanotify permission events are not available here (" << why << ")";
        std::string problem;
        account = TestAccount::create(problem);
        if (!account) GTEST_SKIP() << "no test account: " << problem;
        // Before the driver holds anything: whether this machine lets a user make namespaces.
        AccountProcess probe(*account, {"/usr/bin/unshare", "-Urm", "/bin/true"});
        if (!probe.wait(10s) || probe.exitCode != 0) {
            GTEST_SKIP() << "user namespaces are not available to an unprivileged user here: " << probe.output();
        }
        agent = std::make_unique<HoldingAgent>(std::vector<std::string>{"--deadline-ms", std::to_string(DeadlineMs)},
                                               ScriptedDriverProcess::Hold::Machine);
        ASSERT_TRUE(agent->running()) << agent->driver.readyLine().dump();
    }
    void TearDown() override {
        if (!agent) return;
        EXPECT_TRUE(agent->state()["expired"].empty()) << agent->state().dump();
        agent.reset();
    }

    PrivateRoot root;
    std::unique_ptr<TestAccount> account;
    std::unique_ptr<HoldingAgent> agent;
};

}  // namespace

TEST_F(OtherNamespacesTest, StartsFromAUsersOwnTmpfsAreRefusedBeforeTheyRun) {
    const std::string loader = firstThere({"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1"});
    const std::string library = firstThere({"/lib/x86_64-linux-gnu/libm.so.6", "/lib/aarch64-linux-gnu/libm.so.6"});
    if (loader.empty() || library.empty()) GTEST_SKIP() << "no dynamic loader or libm where this test looks";
    const std::string denied = unique("denied"), allowed = unique("allowed");
    agent->evaluation.mark(denied, Verdict::Deny);
    agent->evaluation.mark(allowed, Verdict::Allow);
    const auto before = agent->state()["hold"]["namespaces"];

    // Each start's time from the shell's fork to its end, and how it ended (126: the exec failed
    // with EPERM; 137: killed after it began).
    const std::string script = R"sh(
        mkdir -p "$HOME/ns" && mount -t tmpfs vl-ns "$HOME/ns" || exit 90
        # Marked as the evaluation knows them; a denied file could not even be read to copy it.
        mark() { { cat "$1"; printf '\n%s\n' "$3"; } > "$HOME/ns/$2" && chmod 755 "$HOME/ns/$2"; }
        mark /bin/true denied "$DENIED" && mark /bin/true allowed "$ALLOWED" || exit 91
        mark "$LIBRARY" denied.so "$DENIED" && mark "$LIBRARY" allowed.so "$ALLOWED" || exit 91
        # A script whose "#!" line hands the loader the denied program.
        printf '#!%s %s\n' "$LOADER" "$HOME/ns/denied" > "$HOME/ns/through-script" && chmod 755 "$HOME/ns/through-script" || exit 92
        run() { name=$1; shift; s=$(date +%s%N); "$@" >/dev/null 2>&1; rc=$?; e=$(date +%s%N); echo "$name rc=$rc ms=$(( (e - s) / 1000000 ))"; }
        echo "namespace $(stat -L -c %i /proc/self/ns/mnt)"
        run program "$HOME/ns/denied"
        run loader "$LOADER" "$HOME/ns/denied"
        run loaderOptions "$LOADER" --inhibit-cache --argv0 x "$HOME/ns/denied"
        run preload env LD_PRELOAD="$HOME/ns/denied.so" /bin/true
        run preloadSearched env LD_LIBRARY_PATH="$HOME/ns" LD_PRELOAD="other.so denied.so" /bin/true
        run audit env LD_AUDIT="$HOME/ns/denied.so" /bin/true
        run loaderScript "$HOME/ns/through-script"
        run deniedAsAnArgument /bin/true "$HOME/ns/denied"
        run allowedProgram "$HOME/ns/allowed"
        run allowedThroughLoader "$LOADER" "$HOME/ns/allowed"
        run allowedPreload env LD_PRELOAD="$HOME/ns/allowed.so" /bin/true
    )sh";
    AccountProcess user(*account, {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c", script},
                        {"LOADER=" + loader, "LIBRARY=" + library, "DENIED=" + denied, "ALLOWED=" + allowed});
    ASSERT_TRUE(user.wait(60s)) << user.output();
    ASSERT_EQ(user.exitCode, 0) << user.output();
    const auto ran = results(user.output());
    struct Case {
        const char* name;
        int rc;
    };
    // The loader runs and cannot open its denied program (127); a denied preload or audit
    // library is not loaded, and the loader goes on without it. An ordinary program given the
    // denied one as its argument runs: the kernel maps the loader for it, the argument is no
    // program of the loader's.
    for (const Case& c : {Case{"program", 126}, Case{"loader", 127}, Case{"loaderOptions", 127}, Case{"preload", 0},
                          Case{"preloadSearched", 0}, Case{"audit", 0}, Case{"loaderScript", 127},
                          Case{"allowedProgram", 0}, Case{"allowedThroughLoader", 0}, Case{"allowedPreload", 0},
                          Case{"deniedAsAnArgument", 0}}) {
        SCOPED_TRACE(c.name);
        const auto it = ran.find(c.name);
        ASSERT_NE(it, ran.end()) << user.output();
        EXPECT_EQ(it->second.first, c.rc) << user.output();
        std::printf("[ start    ] %-22s rc=%d, %d ms from the shell's fork to its end\n", c.name, it->second.first,
                    it->second.second);
    }
    // The program, the loader's program (three times) and the three libraries: each judged and
    // blocked before it ran, all but the program as modules when the loader opened them (another
    // driver on the machine may open them too, which this one holds as that driver's modules).
    const auto requests = agent->evaluation.judgedOf(denied);
    std::size_t own = 0, modules = 0;
    for (const auto& request : requests) {
        EXPECT_TRUE(request.blocked);
        (request.newProcess ? own : modules) += 1;
    }
    EXPECT_EQ(own, 1u);
    EXPECT_GE(modules, 6u);

    const auto after = agent->state()["hold"]["namespaces"];
    EXPECT_GT(after["met"].get<int>(), before["met"].get<int>()) << after.dump();
    EXPECT_GT(after["marked"].get<int>(), before["marked"].get<int>()) << after.dump();
    // With its processes gone, the namespace is forgotten.
    EXPECT_TRUE(eventually([&] {
        return agent->state()["hold"]["namespaces"]["forgotten"].get<int>() > before["forgotten"].get<int>();
    })) << agent->state()["hold"]["namespaces"].dump();
}
