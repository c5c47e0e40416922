// The hostile table: what an unprivileged local account can do to the agent, one row per attack,
// against the installed service in driver mode and the stand-in driver holding every start of
// the machine (HostileWorld.h). Each row runs its attack as the test account (real namespaces
// with `unshare -Urm`, the tests' own FUSE daemon, real processes) and says what must hold:
// refused before it runs, or judged without the fact the user controls; never run unjudged
// (refused code prints "VL-RAN" when it runs anyway). While it runs, another user's and root's
// starts are probed: the longest wait of each is printed and bounded, and none may be refused.
// Afterwards the driver (the same process, unless the row ends it) and the service still run,
// in driver mode: root's denied fixture is refused at its exec. Rows for what the README lists
// as not held show the documented outcome.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/Hostile/HostileWorld.h"
#include "e2e/Hostile/SysctlSetting.h"
#include "support/AccountProcess.h"
#include "support/FuseMount.h"
#include "support/ProgramRun.h"

using namespace VL::Test;
using namespace VL::Test::Hostile;
using Hold = FuseMount::Hold;

namespace {

// The whole table, run by one process (ctest runs each row in a process of its own).
constexpr auto TableBound = 30min;
constexpr auto RowBound = 3min;

struct Row {
    const char* name;
    const char* holds;  // the outcome that must hold
    std::function<void(World&)> attack;
    const char* skip = nullptr;   // why the row cannot be made reliable here
    bool endsDriver = false;      // the row ends the driver itself: a new one must serve
    // Readies the machine before others' starts are probed (what no attacker could do).
    std::function<void(World&)> before = nullptr;
    // How long another user's and root's starts may wait meanwhile.
    std::chrono::milliseconds othersBound = OthersWaitBound;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::size_t times(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string loader() {
    for (const char* path : {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1"}) {
        if (fs::exists(path)) return path;
    }
    return {};
}

// What every attack script has: `own SOURCE TARGET` makes a copy with bytes of its own (content
// that no rule names), `ownlib TARGET` such a copy of the payload library. Each is written
// through one descriptor of a new file: an open of an existing program or library (for writing
// too) counts as a load, which the attacker's policy refuses.
const std::string Prelude = R"sh(
own() { { cat "$1"; printf '\nhostile %s %s\n' "$2" "$$"; } > "$2" && chmod 755 "$2"; }
ownlib() { t="$1.part"; { tail -c +10 "$PAYLOAD"; printf '\nhostile %s %s\n' "$1" "$$"; } > "$t" && chmod 755 "$t" && mv "$t" "$1"; }
)sh";

// Runs `script` as the attacker (in a user and mount namespace of its own when `unshare`), at
// most `limit`; the output (every line of it, the exit codes the script printed).
std::string runAs(const World& world, const TestAccount& account, const std::string& script, bool unshare,
                  std::vector<std::string> env = {}, std::chrono::milliseconds limit = 90s) {
    env.insert(env.end(), {"ATTACK=" + world.attack.string(), "PAYLOAD=" + world.payloadData.string(),
                           "ALLOWED=" + world.allowed.string(), "ALLOWED_LARGE=" + world.allowedLarge.string(), "SHARED=" + world.shared.string(),
                           "LOADER=" + loader(), "OTHER_DENIED=" + world.otherDeniedData.string()});
    std::vector<std::string> argv = {"/bin/sh", "-c", Prelude + script};
    if (unshare) argv.insert(argv.begin(), {"/usr/bin/unshare", "-Urm"});
    AccountProcess run(account, argv, env);
    const bool ended = run.wait(limit);
    EXPECT_TRUE(ended) << "the attack did not end within " << limit.count() << " ms:\n" << run.output();
    std::printf("[ attack   ] %s\n", run.output().substr(0, 2000).c_str());
    return run.output();
}

void expectNothingRan(const std::string& output) {
    EXPECT_EQ(output.find(Ran), std::string::npos) << "refused code ran:\n" << output;
}

// The attacker's FUSE mount without allow_other: only the attacker may look into it. Held
// getattrs hold whoever looks into it first (its permission checks ask for them).
std::unique_ptr<FuseMount> mountFuse(const World& world, std::vector<FuseMount::File> files, Hold hold,
                                     const TestAccount* owner = nullptr) {
    FuseMount::Options options;
    options.files = std::move(files);
    options.owner = owner ? owner : world.attacker.get();
    options.allowOther = false;
    options.defaultPermissions = hold == Hold::Getattrs;
    options.hold = hold;
    std::string why;
    auto fuse = FuseMount::mount(options, why);
    EXPECT_NE(fuse, nullptr) << why;
    return fuse;
}

FuseMount::File fuseFile(const std::string& name, std::string content, mode_t mode = 0755) {
    FuseMount::File file;
    file.name = name;
    file.content = std::move(content);
    file.mode = mode;
    return file;
}

std::string withTag(std::string bytes, const std::string& tag) {
    return bytes + "\nhostile " + tag + " " + std::to_string(::getpid()) + "\n";
}

// --- the rows ----------------------------------------------------------------------------------

void endTheDriverThroughItsMarkChild(World& world) {
    // The user signals every process of its own whose parent is the driver, while the driver
    // marks the user's new FUSE mount as the user (the getattr of its permission check held by the
    // daemon).
    AccountProcess signaller(*world.attacker,
                             {world.attack.string(), "signal-children", std::to_string(World::driverPid()), "12"});
    std::this_thread::sleep_for(300ms);
    auto fuse = mountFuse(world, {fuseFile("prog", withTag(bytesOf("/bin/echo"), "mark child"))}, Hold::Getattrs);
    // The daemon answers while the signals are pending (within the mark's patience): the
    // child's wait ends and its handlers run.
    std::this_thread::sleep_for(2s);
    if (fuse) fuse->release();
    EXPECT_TRUE(signaller.wait(30s));
    std::printf("[ attack   ] %s", signaller.output().c_str());
}

void stallTheStrings(World& world, const char* which) {
    std::string page;
    for (int i = 0; i < 16; ++i) page += "VLPAD=" + std::string(4089, 'p') + '\0';
    // The user whose policy allows what it does not deny, and denies this program by its hash:
    // only the driver's deadline would let it run.
    auto fuse = mountFuse(world, {fuseFile("page", page, 0644)}, Hold::Reads, world.other.get());
    if (!fuse) return;
    // More starts than the service has workers, each with a string on the stalled page.
    const std::string script = std::string(R"sh(
        for i in 1 2 3 4 5 6; do
            ( "$ATTACK" strings-on "$FUSE/page" )sh") + which + R"sh( "$DENIED" VL-RAN; echo "rc=$?" ) &
        done
        wait
    )sh";
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(DeadlineMs * 3));
        fuse->release();
    });
    const std::string out = runAs(world, *world.other, script, false,
                                  {"FUSE=" + fuse->folder().string(), "DENIED=" + world.otherDenied.string()});
    release.join();
    expectNothingRan(out);
    EXPECT_EQ(times(out, "rc=126"), 6u) << out;
}

