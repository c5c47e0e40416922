// The messenger master against real peers (the scripted tray-program stand-in running the real
// messenger client), started through the master's own launch path as ourselves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "Keelhold/Core/ICoreComponent.h"
#include "MsgMasterSupport.h"
#include "Platform/File/OpenFile.h"
#include "support/LogLines.h"

using namespace std::chrono;
using namespace MsgMasterTest;
using VL::Test::eventually;

namespace {

// The id goes in first and the text second, and text() joins the fields with a tab: messageOf(1,
// L"on") reads back as "1\ton", the form in which the tests compare messages.
MsgProtocol messageOf(std::uint32_t id, const std::wstring& text)
{
    MsgProtocol message;
    message.appendUInt(id);
    message.appendString(text);
    return message;
}

std::vector<std::string> tempFilesIn(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind("TmpVlMsg_", 0) == 0) names.push_back(entry.path().filename());
    return names;
}

// Children of ours still running (or unreaped) the staged program.
int childrenRunning(const std::filesystem::path& program)
{
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Process directories in /proc have all-digit names, so a name with any other character is
        // no process.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // The program name stands in parentheses and may itself hold blanks or a ')', so the last
        // ')' ends it. From "77 (a) b) S 12 ..." the text two characters further on is "S 12 ...":
        // the state, then the parent's pid.
        const auto close = text.rfind(')');
        // A process may end between the listing and the read. Its text is then empty, no ')' is
        // found and it is passed over.
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        std::error_code error;
        // The error_code overload gives an empty path for a link that cannot be read, which equals
        // no program, where the other overload would throw and end the test.
        if (parent == ::getpid() && std::filesystem::read_symlink(entry.path() / "exe", error) == program) ++found;
    }
    return found;
}

// Reads the report as it stands, without waiting. Callers must know that the peer has already
// handled the message, for example because sendMessage returned true.
std::vector<std::string> messageTexts(const std::filesystem::path& report)
{
    std::vector<std::string> texts;
    for (const auto& line : events(report, "message")) texts.push_back(line["text"]);
    return texts;
}

class MsgMasterPeers : public ::testing::Test {
protected:
    // Must run before launch(), which uses the master without a null check. A failed ASSERT in
    // here only leaves this helper; the test body itself would go on.
    void startMaster(MsgMaster::Timings timings = shortTimings())
    {
        master = std::make_unique<MsgMaster>(timings);
        master->setCallback(received.callback());
        master->setMonitor(1);
        ASSERT_TRUE(master->start());
        ASSERT_TRUE(master->isRunning());
    }
    // The stop comes before the destruction, and the folder is looked at last, when no client
    // instance is left to own a path file. Tests that have stopped the master themselves pass
    // through here too, so a repeated stop must do no harm.
    void TearDown() override
    {
        if (master) master->stopWaitingRequest();
        master.reset();
        EXPECT_TRUE(tempFilesIn(stage.work()).empty());
    }
    // The script is written before the start because the peer gets its path through the
    // environment. Returns the peer's pid, or -1 when the launch failed.
    std::int64_t launch(const std::wstring& key, const std::string& name, const std::vector<std::string>& script)
    {
        stage.writeScript(name, script);
        return MsgMasterAccess::launchPeer(*master, stage, key, name);
    }

    PeerStage stage;
    // Declared before the master and so destroyed after it: the callback given to the master holds
    // a plain pointer to this object.
    Received received;
    std::unique_ptr<MsgMaster> master;
};

}  // namespace

