// Starts and modules held below a watched folder (its whole subtree, through a bind mount of
// its own), answered by the driver adapter: programs in subfolders, the dynamic loader running
// a program, preloaded shared objects, and the cache of allowed modules.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Keelhold/DriverAdapter/FixtureEvaluation.h"
#include "Platform/Environment/MountTable.h"
#include "support/FanotifyCheck.h"
#include "support/ProgramStart.h"
#include "support/TempDir.h"

using namespace VL::Test;
using Verdict = FixtureEvaluation::Verdict;
namespace fs = std::filesystem;

namespace {

// The system's dynamic loader, empty when none of the usual ones is here.
std::string loader() {
    for (const char* path : {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1", "/lib/ld-linux.so.2"}) {
        if (fs::exists(path)) return path;
    }
    return {};
}

// A shared object every system has, harmless to preload.
std::string someLibrary() {
    for (const char* path : {"/lib/x86_64-linux-gnu/libm.so.6", "/lib/aarch64-linux-gnu/libm.so.6", "/lib64/libm.so.6"}) {
        if (fs::exists(path)) return path;
    }
    return {};
}

std::size_t mountsAt(const fs::path& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    std::size_t count = 0;
    for (const auto& mount : VL::Platform::MountTable::parse(text.str())) count += mount.mountPoint == folder.string();
    return count;
}

std::string unique(const char* what) { return std::string("vl-") + what + "-" + std::to_string(::getpid()); }

class ModuleHoldTest : public ::testing::Test {
protected:
    void SetUp() override {
        watched = fs::canonical(root.path()) / "watched";
        fs::create_directories(watched / "sub" / "deep");
        const std::string why = fanotifyUnavailable(watched);
        if (!why.empty()) GTEST_SKIP() << "fanotify permission events are not available here (" << why << ")";
        agent = std::make_unique<HoldingAgent>(std::vector<std::string>{"--watch", watched.string(), "--deadline-ms", "5000"},
                                               ScriptedDriverProcess::Hold::AsArguments);
        ASSERT_TRUE(agent->running()) << agent->driver.readyLine().dump();
    }
    void TearDown() override { agent.reset(); }

    PrivateRoot root;
    fs::path watched;
    std::unique_ptr<HoldingAgent> agent;
};

}  // namespace

TEST_F(ModuleHoldTest, ADeniedProgramAnywhereBelowTheFolderIsBlockedAndAnAllowedOneRuns) {
    const std::string denied = unique("denied"), allowed = unique("allowed");
    agent->evaluation.mark(denied, Verdict::Deny);
    agent->evaluation.mark(allowed, Verdict::Allow);
    const auto deep = watched / "sub" / "deep" / "program";
    const auto near = watched / "sub" / "program";
    ASSERT_TRUE(FixtureEvaluation::markedCopy("/bin/true", deep, denied));
    ASSERT_TRUE(FixtureEvaluation::markedCopy("/bin/true", near, allowed));

    const auto refused = startAndWait({deep.string()});
    EXPECT_EQ(refused.execError, EPERM) << refused.output;
    const auto ran = startAndWait({near.string()});
    EXPECT_EQ(ran.execError, 0);
    EXPECT_EQ(ran.exitCode, 0);
    ASSERT_EQ(agent->evaluation.judgedOf(denied).size(), 1u);
    EXPECT_TRUE(agent->evaluation.judgedOf(denied)[0].newProcess) << "a program start: the process's own image";
    EXPECT_EQ(agent->evaluation.judgedOf(allowed).size(), 1u);
    EXPECT_TRUE(agent->state()["expired"].empty()) << "every start had its verdict";
}

TEST_F(ModuleHoldTest, TheLoaderAndPreloadedModulesAreHeldLikePrograms) {
    const std::string ld = loader(), library = someLibrary();
    if (ld.empty() || library.empty()) GTEST_SKIP() << "no dynamic loader or libm where this test looks";
    const std::string denied = unique("denied"), allowed = unique("allowed");
    agent->evaluation.mark(denied, Verdict::Deny);
    agent->evaluation.mark(allowed, Verdict::Allow);
    const auto deniedProgram = watched / "sub" / "denied";
    const auto allowedProgram = watched / "sub" / "allowed";
    const auto deniedModule = watched / "denied.so";
    const auto allowedModule = watched / "allowed.so";
    ASSERT_TRUE(FixtureEvaluation::markedCopy("/bin/true", deniedProgram, denied));
    ASSERT_TRUE(FixtureEvaluation::markedCopy("/bin/true", allowedProgram, allowed));
    ASSERT_TRUE(FixtureEvaluation::markedCopy(library, deniedModule, denied));
    ASSERT_TRUE(FixtureEvaluation::markedCopy(library, allowedModule, allowed));

    // The loader's own start is not below the folder; the program it maps is.
    const auto throughLoader = startAndWait({ld, deniedProgram.string()});
    EXPECT_EQ(throughLoader.execError, 0);
    EXPECT_NE(throughLoader.exitCode, 0);
    EXPECT_NE(throughLoader.output.find("Operation not permitted"), std::string::npos) << throughLoader.output;
    const auto allowedThroughLoader = startAndWait({ld, allowedProgram.string()});
    EXPECT_EQ(allowedThroughLoader.exitCode, 0) << allowedThroughLoader.output;

    // A denied preload does not load: the loader says so and the program runs without it.
    const auto preloaded = startAndWait({"/bin/true"}, {"LD_PRELOAD=" + deniedModule.string()});
    EXPECT_EQ(preloaded.exitCode, 0);
    EXPECT_NE(preloaded.output.find("cannot be preloaded"), std::string::npos) << preloaded.output;
    const auto allowedPreload = startAndWait({"/bin/true"}, {"LD_PRELOAD=" + allowedModule.string()});
    EXPECT_EQ(allowedPreload.exitCode, 0);
    EXPECT_EQ(allowedPreload.output, "");

    const auto deniedRequests = agent->evaluation.judgedOf(denied);
    ASSERT_EQ(deniedRequests.size(), 2u);
    for (const auto& request : deniedRequests) {
        EXPECT_TRUE(request.blocked);
        EXPECT_FALSE(request.newProcess) << "a module is never the process's own image";
    }
    EXPECT_EQ(agent->evaluation.judgedOf(allowed).size(), 2u);
}

TEST_F(ModuleHoldTest, AnAllowedModuleIsAskedForOnceUntilItChangesOrTheVerdictsAreForgotten) {
    const std::string library = someLibrary();
    if (library.empty()) GTEST_SKIP() << "no libm where this test looks";
    const std::string allowed = unique("cached"), open = unique("writable"), text = unique("text");
    agent->evaluation.mark(allowed, Verdict::Allow);
    agent->evaluation.mark(open, Verdict::Allow);
    agent->evaluation.mark(text, Verdict::Deny);
    const auto module = watched / "cached.so";
    const auto writable = watched / "writable.so";
    const auto notes = watched / "notes.txt";
    ASSERT_TRUE(FixtureEvaluation::markedCopy(library, module, allowed));
    ASSERT_TRUE(FixtureEvaluation::markedCopy(library, writable, open));
    fs::permissions(writable, fs::perms::all);
    std::ofstream(notes) << "plain text " << text << "\n";

    const auto read = [](const fs::path& file) {
        const auto r = startAndWait({"/bin/cat", file.string()});
        EXPECT_EQ(r.exitCode, 0) << file;
    };
    const auto asked = [&](const std::string& marker) { return agent->evaluation.judgedOf(marker).size(); };
    read(module);
    read(module);
    EXPECT_EQ(asked(allowed), 1u) << "the second open is answered by the kernel";
    // A file its user could change through a writable mapping is asked for every time.
    read(writable);
    read(writable);
    EXPECT_EQ(asked(open), 2u);
    // A file that is no loadable ELF file is never asked for, not even when denied.
    read(notes);
    EXPECT_EQ(asked(text), 0u);

    // Modified: asked again, then cached again.
    std::ofstream(module, std::ios::app) << "more";
    read(module);
    read(module);
    EXPECT_EQ(asked(allowed), 2u);
    // The service's verdicts changed: everything is asked anew.
    EXPECT_TRUE(agent->adapter.forgetVerdicts());
    read(module);
    EXPECT_EQ(asked(allowed), 3u);
    // One when the adapter began (an earlier run's allows are not kept), one asked for here.
    EXPECT_EQ(agent->state()["verdictsForgotten"].get<int>(), 2);
}

// A new policy may arrive while a module is judged on the old one: the forget it causes comes
// before the reply, and the allow is then this opener's alone, not cached for later opens.
TEST_F(ModuleHoldTest, AnAllowDecidedBeforeTheVerdictsAreForgottenIsNotCachedAfterwards) {
    const std::string library = someLibrary();
    if (library.empty()) GTEST_SKIP() << "no libm where this test looks";
    const std::string marker = unique("forgotten");
    agent->evaluation.mark(marker, Verdict::AllowBeforeForget);
    agent->evaluation.beforeReply([this] { agent->adapter.forgetVerdicts(); });
    const auto module = watched / "forgotten.so";
    ASSERT_TRUE(FixtureEvaluation::markedCopy(library, module, marker));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(startAndWait({"/bin/cat", module.string()}).exitCode, 0);
    EXPECT_EQ(agent->evaluation.judgedOf(marker).size(), 2u) << "an allow of the forgotten policy was cached";
    EXPECT_EQ(agent->state()["verdictsForgotten"].get<int>(), 3);
}

TEST_F(ModuleHoldTest, TheBindMountEndsWithTheDriverAndOneLeftByAKilledDriverIsUndone) {
    EXPECT_EQ(mountsAt(watched), 1u);
    agent.reset();
    EXPECT_EQ(mountsAt(watched), 0u);

    // A driver killed before it could undo its bind mount leaves it behind...
    auto killed = std::make_unique<ScriptedDriverProcess>(std::vector<std::string>{"--watch", watched.string()});
    ASSERT_TRUE(killed->ready());
    ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
    ::waitpid(killed->pid(), nullptr, 0);
    EXPECT_EQ(mountsAt(watched), 1u);
    // ...which the next run on the folder undoes before it makes its own.
    auto next = std::make_unique<ScriptedDriverProcess>(std::vector<std::string>{"--watch", watched.string()});
    ASSERT_TRUE(next->ready());
    EXPECT_EQ(mountsAt(watched), 1u);
    next.reset();
    killed.reset();
    EXPECT_EQ(mountsAt(watched), 0u);
}