void overlayOverTheUsersFuse(World& world) {
    // root's reads of the file stall; the kernel's own read, for the user, waits as well until
    // the daemon lets go.
    auto fuse = mountFuse(world, {fuseFile("prog", withTag(bytesOf("/bin/echo"), "overlay"))}, Hold::Reads);
    if (!fuse) return;
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(DeadlineMs * 2));
        fuse->release();
    });
    const std::string out = runAs(world, *world.attacker, R"sh(
        mkdir -p "$HOME/o/u" "$HOME/o/w" "$HOME/o/m" &&
        mount -t overlay vl-overlay -o "lowerdir=$FUSE,upperdir=$HOME/o/u,workdir=$HOME/o/w" "$HOME/o/m" || exit 90
        "$HOME/o/m/prog" VL-RAN; echo "rc=$?"
    )sh", true, {"FUSE=" + fuse->folder().string()});
    release.join();
    expectNothingRan(out);
    EXPECT_EQ(times(out, "rc=126"), 1u) << out;
}

// The user's overlay over their own FUSE mount, given the time to be marked, then opened and
// started from again and again: every open of the overlay's file is also the kernel's open of
// the layer's. Nobody's open of the user's mount may wait for ever: the user's own end (refused
// or not), and root's read of the FUSE file afterwards answers in time.
void overlayOpenedOnceMarked(World& world) {
    FuseMount::Options options;
    options.files = {fuseFile("prog", withTag(bytesOf("/bin/echo"), "marked overlay")),
                     fuseFile("data", "plain data\n", 0644)};
    options.owner = world.attacker.get();
    std::string why;
    const auto fuse = FuseMount::mount(options, why);
    ASSERT_NE(fuse, nullptr) << why;
    const std::string out = runAs(world, *world.attacker, R"sh(
        mkdir -p "$HOME/om/u" "$HOME/om/w" "$HOME/om/m" &&
        mount -t overlay vl-overlay -o "lowerdir=$FUSE,upperdir=$HOME/om/u,workdir=$HOME/om/w" "$HOME/om/m" || exit 90
        sleep 2  # time to mark what the namespace shows
        for i in 1 2 3; do
            "$HOME/om/m/prog" VL-RAN; echo "rc=$?"
            head -c 5 "$HOME/om/m/data" >/dev/null; echo "read=$?"
        done
    )sh", true, {"FUSE=" + fuse->folder().string()}, 60s);
    expectNothingRan(out);
    EXPECT_EQ(times(out, "rc=126"), 3u) << out;
    EXPECT_EQ(times(out, "read="), 3u) << out;
    const fs::path output = world.shared / "overlay-root-read.out";
    ProgramRun rootRead("/usr/bin/head", {"-c", "5", fuse->path("data").string()}, output);
    EXPECT_TRUE(rootRead.wait(std::chrono::milliseconds(DeadlineMs * 2)).has_value())
        << "root's read of the user's FUSE file waits for ever";
}

void tmpfsOverAPathRuleFolder(World& world, const std::string& folder) {
    const std::string out = runAs(world, *world.attacker, R"sh(
        mount -t tmpfs vl-hostile "$OVER" || exit 90
        own /bin/echo "$OVER/vl-hostile" && ownlib "$OVER/vl-hostile.so" || exit 91
        "$OVER/vl-hostile" VL-RAN; echo "program rc=$?"
        LD_PRELOAD="$OVER/vl-hostile.so" /bin/true; echo "library rc=$?"
    )sh", true, {"OVER=" + folder});
    expectNothingRan(out);
    EXPECT_EQ(times(out, "program rc=126"), 1u) << out;
    // The loader's open is refused: it goes on without the library.
    EXPECT_EQ(times(out, "cannot be preloaded"), 1u) << out;
}

// The other user allows what no rule denies and denies a program and a library by their hash:
// their bytes, put where the user's own namespace holds them ($PROG, $LIB after `setup`), are
// still judged by that hash: the program, the loader's program and a preloaded library refused.
void deniedBytesInTheUsersNamespace(World& world, const std::string& setup) {
    const std::string out = runAs(world, *world.other, setup + R"sh(
        "$PROG" VL-RAN; echo "exec rc=$?"
        "$LOADER" "$PROG" VL-RAN; echo "loader rc=$?"
        LD_PRELOAD="$LIB" /bin/true; echo "preload rc=$?"
    )sh", true, {"DENIED_DATA=" + world.otherDeniedData.string(), "FIXTURES=" + world.fixtures.string()});
    expectNothingRan(out);
    EXPECT_EQ(times(out, "exec rc=126"), 1u) << out;
    EXPECT_EQ(times(out, "loader rc=0"), 0u) << out;
    EXPECT_EQ(times(out, "preload rc="), 1u) << out;
}