TEST_F(MsgMasterPeers, ClientStartsWithItsBlockAndMessagesGoBothWays)
{
    startMaster();
    const std::int64_t pid = launch(L"HOST\\peer", "p", {"confirm", "send 8\\t1234"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(master->hasClient(L"HOST\\peer"));
    EXPECT_FALSE(master->hasClient(L"host\\peer"));   // exact, case-sensitive keys

    const auto start = waitEvents(stage.report("p"), "start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0]["pid"], pid);
    EXPECT_TRUE(start[0]["attached"]);
    // The peer looks for the path file after mapping the block, so at this point it must already
    // be gone.
    EXPECT_FALSE(start[0]["pathfileExists"]);
    EXPECT_EQ(start[0]["block8352"], 0);
    const auto fds = start[0]["fds"].get<std::vector<int>>();
    // 0 to 2 are the standard streams, 3 to 10 the eight inherited handles: service process,
    // section, path file, the four bells and acknowledgements, master bell. One number more would
    // mean that a descriptor of the service had leaked into the client.
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    // Client to service: the start confirmation and a message, the key in front.
    EXPECT_TRUE(received.waitFor(1004, L"HOST\\peer\t1004"));
    EXPECT_TRUE(received.waitFor(8, L"HOST\\peer\t8\t1234"));

    // Service to client.
    EXPECT_TRUE(master->sendMessage(L"HOST\\peer", messageOf(2, L"config text")));
    // Read without a wait, which relies on the peer writing its report line before it acknowledges
    // the message.
    EXPECT_EQ(messageTexts(stage.report("p")), (std::vector<std::string>{"2\tconfig text"}));
    EXPECT_FALSE(master->sendMessage(L"HOST\\other", messageOf(2, L"x")));

    // The path file: in the folder, named by counter and thread, quoted at the end of the
    // command line; the client removed it once mapped.
    ClientInstance* client = MsgMasterAccess::client(*master, L"HOST\\peer");
    // The master owns the instance, so this pointer holds only as long as the key stays in its
    // list; it must not be used after the removal below.
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->tempFile().parent_path(), stage.work());
    // The 0 is the counter of a new master, whose first path file this is.
    EXPECT_EQ(client->tempFile().filename().string().rfind("TmpVlMsg_0_", 0), 0u);
    const std::wstring tail = L" --messagepath \"" + widePath(client->tempFile()) + L"\" ";
    EXPECT_EQ(client->commandLine(), stage.command() + tail);
    EXPECT_FALSE(std::filesystem::exists(client->tempFile()));

    // UI state is kept per client.
    MsgProtocol state;
    EXPECT_TRUE(master->getClientState(L"HOST\\peer", state));
    // A known client without a stored state answers true with an empty message; only an unknown
    // key answers false.
    EXPECT_TRUE(state.text().empty());
    EXPECT_TRUE(master->setClientState(L"HOST\\peer", messageOf(1, L"on")));
    EXPECT_TRUE(master->getClientState(L"HOST\\peer", state));
    EXPECT_EQ(state.text(), L"1\ton");
    EXPECT_FALSE(master->getClientState(L"HOST\\other", state));

    // Graceful removal: the client gets its shutdown, ends, and the key is gone.
    const auto began = steady_clock::now();
    master->removeClient(L"HOST\\peer");
    // The limit lies below shutdownAckMs and exitWaitMs, both 2000, so neither wait can have run
    // to its end: the client acknowledged and left by itself.
    EXPECT_LT(steady_clock::now() - began, milliseconds(1500));
    EXPECT_FALSE(master->hasClient(L"HOST\\peer"));
    EXPECT_EQ(events(stage.report("p"), "end").size(), 1u);
    // The shutdown reaches the client's callback as an ordinary message with id 1001, and it must
    // be the last one.
    EXPECT_EQ(events(stage.report("p"), "message").back()["id"], 1001);
}

TEST_F(MsgMasterPeers, TextsOfAThousandAndTwentyFourUnitsAreRefusedNeverCut)
{
    startMaster();
    ASSERT_GT(launch(L"K", "p", {"confirm"}), 0);
    VL::Test::LogLines log;
    // An astral character is two units: 1021 + 2 = 1023 fits, one more does not.
    const std::wstring fits = std::wstring(1019, L'a') + L"\U0001F600";
    // wchar_t has 32 bits here, so the string holds 1020 characters but counts 1021 UTF-16 units.
    // With the two units of "3\t" that makes 1023. Counting by size() would let the next, longer
    // text through.
    EXPECT_TRUE(master->sendMessage(L"K", messageOf(3, fits)));   // "3\t" + 1021 units
    EXPECT_FALSE(master->sendMessage(L"K", messageOf(3, fits + L"b")));
    EXPECT_TRUE(log.has(L"Message of 1024 UTF-16 units refused", L"ERROR"));
    const auto texts = messageTexts(stage.report("p"));
    // One text only: the refused message must not arrive in a shortened form either.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(VL::Platform::Text::fromUtf8(texts[0]), L"3\t" + fits);
}

TEST_F(MsgMasterPeers, AbandonedMessagesAreTakenBackAndLateAcknowledgementsAnswerNothing)
{
    MsgMaster::Timings timings = shortTimings();
    timings.sendTimeoutMs = 300;
    startMaster(timings);
    ASSERT_GT(launch(L"K", "p", {"stall 1200"}), 0);
    // Waiting for the start keeps the peer's start-up time out of the 300 ms that the first send
    // allows.
    ASSERT_EQ(waitEvents(stage.report("p"), "start").size(), 1u);
    VL::Test::LogLines log;

    // The client takes the first message and answers only after the time-out.
    EXPECT_FALSE(master->sendMessage(L"K", messageOf(2, L"first")));
    EXPECT_TRUE(log.has(L"SharedMemBlockSendMsg wait for ack failed with WAIT_TIMEOUT.", L"ERROR"));
    EXPECT_TRUE(log.has(L"MsgMaster Sent message failed.", L"ERROR"));
    // While it is busy, a second message is never taken: its bell is cleared after the wait.
    EXPECT_FALSE(master->sendMessage(L"K", messageOf(2, L"second")));
    ClientInstance* client = MsgMasterAccess::client(*master, L"K");
    ASSERT_NE(client, nullptr);
    // About 600 ms have passed since the first send and the peer stalls for 1200, so it cannot
    // have taken this bell itself. A cleared bell is therefore the master's doing.
    EXPECT_FALSE(client->block()->toClientBell()->tryConsume());

    // The first message's acknowledgement comes late; it must not answer the third.
    std::this_thread::sleep_for(milliseconds(1400));
    // The first acknowledgement was set at about 1200 ms and this send starts at about 2000. Were
    // the old signal still counted, the call would return true at once; instead it has to time
    // out, as the peer stalls on this message too.
    EXPECT_FALSE(master->sendMessage(L"K", messageOf(2, L"third")));
    std::this_thread::sleep_for(milliseconds(1400));
    // "second" is missing because its bell was taken back before the peer was free to look at it.
    EXPECT_EQ(messageTexts(stage.report("p")), (std::vector<std::string>{"2\tfirst", "2\tthird"}));
}

TEST_F(MsgMasterPeers, ClientThatEndsWhileTheServiceWaitsFailsTheSendAtOnceAndIsForgotten)
{
    MsgMaster::Timings timings = shortTimings();
    // Far above the 2000 ms allowed below, so a quick failure can only come from noticing the end
    // of the process, not from the time-out.
    timings.sendTimeoutMs = 8000;
    startMaster(timings);
    ASSERT_GT(launch(L"K", "p", {"exit-in-callback 3"}), 0);
    ASSERT_EQ(waitEvents(stage.report("p"), "start").size(), 1u);
    VL::Test::LogLines log;

    const auto began = steady_clock::now();
    EXPECT_FALSE(master->sendMessage(L"K", messageOf(2, L"bye")));
    EXPECT_LT(steady_clock::now() - began, milliseconds(2000));
    EXPECT_TRUE(log.has(L"SharedMemBlockSendMsg wait for ack failed with RECIPIENT_PROCESS_TERMINATED.", L"ERROR"));
    // Forgotten at the next idle pass, its path file gone with it.
    EXPECT_TRUE(eventually([&] { return !master->hasClient(L"K"); }));
    EXPECT_TRUE(log.has(L"User token is invalid. Remove from list.", L"WARN"));
    EXPECT_EQ(childrenRunning(stage.program()), 0);
}

TEST_F(MsgMasterPeers, ScribbledItemsAndTailAndSealedSectionsDoNotHurtTheService)
{
    startMaster();
    ASSERT_GT(launch(L"K", "p", {"scribble", "shrink", "send 8\\tafter", "raw 4242 unknown", "alert 5 77"}), 0);
    const auto shrink = waitEvents(stage.report("p"), "shrink");
    ASSERT_EQ(shrink.size(), 1u);
    // The seals forbid both directions. If a client could shrink the section, the service would
    // fault when touching the pages cut off.
    EXPECT_EQ(shrink[0]["shrinkErrno"], EPERM);
    EXPECT_EQ(shrink[0]["growErrno"], EPERM);
    EXPECT_TRUE(received.waitFor(8, L"K\t8\tafter"));
    // Unknown opcodes and alerts are acknowledged too.
    const auto replies = waitEvents(stage.report("p"), "reply", 2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(replies[0]["ok"]);
    EXPECT_TRUE(replies[1]["ok"]);
    EXPECT_EQ(events(stage.report("p"), "send").at(0)["ok"], true);

    // The service used no handle value from the block: sending and the shutdown still work.
    EXPECT_TRUE(master->sendMessage(L"K", messageOf(2, L"still")));
    const auto began = steady_clock::now();
    master->removeClient(L"K");
    EXPECT_LT(steady_clock::now() - began, milliseconds(1500));
    EXPECT_EQ(events(stage.report("p"), "end").size(), 1u);
}

TEST_F(MsgMasterPeers, TwoClientsEachGetTheirOwnMessagesAndAreBothServed)
{
    startMaster();
    ASSERT_GT(launch(L"A", "a", {"send 8\\tfromA"}), 0);
    ASSERT_GT(launch(L"B", "b", {"send 8\\tfromB"}), 0);
    EXPECT_TRUE(received.waitFor(8, L"A\t8\tfromA"));
    EXPECT_TRUE(received.waitFor(8, L"B\t8\tfromB"));
    EXPECT_TRUE(master->sendMessage(L"A", messageOf(4, L"toA")));
    EXPECT_TRUE(master->sendMessage(L"B", messageOf(4, L"toB")));
    // The whole list is compared, so a message delivered to the wrong peer would show up here as
    // well as be missing from its own list.
    EXPECT_EQ(messageTexts(stage.report("a")), (std::vector<std::string>{"4\ttoA"}));
    EXPECT_EQ(messageTexts(stage.report("b")), (std::vector<std::string>{"4\ttoB"}));
}

TEST_F(MsgMasterPeers, RequestIsServedWhenAnotherClientDrainedTheMasterBell)
{
    MsgMaster::Timings timings = shortTimings();
    timings.idleMs = 300;
    startMaster(timings);
    // "A" rings while the request thread serves "Z"; the master bell it rang is then drained
    // (as a client that reads it would), after the pass had already passed "A".
    bool drained = false;
    // Runs on the request thread and holds it there until "A" has rung, so the pass cannot go on
    // meanwhile. Installed before the peers start, or the request of "Z" could slip by without it.
    received.onEach([&](std::int32_t, MsgProtocol& message) {
        if (message.text() != L"Z\t8\tfromZ") return;
        pollfd bell{MsgMasterAccess::masterBell(*master).handle()->value(), POLLIN, 0};
        const auto until = steady_clock::now() + seconds(5);
        // poll() only looks at the bell and leaves it set; the tryConsume() after the loop takes
        // it. The five-second limit keeps a missing ring from blocking the request thread for
        // good.
        while (::poll(&bell, 1, 10) == 0 && steady_clock::now() < until) {
        }
        drained = MsgMasterAccess::masterBell(*master).tryConsume();
    });
    ASSERT_GT(launch(L"Z", "z", {"send 8\\tfromZ"}), 0);
    // The sleep lets "Z" get into its callback first; otherwise "A" might be served before the
    // bell is watched.
    ASSERT_GT(launch(L"A", "a", {"sleep 300", "send 8\\tfromA"}), 0);
    // With the master bell empty nothing wakes the request thread for "A" any more, so its request
    // must be found by a pass made after the idle wait.
    EXPECT_TRUE(received.waitFor(8, L"A\t8\tfromA"));
    // Safe to read here without a lock of its own: the request thread wrote it before recording
    // the message of "A" under the mutex that waitFor() also takes.
    EXPECT_TRUE(drained);
    const auto sends = waitEvents(stage.report("a"), "send");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_TRUE(sends[0]["ok"]);
}

TEST_F(MsgMasterPeers, UnresponsiveClientIsKilledAfterTheShutdownWait)
{
    MsgMaster::Timings timings = shortTimings();
    timings.sendTimeoutMs = 200;
    timings.shutdownAckMs = 600;
    startMaster(timings);
    const std::int64_t pid = launch(L"K", "p", {"stall 20000"});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitEvents(stage.report("p"), "start").size(), 1u);
    // Opened while the peer still lives, so that the handle keeps meaning this process after the
    // master has reaped it.
    auto watch = VL::Platform::ProcessHandle::open(static_cast<pid_t>(pid));
    ASSERT_TRUE(watch);
    // Gives up after 200 ms and leaves the peer inside its 20-second stall, unable to answer the
    // shutdown.
    EXPECT_FALSE(master->sendMessage(L"K", messageOf(2, L"keeps it busy")));

    const auto began = steady_clock::now();
    master->removeClient(L"K");
    const auto took = steady_clock::now() - began;
    // The master must grant the full 600 ms of shutdownAckMs; 10 ms are allowed for timer
    // rounding. The upper limit is below 600 + 2000, so the exit wait must not be run out on top.
    EXPECT_GE(took, milliseconds(590));
    EXPECT_LT(took, milliseconds(2500));
    EXPECT_FALSE(watch->isAlive());
    EXPECT_FALSE(master->hasClient(L"K"));
    EXPECT_EQ(childrenRunning(stage.program()), 0);
    // A killed peer has no chance to write its "end" line, which tells this case from a graceful
    // end.
    EXPECT_TRUE(events(stage.report("p"), "end").empty());
}

TEST_F(MsgMasterPeers, StopShutsEveryClientDownAndTheMasterStartsAgain)
{
    startMaster();
    ASSERT_GT(launch(L"A", "a", {"confirm"}), 0);
    ASSERT_GT(launch(L"B", "b", {"confirm"}), 0);
    EXPECT_TRUE(received.waitFor(1004, L"A\t1004"));
    EXPECT_TRUE(received.waitFor(1004, L"B\t1004"));
    master->stopWaitingRequest();
    EXPECT_FALSE(master->isRunning());
    EXPECT_FALSE(master->hasClient(L"A"));
    EXPECT_FALSE(master->hasClient(L"B"));
    // Read at once, as the stop returns only after the clients have ended.
    EXPECT_EQ(events(stage.report("a"), "end").size(), 1u);
    EXPECT_EQ(events(stage.report("b"), "end").size(), 1u);
    master->stopWaitingRequest();   // a second stop changes nothing

    // A new thread after the stop serves again.
    ASSERT_TRUE(master->start());
    EXPECT_TRUE(eventually([&] { return master->isRunning(); }));
    ASSERT_GT(launch(L"C", "c", {"send 8\\tagain"}), 0);
    EXPECT_TRUE(received.waitFor(8, L"C\t8\tagain"));
}

TEST_F(MsgMasterPeers, ExceptionInTheCallbackEndsTheRequestThreadWithItsLogLine)
{
    startMaster();
    // Only id 8 throws, so another message, such as a start confirmation, would not end the thread
    // early.
    received.onEach([](std::int32_t id, MsgProtocol&) {
        if (id == 8) throw std::runtime_error("callback failed");
    });
    VL::Test::LogLines log;
    ASSERT_GT(launch(L"K", "p", {"send 8\\tx"}), 0);
    EXPECT_TRUE(log.waitFor(L"Exception callback failed caught in ServeClientRequests()"));
    EXPECT_TRUE(eventually([&] { return !master->isRunning(); }));
}

TEST_F(MsgMasterPeers, FailedHandOverLeavesNoChildAndNoFile)
{
    startMaster();
    std::filesystem::path seen;
    MsgMasterAccess::setTempFileHook(*master, [&](VL::Platform::UniqueFd& file) {
        // The same file, but opened for reading only: the hand-over's write fails.
        seen = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file.get()));
        file = VL::Platform::openFile(seen, O_RDONLY);
    });
    VL::Test::LogLines log;
    EXPECT_EQ(launch(L"K", "p", {}), -1);
    // Shows that the hook ran, so the failure below comes from the exchanged descriptor and not
    // from an earlier step.
    EXPECT_FALSE(seen.empty());
    EXPECT_TRUE(log.has(L"DuplicateAllHandlesforChild check point: 4", L"ERROR"));
    EXPECT_TRUE(log.has(L"DuplicateAllHandlesforChild() failed.", L"ERROR"));
    EXPECT_FALSE(master->hasClient(L"K"));
    EXPECT_EQ(MsgMasterAccess::clientCount(*master), 0u);
    EXPECT_EQ(childrenRunning(stage.program()), 0);
    EXPECT_TRUE(tempFilesIn(stage.work()).empty());
    EXPECT_FALSE(std::filesystem::exists(stage.report("p")));   // the program never ran
}