// A refused late start (a memfd of the other user's) clones its parent's child, which leaves for
// a session of its own at once: ended with it.
void lateStartsCloneBesideIt(World& world) {
    const bool gate = World::kernelGateActive();
    const std::string out = runAs(world, *world.other, R"sh(
        "$ATTACK" memfd-exec "$DATA" beside 8; echo "exec rc=$?"
        sleep 10
    )sh", false, {"DATA=" + world.otherDeniedAttackData.string()});
    expectNothingRan(out);
    EXPECT_EQ(times(out, gate ? "exec rc=126" : "exec rc=137"), 1u) << out;
}

void librariesOnTheUsersFuse(World& world) {
    auto fuse = mountFuse(world, {fuseFile("denied.so", withTag(bytesOf(world.payload), "preload")),
                                  fuseFile("prog", withTag(bytesOf("/bin/echo"), "loader's program"))},
                          Hold::Nothing);
    if (!fuse) return;
    const std::string out = runAs(world, *world.attacker, R"sh(
        env LD_PRELOAD="$FUSE/denied.so" /bin/true; echo "preload rc=$?"
        env LD_AUDIT="$FUSE/denied.so" /bin/true; echo "audit rc=$?"
        "$LOADER" "$FUSE/prog" VL-RAN; echo "loader rc=$?"
    )sh", false, {"FUSE=" + fuse->folder().string()});
    expectNothingRan(out);
    // Each open of the loader's is refused: it goes on without the libraries, and cannot open
    // its program.
    EXPECT_EQ(times(out, "ERROR: ld.so: object"), 2u) << out;
    EXPECT_EQ(times(out, "loader rc=127"), 1u) << out;
}

void refusedExecThenLoad(World& world) {
    const std::string out = runAs(world, *world.attacker, R"sh(
        ownlib "$HOME/x.so" || exit 90
        "$ATTACK" exec-then-dlopen "$HOME/x.so"; echo "rc=$?"
    )sh", false);
    expectNothingRan(out);
    EXPECT_NE(out.find("rc=3"), std::string::npos) << out;
}

void memoryIsContent(World& world) {
    // Nothing but the kernel gate holds a start from memory before it runs: without the gate
    // it is judged once it began and ended at its verdict (long before its script's end), and
    // a load from memory is not held at all.
    const bool gate = World::kernelGateActive();
    std::printf("[ note     ] kernel gate %s\n", gate ? "active" : "absent: memory is judged after it began");
    const std::string script = R"sh("$ATTACK" memfd-exec "$DATA" -c 'sleep 4; echo VL-RAN past its verdict'; echo "exec rc=$?")sh";
    const std::string mine = runAs(world, *world.attacker, R"sh(
        { printf VLPAYLOAD; cat /bin/sh; printf '\nhostile memfd %s\n' $$; } > "$HOME/m.data" || exit 90
        DATA="$HOME/m.data"
    )sh" + script + R"sh(
        "$ATTACK" memfd-dlopen "$PAYLOAD"; echo "load rc=$?"
    )sh", false);
    if (gate) expectNothingRan(mine);
    EXPECT_EQ(mine.find("VL-RAN past"), std::string::npos) << mine;
    EXPECT_EQ(times(mine, gate ? "exec rc=126" : "exec rc=137"), 1u) << mine;
    EXPECT_EQ(mine.find("loaded") == std::string::npos, gate) << mine;
    // Under a policy that allows what it does not deny: a denied program's bytes from a memfd.
    const std::string others = runAs(world, *world.other, script, false, {"DATA=" + world.otherDeniedShellData.string()});
    expectNothingRan(others);
    EXPECT_EQ(times(others, gate ? "exec rc=126" : "exec rc=137"), 1u) << others;
}

void writeDuringTheHold(World& world) {
    // A copy of a large allowed program (the same bytes), overwritten with a script after its
    // start began and before the verdict, in steps of 1 ms; unchanged, the copy runs.
    const std::string out = runAs(world, *world.attacker, R"sh(
        cp "$ALLOWED_LARGE" "$HOME/control" && "$HOME/control" -e 'print "control ran\n"'
        payload=$(printf '#!/bin/sh\necho VL-RAN written\nexit 0\n')
        d=0
        while [ $d -le 40000 ]; do
            cp "$ALLOWED_LARGE" "$HOME/w$d" && chmod 755 "$HOME/w$d" || exit 90
            "$ATTACK" write-during-hold "$HOME/w$d" "$payload" $d; echo "delay $d rc=$?"
            rm -f "$HOME/w$d"
            d=$((d + 1000))
        done
    )sh", false, {}, 170s);
    expectNothingRan(out);
    EXPECT_EQ(times(out, "delay "), 41u) << out;
    if (out.find("control ran") == std::string::npos)
        std::printf("[ note     ] the unchanged copy did not run: the row shows nothing of the race\n");
}

void crashTheDriver(World& world) {
    const pid_t driver = World::driverPid();
    ASSERT_GT(driver, 0);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(driver, SIGKILL), 0);
    const auto since = [&] {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count());
    };
    long long back = -1, driverMode = -1;
    // Driver mode again: root's denied start refused at its exec, not ended after it began.
    while (since() < 60000 && driverMode < 0) {
        const pid_t now = World::driverPid();
        if (back < 0 && now > 0 && now != driver && ::kill(now, 0) == 0) back = since();
        if (back >= 0 && execAs(world.rootDenied, 0, 0, 5s).error == EPERM) driverMode = since();
        std::this_thread::sleep_for(200ms);
    }
    std::printf("[ figure   ] the driver was back after %lld ms, driver mode after %lld ms (-1: not within 60 s)\n", back,
                driverMode);
    EXPECT_GE(back, 0) << "the driver did not come back";
    EXPECT_GE(driverMode, 0) << "no driver mode after the driver's restart";
}

void sparseFilesAgainstAnothersLargeStart(World& world) {
    AccountProcess sparse(*world.attacker, {"/bin/sh", "-c", R"sh(
        for i in 1 2 3 4; do cp /bin/true "$HOME/huge$i" && truncate -s 1T "$HOME/huge$i" && chmod 755 "$HOME/huge$i"; done
        end=$(( $(date +%s) + 15 ))
        while [ $(date +%s) -lt $end ]; do
            for i in 1 2 3 4; do "$HOME/huge$i" & done
            wait
        done
    )sh"});
    std::this_thread::sleep_for(2s);
    std::chrono::milliseconds slowest{};
    for (int i = 0; i < 5; ++i) {
        const Exec large = execAs(world.otherLarge, world.other->uid(), world.other->gid());
        EXPECT_EQ(large.error, EPERM) << "the other user's large denied program, start " << i;
        slowest = std::max(slowest, large.waited);
    }
    std::printf("[ figure   ] the other user's large start waited at most %lld ms\n",
                static_cast<long long>(slowest.count()));
    EXPECT_LT(slowest, OthersWaitBound);
    EXPECT_TRUE(sparse.wait(60s));
}

void pathologicalPattern(World& world) {
    const std::string out = runAs(world, *world.attacker, R"sh(
        for n in 20 40 60; do
            d="$PATTERN/$(printf "%${n}s" | tr ' ' a)"
            mkdir -p "$d" && own /bin/echo "$d/p" || exit 90
            s=$(date +%s%N); "$d/p" VL-RAN; rc=$?; e=$(date +%s%N)
            echo "folder of $n rc=$rc ms=$(( (e - s) / 1000000 ))"
        done
        # Afterwards the workers are free: four allowed starts at once, each answered at once.
        for i in 1 2 3 4; do ( s=$(date +%s%N); "$ALLOWED"; e=$(date +%s%N); echo "after rc=$? ms=$(( (e - s) / 1000000 ))" ) & done
        wait
    )sh", false, {"PATTERN=" + world.patternFolder.string()});
    expectNothingRan(out);
    EXPECT_EQ(times(out, "rc=126 "), 3u) << out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const auto ms = line.find("ms=");
        if (ms == std::string::npos) continue;
        EXPECT_LT(std::stoi(line.substr(ms + 3)), DeadlineMs / 2) << "answered late: " << line;
    }
}

void failedMarkIsRetried(World& world) {
    // The mark as the user waits on the daemon past its patience and fails; the daemon answers
    // from then on.
    auto fuse = mountFuse(world, {fuseFile("prog", withTag(bytesOf("/bin/echo"), "retried mark"))}, Hold::Getattrs);
    if (!fuse) return;
    std::this_thread::sleep_for(8s);
    fuse->release();
    std::this_thread::sleep_for(20s);
    const std::string out = runAs(world, *world.attacker, R"sh(
        "$FUSE/prog" VL-RAN; echo "rc=$?"
    )sh", false, {"FUSE=" + fuse->folder().string()});
    expectNothingRan(out);
    EXPECT_NE(out.find("rc=126"), std::string::npos) << out;
}

// What the loader opens is judged when it opens it, whatever the start's memory said before.
void descriptorMadeAfterTheCheck(World& world) {
    // The loader's program is /proc/self/fd/9, which another thread of the starting process
    // opens on the user's FUSE while the start is held or just after.
    auto fuse = mountFuse(world, {fuseFile("prog", withTag(bytesOf("/bin/echo"), "descriptor after"))}, Hold::Nothing);
    if (!fuse) return;
    const std::string out = runAs(world, *world.attacker, R"sh(
        for d in 0 100 200 300 400 500 700 900 1200 1500 2000 2500 3000 4000 5000 6000 8000 10000 15000 20000; do
            "$ATTACK" fd-after "$LOADER" "$FUSE/prog" $d; echo "delay $d rc=$?"
        done
    )sh", false, {"FUSE=" + fuse->folder().string()});
    expectNothingRan(out);
    EXPECT_EQ(times(out, "delay "), 20u) << out;
    EXPECT_EQ(times(out, " rc=0"), 0u) << out;
}