TEST_F(MsgMasterPeers, TempFileCounterRollsOverToZero)
{
    startMaster();
    VL::Test::LogLines log;
    const std::string thread = "_" + std::to_string(::gettid()) + ".tmp";
    // Three below 2^32. The first call uses 4294967293, the second 4294967294 and then sets the
    // counter to 0, so 4294967295 never appears in a name.
    MsgMasterAccess::setCounter(*master, 4294967293u);
    EXPECT_EQ(MsgMasterAccess::generateMsgPath(*master, "/f"), "/f/TmpVlMsg_4294967293" + thread);
    EXPECT_FALSE(log.has(L"dwTempFileCounter rollover"));
    EXPECT_EQ(MsgMasterAccess::generateMsgPath(*master, "/f"), "/f/TmpVlMsg_4294967294" + thread);
    EXPECT_EQ(MsgMasterAccess::counter(*master), 0u);
    EXPECT_TRUE(log.has(L"dwTempFileCounter rollover", L"DEBUG"));
    EXPECT_EQ(MsgMasterAccess::generateMsgPath(*master, "/f"), "/f/TmpVlMsg_0" + thread);
}

// In a child of the test: only `spare` more descriptors can be made.
[[noreturn]] void constructWithSpareDescriptors(int spare)
{
    // One construction first, so the sanitizers' own checks of the log path are done while
    // they can still make the descriptors they use.
    { MsgMaster warm; }
    { (void)VL::ComponentFailure(0, "warm").code(); }
    setDebugSwitch(true);   // log lines to standard error, where the death test reads them
    // dup() returns the lowest free number, and the limit bounds the numbers, not how many are
    // open. With 7 as the lowest free number and one to spare the limit is 8: 7 can still be
    // opened, nothing after it.
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    const rlimit limit{static_cast<rlim_t>(lowestFree + spare), static_cast<rlim_t>(lowestFree + spare)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    // Leaves with the failure's code as exit status. A construction that succeeds ends with 0,
    // which the death test does not accept.
    try {
        MsgMaster master;
    } catch (const VL::ComponentFailure& failure) {
        ::_exit(failure.code());
    }
    ::_exit(0);
}

TEST(MsgMasterEvents, ConstructionFailsWithComponentFailure45WhenAnEventCannotBeMade)
{
    // This style runs the test program afresh for the child instead of only forking, so threads of
    // earlier tests cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Without a spare descriptor the first event, the master bell, fails. With one, the bell gets
    // it and the shutdown event fails. 24 is EMFILE, too many open files.
    EXPECT_EXIT(constructWithSpareDescriptors(0), ::testing::ExitedWithCode(45),
                "cannot create hSharedMemParentMasterBell Errorcode: 24");
    EXPECT_EXIT(constructWithSpareDescriptors(1), ::testing::ExitedWithCode(45),
                "cannot create hShutDown event Errorcode: 24");
}