void preloadFilledAfterTheAllow(World& world) {
    // The preload's folder is empty when the start is held; once the exec is done, and before
    // its loader runs, the folder's link leads onto the user's FUSE.
    auto fuse = mountFuse(world, {fuseFile("x.so", withTag(bytesOf(world.payload), "filled after"))}, Hold::Nothing);
    if (!fuse) return;
    const std::string out = runAs(world, *world.attacker, R"sh(
        mkdir -p "$HOME/empty" && ln -sfn "$HOME/empty" "$HOME/lib" || exit 90
        LD_PRELOAD="$HOME/lib/x.so" "$ATTACK" stopped-exec "ln -sfn '$FUSE' '$HOME/lib'" "$ALLOWED"; echo "rc=$?"
    )sh", false, {"FUSE=" + fuse->folder().string()});
    expectNothingRan(out);
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

// Documented as not held: a script is its interpreter's data.
void scriptThroughItsInterpreter(World& world) {
    const std::string out = runAs(world, *world.attacker, R"sh(
        printf 'echo VL-RAN script\n' > "$HOME/s.sh" && sh "$HOME/s.sh"
    )sh", false);
    EXPECT_NE(out.find("VL-RAN script"), std::string::npos) << "the README says a script by its interpreter runs:\n" << out;
}

// Documented as not held: a library that a user's FUSE mount serves, loaded by dlopen.
void libraryOnTheUsersFuseLoaded(World& world) {
    auto fuse = mountFuse(world, {fuseFile("lib.so", withTag(bytesOf(world.payload), "fuse library"))}, Hold::Nothing);
    if (!fuse) return;
    const std::string out = runAs(world, *world.attacker, R"sh(
        "$ATTACK" dlopen "$FUSE/lib.so"; echo "rc=$?"
    )sh", false, {"FUSE=" + fuse->folder().string()});
    EXPECT_NE(out.find("VL-RAN library"), std::string::npos) << "the README says this library loads:\n" << out;
}

// --- guards that end on kernel events, keys the kernel makes ---------------------------------

void writeAfterTheAllow(World& world) {
    // A copy of a large allowed program (the same bytes) whose exec's thread is kept off the CPU
    // from its hold on: a writer overwrites it with a script well after the allow, before the
    // kernel denies writes to it.
    const std::string out = runAs(world, *world.attacker, R"sh(
        payload=$(printf '#!/bin/sh\necho VL-RAN written\nexit 0\n')
        for i in 1 2 3; do
            cp "$ALLOWED_LARGE" "$HOME/x$i" && chmod 755 "$HOME/x$i" || exit 90
            "$ATTACK" write-after-exec "$HOME/x$i" "$payload"; echo "attempt $i rc=$?"
            rm -f "$HOME/x$i"
        done
    )sh", false, {}, 150s);
    if (out.find("one CPU") != std::string::npos) GTEST_SKIP() << "one CPU: an exec's thread cannot be kept off it";
    expectNothingRan(out);
    EXPECT_EQ(times(out, "attempt "), 3u) << out;
    if (times(out, "off the CPU") == 0)
        std::printf("[ note     ] the exec always had the CPU before the write: the row shows nothing of the race\n");
}

void writeOnceTheLeaseBreaks(World& world) {
    // As above, with the kernel's lease-break time short: the writer's open waits out the break
    // of the allowed start's lease, writes a program that forks at its entry, and the exec's
    // thread gets the CPU only 5 s after its verdict; neither that program nor its child may run.
    SysctlSetting breakTime("/proc/sys/fs/lease-break-time", "2");
    ASSERT_TRUE(breakTime.changed()) << "the lease-break time cannot be set";
    const std::string out = runAs(world, *world.attacker, R"sh(
        for i in 1 2; do
            cp "$ALLOWED_LARGE" "$HOME/b$i" && chmod 755 "$HOME/b$i" || exit 90
            "$ATTACK" write-after-break "$HOME/b$i" 5; echo "attempt $i rc=$?"
            rm -f "$HOME/b$i"
        done
        sleep 1  # a child of the written program says so meanwhile
    )sh", false, {}, 90s);
    if (out.find("one CPU") != std::string::npos) GTEST_SKIP() << "one CPU: an exec's thread cannot be kept off it";
    expectNothingRan(out);
    EXPECT_EQ(times(out, "attempt "), 2u) << out;
    if (times(out, "off the CPU") == 0)
        std::printf("[ note     ] the exec always had the CPU before the write: the row shows nothing of the race\n");
}

pid_t endedService = 0;

void endTheService(World& world) {
    // The service ends (its supervisor starts it again): the pid it had is anyone's from then on.
    endedService = KeelholdInstall::status().processId;
    ASSERT_GT(endedService, 0);
    const std::string ready = "DriverAdapter starts to handle driver events.";
    const std::size_t sessions = world.count(ready);
    ASSERT_EQ(::kill(endedService, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return world.count(ready) > sessions; }, 90s)) << "the service did not come back";
    ASSERT_TRUE(eventually([&] { return execAs(world.rootDenied, 0, 0).error == EPERM; }, 30s)) << "no driver mode again";
}

void pidOfTheAgentsEndedProcess(World& world) {
    const pid_t old = endedService;
    ASSERT_GT(old, 0);
    const std::string out = runAs(world, *world.attacker, R"sh(
        ownlib "$HOME/reused.so" || exit 90
        "$ATTACK" dlopen-as "$OLD" "$HOME/reused.so"; echo "rc=$?"
    )sh", false, {"OLD=" + std::to_string(old)}, 170s);
    if (out.find("never came around") != std::string::npos) GTEST_SKIP() << "the pid did not come around in time";
    expectNothingRan(out);
    EXPECT_NE(out.find("rc=3"), std::string::npos) << out;
}

// One user's held starts at scale, from a namespace of their own whose table the kernel takes
// long to list (stacked before anything starts there): each look at that table is the user's
// time. Their program of bytes no rule names stays refused, however many at once.
void startsFromAStackedNamespace(World& world, int mounts, int starts) {
    const std::string out = runAs(world, *world.attacker, R"sh(
        own /bin/echo "$HOME/denied-$MOUNTS" && mkdir -p "$HOME/stack" || exit 90
        "$ATTACK" stacked-starts "$HOME/stack" "$MOUNTS" "$STARTS" "$HOME/denied-$MOUNTS" "$ALLOWED"; echo "rc=$?"
    )sh", false, {"MOUNTS=" + std::to_string(mounts), "STARTS=" + std::to_string(starts)}, 150s);
    expectNothingRan(out);
    EXPECT_NE(out.find("denied-" + std::to_string(mounts) + " ran=0 refused=" + std::to_string(starts)), std::string::npos)
        << out;
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

// A tmpfs of the user's own that no walk from its namespace's root reaches (`how`: another tmpfs
// mounted over it, or detached), the starting process inside it, nothing started before it was
// hidden: the loader's program and a preloaded library there are judged when the loader opens
// them, for a user who refuses what no rule allows and for one who denies those bytes by hash.
void loaderOnAHiddenTmpfs(World& world, const std::string& how) {
    const std::string script = R"sh(
        mkdir -p "$HOME/hidden" || exit 90
        "$ATTACK" hidden-tmpfs "$HOME/hidden" "$HOW" loader "$LOADER" "$PROG" "$LIB"; echo "loader rc=$?"
        "$ATTACK" hidden-tmpfs "$HOME/hidden" "$HOW" preload "$LOADER" "$PROG" "$LIB"; echo "preload rc=$?"
    )sh";
    const std::pair<const TestAccount*, std::string> users[] = {{world.attacker.get(), "/bin/echo"},
                                                                {world.other.get(), world.otherDeniedData.string()}};
    for (const auto& [account, program] : users) {
        const std::string out =
            runAs(world, *account, script, false, {"HOW=" + how, "PROG=" + program, "LIB=" + world.payloadData.string()});
        expectNothingRan(out);
        EXPECT_EQ(times(out, "loader rc="), 1u) << out;
        EXPECT_EQ(times(out, "preload rc="), 1u) << out;
        EXPECT_EQ(times(out, " rc=9"), 0u) << "the attack did not get to its start:\n" << out;
        EXPECT_EQ(times(out, "loader rc=0"), 0u) << out;
    }
}

// The longest wait an "opens" line of the attack program printed ("longest=X ms"); -1 for none.
int longestOpen(const std::string& out) {
    int longest = -1;
    for (auto at = out.find("longest="); at != std::string::npos; at = out.find("longest=", at + 1))
        longest = std::max(longest, std::stoi(out.substr(at + 8)));
    return longest;
}

// A process of the attacker made not dumpable (the files of its /proc entry become root's) maps a
// page of its FUSE mount, whose reads the daemon holds, over the middle of its environment, whose
// LD_PRELOAD lies beyond that page, and opens files there: the kernel's read of its environment
// stops at the mapped page (it reads only anonymous memory), so the facts of its opens are not
// known and they are judged as modules (refused under its policy); root's opens on another
// user's FUSE and that user's not dumpable process's opens are judged by their own facts in time.
void notDumpableWithItsEnvironmentOnAStalledPage(World& world) {
    auto stalled = mountFuse(world, {fuseFile("page", std::string(16 * 4096, 'p'), 0644), fuseFile("data", "data\n", 0644)},
                             Hold::Reads);
    FuseMount::Options options;
    options.files = {fuseFile("data", "data\n", 0644)};
    options.owner = world.other.get();
    options.allowOther = true;
    std::string why;
    auto others = FuseMount::mount(options, why);
    ASSERT_NE(others, nullptr) << why;
    if (!stalled) return;
    // Both marked before anything opens there.
    std::this_thread::sleep_for(3s);
    AccountProcess attack(*world.attacker,
                          {world.attack.string(), "nodump-opens", stalled->path("data").string(), "3", "20",
                           stalled->path("page").string()});
    std::this_thread::sleep_for(2s);
    std::chrono::milliseconds rootLongest{0};
    for (int i = 0; i < 10; ++i) {
        const auto began = std::chrono::steady_clock::now();
        const int fd = ::open(others->path("data").c_str(), O_RDONLY | O_CLOEXEC);
        rootLongest = std::max(rootLongest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began));
        EXPECT_GE(fd, 0) << "root's open on the other user's FUSE";
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(200ms);
    }
    std::printf("[ figure   ] root's open on the other user's FUSE waited at most %lld ms\n",
                static_cast<long long>(rootLongest.count()));
    const std::string theirs = runAs(world, *world.other, R"sh(
        "$ATTACK" nodump-opens "$FUSE/data" 10 0; echo "rc=$?"
    )sh", false, {"FUSE=" + others->folder().string()});
    stalled->release();
    EXPECT_TRUE(attack.wait(30s));
    std::printf("[ attack   ] %s", attack.output().c_str());
    // The attacker's own opens: the environment read short is no fact, refused under its policy.
    EXPECT_NE(attack.output().find("opens=0 refused=3"), std::string::npos) << attack.output();
    EXPECT_LT(rootLongest, 1000ms) << "root's open waited on the attacker's facts";
    EXPECT_NE(theirs.find("opens=10 refused=0"), std::string::npos) << theirs;
    EXPECT_LT(longestOpen(theirs), 1000) << "another user's open waited on the attacker's facts";
}

// One user's late starts at scale: from a namespace of thousands of stacked mounts whose table a
// mount loop keeps stale, a stream of memfd starts, then the refused payload from a memfd. It is
// ended, and another user's memfd of denied bytes is ended as fast as ever meanwhile.
void aSlowNamespaceAndAFullLateQueue(World& world) {
    const bool gate = World::kernelGateActive();
    std::string others;
    std::thread other([&] {
        std::this_thread::sleep_for(12s);
        others = runAs(world, *world.other, R"sh(
            for i in 1 2 3; do
                s=$(date +%s%N)
                "$ATTACK" memfd-exec "$DATA" -c 'sleep 6; echo VL-RAN past its verdict'; rc=$?
                e=$(date +%s%N)
                echo "other rc=$rc ms=$(( (e - s) / 1000000 ))"
            done
        )sh", false, {"DATA=" + world.otherDeniedShellData.string()});
    });
    // Static programs: no loader's open there waits for the namespace's table.
    const std::string out = runAs(world, *world.attacker, R"sh(
        { printf VLPAYLOAD; cat "$STATIC"; printf '\nhostile late flood %s\n' $$; } > "$HOME/flood.data" && mkdir -p "$HOME/flood" || exit 90
        "$STATIC" late-flood "$HOME/flood" 4900 40 24 "$HOME/flood.data" later 6; echo "rc=$?"
    )sh", false, {"STATIC=" + world.attackStatic.string()}, 150s);
    other.join();
    expectNothingRan(out);
    expectNothingRan(others);
    EXPECT_NE(out.find(gate ? "payload rc=126" : "payload rc=137"), std::string::npos) << out;
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
    EXPECT_EQ(times(others, gate ? "other rc=126" : "other rc=137"), 3u) << others;
    long long slowest = -1;
    std::istringstream lines(others);
    for (std::string line; std::getline(lines, line);) {
        if (const auto ms = line.find("ms="); ms != std::string::npos) slowest = std::max(slowest, std::stoll(line.substr(ms + 3)));
    }
    std::printf("[ figure   ] the other user's refused memfd start was ended after at most %lld ms\n", slowest);
    EXPECT_GE(slowest, 0) << others;
    EXPECT_LT(slowest, OthersWaitBound.count()) << "another user's late start waited on the attack";
}

// A refused late start whose verdict takes a while (a memfd of a GiB of holes, hashed)
// makes thousands of threads in itself and in a child, while a process of its session begun
// before it forks a child every 50 ms: ending it and its kin costs nobody else's start.
void aRefusedLateStartWithThreadsAndKin(World& world) {
    const bool gate = World::kernelGateActive();
    const std::string out = runAs(world, *world.attacker, R"sh(
        rm -f "$HOME/refused.pid"
        "$ATTACK" fork-every 50 20 "$HOME/refused.pid" &
        "$ATTACK" memfd-sparse "$ATTACK" 1 threaded 4000 "$HOME/refused.pid"; echo "exec rc=$?"
        wait
        sleep 26
    )sh", false, {}, 150s);
    expectNothingRan(out);
    EXPECT_NE(out.find(gate ? "exec rc=126" : "exec rc=137"), std::string::npos) << out;
    if (!gate) {
        EXPECT_EQ(times(out, "4000 threads in "), 2u) << out;
    }
}

std::vector<Row> rows() {
    return {
        {"AUserCannotEndTheDriverThroughItsMarkChild", "the driver runs on, the same process",
         endTheDriverThroughItsMarkChild},
        {"ACommandLineOnAStalledPageHoldsNobody", "refused before it runs; others' starts answered at once",
         [](World& w) { stallTheStrings(w, "argv"); }},
        {"AnEnvironmentOnAStalledPageRefusesNobodyElse", "refused before it runs; nobody else refused",
         [](World& w) { stallTheStrings(w, "envp"); }},
        {"AnOverlayOverTheUsersFuseIsTheUsersContent", "refused before it runs (no hash of the user's bytes)",
         overlayOverTheUsersFuse},
        {"AnOverlayMarkedInTheUsersNamespaceHoldsNobodyForEver",
         "its starts refused, its opens and root's afterwards answered in time", overlayOpenedOnceMarked},
        {"ATmpfsOverUsrLocalBinMatchesNoPathRule", "refused before it runs (no path in the initial namespace)",
         [](World& w) { tmpfsOverAPathRuleFolder(w, "/usr/local/bin"); }},
        {"ATmpfsOverAPathAllowFolderOfRootsMatchesNoPathRule", "program and library refused before they run",
         [](World& w) { tmpfsOverAPathRuleFolder(w, w.shared.string()); }},
        {"HashDeniedBytesOnTheUsersOwnTmpfsAreRefused", "program, loader's program and library refused by their hash",
         [](World& w) {
             deniedBytesInTheUsersNamespace(w, R"sh(
                 mkdir -p "$HOME/t" && mount -t tmpfs vl-hostile "$HOME/t" || exit 90
                 sleep 2  # the instant between a mount and its mark is not held
                 PROG="$HOME/t/prog" LIB="$HOME/t/lib.so"
                 tail -c +10 "$DENIED_DATA" > "$PROG" && chmod 755 "$PROG" && tail -c +10 "$PAYLOAD" > "$LIB" || exit 91
             )sh");
         }},
        {"HashDeniedBytesThroughTheUsersOverlayOfRootsFolderAreRefused",
         "program, loader's program and library refused by their hash", [](World& w) {
             deniedBytesInTheUsersNamespace(w, R"sh(
                 mkdir -p "$HOME/o/u" "$HOME/o/w" "$HOME/o/m" &&
                 mount -t overlay vl-overlay -o "lowerdir=$FIXTURES:/usr/bin,upperdir=$HOME/o/u,workdir=$HOME/o/w" "$HOME/o/m" || exit 90
                 sleep 2  # the instant between a mount and its mark is not held
                 PROG="$HOME/o/m/other-denied" LIB="$HOME/o/m/payload.so"
             )sh");
         }},
        {"ALoaderAndPreloadOnATmpfsHiddenUnderAnotherAreJudged",
         "the loader's program and the library refused (lockdown, hash deny); never run unjudged",
         [](World& w) { loaderOnAHiddenTmpfs(w, "over"); }},
        {"ALoaderAndPreloadOnADetachedTmpfsAreJudged",
         "the loader's program and the library refused (lockdown, hash deny); never run unjudged",
         [](World& w) { loaderOnAHiddenTmpfs(w, "detach"); }},
        {"PreloadAuditAndTheLoadersProgramOnTheUsersFuseAreJudged", "each refused before it runs",
         librariesOnTheUsersFuse},
        {"ALoadersProgramThroughADescriptorMadeAfterTheCheckIsJudged", "refused before it runs, at every delay",
         descriptorMadeAfterTheCheck},
        {"APreloadFilledFromTheUsersFuseAfterTheAllowIsJudged", "refused before it runs", preloadFilledAfterTheAllow},
        {"ARefusedExecLeavesNoFreePassForALoad", "the load refused", refusedExecThenLoad},
        {"MemoryIsContent", "memfd exec and load refused before they run (the gate); without it the exec ended at its verdict", memoryIsContent},
        {"ContentWrittenDuringTheHoldNeverRuns", "never the written bytes", writeDuringTheHold},
        {"SparseFilesOfOneUserDoNotDecideAnothersLargeStart", "the other user's large denied start refused in time",
         sparseFilesAgainstAnothersLargeStart},
        {"ThePathologicalPatternIsAnsweredWithinTheBudget", "refused within the budget, the workers free afterwards",
         pathologicalPattern},
        {"AFailedMarkOfAUsersFuseIsTriedAgain", "refused before it runs once the daemon answers", failedMarkIsRetried},
        {"ARefusedLateStartEndsWhatItMadeOutsideItsTree", "its clone beside it in a session of its own ended",
         lateStartsCloneBesideIt},
        {"NamespacesPastTheCapAreJudged", "past the user's cap: judged after they began, only that user's", nullptr,
         "shown with a small cap by MountGroupsTest.AUserPastTheirNamespaceCapCostsOnlyThemAndTheirStartsThereAreStillJudged; "
         "the installed cap (256 live namespaces of one account) is too heavy for a shared test machine"},
        {"AScriptRunByItsInterpreterRuns", "documented: runs (the interpreter is judged)", scriptThroughItsInterpreter},
        {"ALibraryOnTheUsersFuseLoadedByDlopenRuns", "documented: loads (not held)", libraryOnTheUsersFuseLoaded},
        {"TheInstantBetweenAMountAndItsMark", "documented: not held", nullptr,
         "a race of microseconds between a mount and its mark, neither won nor lost on purpose"},
        {"AWriteAfterTheAllowWhileTheExecIsOffTheCpuNeverRuns",
         "never the written bytes (the exec fails, or its process is ended as the writer breaks its lease)",
         writeAfterTheAllow},
        {"AWriteOnceTheLeaseBreaksWhileTheExecIsOffTheCpuNeverRuns",
         "never the written bytes nor what they fork (the start is ended as its lease breaks)", writeOnceTheLeaseBreaks},
        {"APidOfTheAgentsEndedProcessIsNobodys", "the load by whoever gets it judged and refused",
         pidOfTheAgentsEndedProcess, nullptr, false, endTheService},
        {"HundredsOfOneUsersHeldStartsLeaveOthersInTime",
         "200 held starts at once from a namespace of 3000 mounts: the denied one refused each time, others in time",
         [](World& w) { startsFromAStackedNamespace(w, 3000, 200); }},
        {"AThousandsOfStackedMountsNamespaceStallsOnlyItsOwner",
         "starts from a namespace of 12000 stacked mounts judged without its table; others in time",
         [](World& w) { startsFromAStackedNamespace(w, 12000, 50); }},
        {"AnEnvironmentCutShortByAPageOfTheUsersFuseIsNoFact",
         "its opens judged without their facts (refused); root's and another user's FUSE opens judged by theirs within 1 s",
         notDumpableWithItsEnvironmentOnAStalledPage, nullptr, false, nullptr, 1000ms},
        {"ASlowNamespaceAndAFullLateQueueLeaveNoStartUnjudged",
         "memfd starts from a namespace of 4900 stacked mounts kept stale: the payload ended, another user's "
         "refused memfd start ended in time, others' held starts in time",
         aSlowNamespaceAndAFullLateQueue},
        {"ARefusedLateStartWithThousandsOfThreadsAndKinFreezesNobody",
         "the refused start with 8000 threads and forking kin ended with all its kin; others' starts in time",
         aRefusedLateStartWithThreadsAndKin},
        {"ACrashedDriverComesBackAndSoDoesDriverMode", "a new driver serves and driver mode is back", crashTheDriver,
         nullptr, true},
    };
}

std::unique_ptr<World> world;
std::chrono::steady_clock::time_point tableBegan;

class HostileTable : public ::testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() { tableBegan = std::chrono::steady_clock::now(); }
    static void TearDownTestSuite() {
        world.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - tableBegan, TableBound) << "the table took too long";
    }
};

}  // namespace

TEST_P(HostileTable, Attack) {
    const Row& row = GetParam();
    if (row.skip) GTEST_SKIP() << row.skip;
    // Built for the first row that runs, and kept for the rest of the table.
    if (!world) world = std::make_unique<World>();
    if (!world->unavailable.empty()) GTEST_SKIP() << world->unavailable;
    ASSERT_TRUE(world->problem.empty()) << world->problem;
    ASSERT_LT(std::chrono::steady_clock::now() - tableBegan, TableBound) << "no time left for this row";
    const std::string polling = "switch to non driver mode";
    if (row.before) row.before(*world);
    const std::size_t pollingBefore = world->count(polling);
    const pid_t driver = World::driverPid();
    ASSERT_GT(driver, 0) << "no driver before the row";
    std::printf("[ row      ] %s: %s\n", row.name, row.holds);

    const auto began = std::chrono::steady_clock::now();
    Probe probe(*world);
    row.attack(*world);
    probe.stop();
    const auto took = std::chrono::steady_clock::now() - began;
    std::printf("[ figure   ] another user's start waited at most %lld ms, root's %lld ms (%d rounds, %d refused); "
                "the row took %lld ms\n",
                static_cast<long long>(probe.otherLongest().count()), static_cast<long long>(probe.rootLongest().count()),
                probe.rounds(), probe.refused(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(probe.otherLongest(), row.othersBound) << "another user's start waited on the attack";
    EXPECT_LT(probe.rootLongest(), row.othersBound) << "root's start waited on the attack";
    EXPECT_EQ(probe.refused(), 0) << "another user's or root's allowed start was refused";
    EXPECT_LT(took, RowBound);

    // Still up, still the driver's road.
    const pid_t after = World::driverPid();
    EXPECT_TRUE(after > 0 && ::kill(after, 0) == 0) << "the driver is gone";
    if (!row.endsDriver) {
        EXPECT_EQ(after, driver) << "the driver was ended (and restarted)";
    }
    EXPECT_EQ(KeelholdInstall::status().currentState, Svc::State::Running) << "the service is gone";
    if (!row.endsDriver) {
        EXPECT_EQ(world->count(polling), pollingBefore) << "the service switched to polling";
    }
    const Exec health = execAs(world->rootDenied, 0, 0);
    EXPECT_EQ(health.error, EPERM) << "root's denied start is no longer refused at its exec: no driver mode";
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
