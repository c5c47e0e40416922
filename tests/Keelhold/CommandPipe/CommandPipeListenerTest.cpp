/*
 * Runs the command pipe listener against real client connections and checks its replies, what it
 * passes to its two callbacks, and how its serving ends. A request travels from a client to the
 * listener's thread, through the filter and, if accepted, the handler, and comes back as a short
 * text reply. The recorder sits in between and is shared by the test thread and the listener's
 * thread, hence its lock and its atomic flag. Clients are served one at a time, so many cases
 * depend on who connects first and when that connection closes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Keelhold/CommandPipe/CommandPipeListener.h"
#include "Keelhold/CommandPipe/PipeMessages.h"
#include "Keelhold/Core/CorePipeCommands.h"
#include "Platform/Pipe/PipeClient.h"
#include "Platform/Pipe/PipeServer.h"
#include "Platform/Text/Utf.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace Pipe = VL::Platform::Pipe;
using namespace std::chrono_literals;
using VL::CommandPipe::CommandPipeListener;
using VL::CommandPipe::kPipeName;

namespace {

// Differs from the built-in stop text on purpose, so the table below can show that only the
// configured one counts.
const std::wstring kStopText = L"stop:me-now";

// The request's bytes as sent: two per character here, plus two zero bytes unless the terminator
// is left off. 512 characters make 1024 bytes without it and 1026 with it.
std::vector<std::uint8_t> utf16(const std::wstring& text, bool terminator = true)
{
    std::vector<std::uint8_t> bytes = VL::Platform::Text::toUtf16le(text);
    if (terminator) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// The Core's real filter and handler, with every call recorded.
class Recorder {
public:
    // The atomic flag cannot be copied, so the commands work on this very member. It is declared
    // before _commands and therefore constructed first.
    Recorder() : _commands(VL::Core::makePipeCommands(stopByCommand, kStopText)) {}

    // The returned function holds this recorder's address, so the recorder must outlive the
    // listener that gets it. The text is recorded before the real filter runs.
    VL::CommandPipe::PipeFunction filter()
    {
        return [this](const std::wstring& text) {
            record(_filtered, text);
            return _commands.filter(text);
        };
    }
    VL::CommandPipe::PipeFunction handler()
    {
        return [this](const std::wstring& text) {
            record(_handled, text);
            return _commands.handler(text);
        };
    }
    std::vector<std::wstring> filtered() { return copy(_filtered); }
    std::vector<std::wstring> handled() { return copy(_handled); }
    // "shutdown" is no client's text: the listener itself passes it to the handler when serving
    // ends. Counting it shows whether the end was reported, and only once.
    std::size_t shutdowns()
    {
        const auto all = handled();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), L"shutdown"));
    }
    // Empties both lists under one lock but leaves stopByCommand alone; the caller resets that
    // itself.
    void clear()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _filtered.clear();
        _handled.clear();
    }

    std::atomic<bool> stopByCommand{false};

private:
    void record(std::vector<std::wstring>& into, const std::wstring& text)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        into.push_back(text);
    }
    // Hands out a copy so that a test can compare it while the listener's thread goes on adding.
    // The mutex is not recursive, so record() and copy() must not be called with it held.
    std::vector<std::wstring> copy(const std::vector<std::wstring>& from)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return from;
    }

    VL::Core::PipeCommands _commands;
    std::mutex _mutex;
    std::vector<std::wstring> _filtered;
    std::vector<std::wstring> _handled;
};

// Short waits to keep the tests quick: idle is how long a silent client may hold the listener, and
// the client part applies to the request that stop() sends.
VL::CommandPipe::ListenerTiming fastTiming()
{
    VL::CommandPipe::ListenerTiming timing;
    timing.idle = 300ms;
    timing.write = 1000ms;
    timing.client.connect = 2000ms;
    timing.client.reply = 5000ms;
    return timing;
}

// Connects, retrying while the listener's thread is still making its socket.
Pipe::PipeConnection connectClient()
{
    Pipe::PipeConnection connection;
    // A failed attempt is simply repeated, and the connection left by the successful one is
    // returned. This is EXPECT and not ASSERT because gtest's ASSERT needs a function returning
    // void; after a failure the caller gets an unconnected object.
    EXPECT_TRUE(VL::Test::eventually([&] { return Pipe::connect(kPipeName, 1000ms, connection) == Pipe::Connected::Ok; }));
    return connection;
}

// The reply's text, or "<none>" when none came in time.
std::wstring ask(Pipe::PipeConnection& connection, const std::vector<std::uint8_t>& request,
                      std::chrono::milliseconds wait = 5000ms)
{
    if (!connection.write(request, 1000ms)) return L"<unsent>";
    std::vector<std::uint8_t> reply;
    if (connection.read(reply, 64, wait) != Pipe::ReadResult::Message) return L"<none>";
    return VL::Platform::Text::fromUtf16le(reply.data(), reply.size());
}

// Idle connections until the listener's queue is full (the next connect is refused as busy).
std::vector<Pipe::PipeConnection> fillQueue()
{
    std::vector<Pipe::PipeConnection> held;
    // The first connection waits until the socket exists; only after that can a refused connect be
    // taken as a full queue. The caller must keep the returned connections, since closing one
    // frees its place.
    held.push_back(connectClient());
    // The limit ends the loop with a failure if the listener never reports busy.
    for (int i = 0; i < 64; ++i) {
        Pipe::PipeConnection connection;
        const Pipe::Connected connected = Pipe::connect(kPipeName, 1ms, connection);
        if (connected == Pipe::Connected::Busy) return held;
        EXPECT_EQ(connected, Pipe::Connected::Ok);
        held.push_back(std::move(connection));
    }
    ADD_FAILURE() << "the queue never filled";
    return held;
}

class CommandPipeListenerTest : public ::testing::Test {
protected:
    VL::Test::PrivateRoot root;
    // Listeners are locals of the test bodies, so they are gone before this recorder, which their
    // callbacks point to.
    Recorder recorder;
};

}  // namespace

// The size limit is 1024 bytes. A request of exactly that size reaches the filter, and a longer
// one is answered "0" without the filter seeing it, even when it names the service. Within the
// limit the text ends at the first zero character, and a single byte left over at the end is
// dropped.
TEST_F(CommandPipeListenerTest, RepliesAndWhatTheFilterAndHandlerSee)
{
    CommandPipeListener listener(recorder.filter(), recorder.handler(), fastTiming());
    std::vector<std::uint8_t> exact = utf16(std::wstring(512, L'a'), false);
    std::vector<std::uint8_t> oddByte = utf16(L"corvane:odd", false);
    // Eleven characters make 22 bytes; this 23rd is half a character and must not show up in the
    // filtered text.
    oddByte.push_back('Z');
    std::vector<std::uint8_t> over = exact;
    over.push_back('a');
    std::vector<std::uint8_t> afterZero = utf16(L"corvane:cut");
    const auto tail = utf16(L"corvane:hidden");
    afterZero.insert(afterZero.end(), tail.begin(), tail.end());

    const struct {
        const char* what;
        std::vector<std::uint8_t> request;
        std::wstring reply;
        std::vector<std::wstring> filtered;  // what the filter saw
        bool handled;                        // whether the handler got it too
        bool stopped;                        // the stop-by-command flag afterwards
    } cases[] = {
        {"stop text", utf16(kStopText), L"1", {kStopText}, true, true},
        {"stop text inside other text", utf16(L"please " + kStopText + L" now"), L"1", {L"please " + kStopText + L" now"}, true, true},
        {"service request", utf16(L"corvane:x"), L"1", {L"corvane:x"}, true, false},
        {"other text", utf16(L"hello"), L"0", {L"hello"}, false, false},
        {"the built-in text is not the stop text here", utf16(VL::Core::kDefaultStopText), L"0", {VL::Core::kDefaultStopText}, false, false},
        {"1024 bytes without a zero", exact, L"0", {std::wstring(512, L'a')}, false, false},
        {"1025 bytes", over, L"0", {}, false, false},
        {"1026 bytes: 512 characters and the zero", utf16(std::wstring(512, L'a')), L"0", {}, false, false},
        {"2000 bytes naming the service", utf16(L"corvane:" + std::wstring(992, L'b')), L"0", {}, false, false},
        {"odd last byte", oddByte, L"1", {L"corvane:odd"}, true, false},
        {"text after the zero", afterZero, L"1", {L"corvane:cut"}, true, false},
    };
    // One listener serves all the rows, so the record and the flag are reset for each. The client
    // closes at the end of each pass, which lets the listener take the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.clear();
        recorder.stopByCommand = false;
        Pipe::PipeConnection client = connectClient();
        EXPECT_EQ(ask(client, c.request), c.reply);
        // Read without waiting, which relies on the filter and the handler having run before the
        // reply is written.
        EXPECT_EQ(recorder.filtered(), c.filtered);
        EXPECT_EQ(recorder.handled(), c.handled ? c.filtered : std::vector<std::wstring>{});
        EXPECT_EQ(recorder.stopByCommand.load(), c.stopped);
    }

    // Several requests on one connection get their replies in order.
    Pipe::PipeConnection client = connectClient();
    EXPECT_EQ(ask(client, utf16(L"corvane:a")), L"1");
    EXPECT_EQ(ask(client, utf16(L"nothing")), L"0");
    EXPECT_EQ(ask(client, utf16(L"corvane:b")), L"1");
    EXPECT_EQ(recorder.shutdowns(), 0u);
}

// The request is answered "2" but does not cut off the client that sent it. Serving ends when that
// client leaves, which is why it lives in an inner block.
TEST_F(CommandPipeListenerTest, ShutdownRequestEndsServingAndTellsTheHandlerOnce)
{
    CommandPipeListener listener(recorder.filter(), recorder.handler(), fastTiming());
    {
        Pipe::PipeConnection client = connectClient();
        EXPECT_EQ(ask(client, utf16(L"SHUTDOWN_PIPE")), L"2");
        // Still served until it leaves.
        EXPECT_EQ(ask(client, utf16(L"corvane:late")), L"1");
    }
    EXPECT_TRUE(VL::Test::eventually([&] { return recorder.shutdowns() == 1; }));
    Pipe::PipeConnection late;
    EXPECT_NE(Pipe::connect(kPipeName, 200ms, late), Pipe::Connected::Ok) << "a client after the stop";
    EXPECT_FALSE(std::filesystem::exists(Pipe::pipePath(kPipeName)));
    // The listener has already ended by itself, so this stop must not report a second shutdown.
    listener.stop();
    EXPECT_EQ(recorder.shutdowns(), 1u);
    EXPECT_FALSE(recorder.stopByCommand.load());
}

// stop() acts as a client of its own pipe: the filter sees "SHUTDOWN_PIPE", while the handler gets
// only the closing "shutdown". The checks need no waiting because stop() returns after the thread
// has ended.
TEST_F(CommandPipeListenerTest, StopSendsTheShutdownRequestAndJoins)
{
    CommandPipeListener listener(recorder.filter(), recorder.handler(), fastTiming());
    listener.stop();
    EXPECT_EQ(recorder.filtered(), std::vector<std::wstring>{L"SHUTDOWN_PIPE"});
    EXPECT_EQ(recorder.handled(), std::vector<std::wstring>{L"shutdown"});
    EXPECT_FALSE(std::filesystem::exists(Pipe::pipePath(kPipeName)));
    listener.stop();  // a second stop has nothing left to do
    EXPECT_EQ(listener.send(), 4) << "no pipe any more";
}

TEST_F(CommandPipeListenerTest, SecondClientWaitsUntilTheFirstLeaves)
{
    CommandPipeListener listener(recorder.filter(), recorder.handler(), fastTiming());
    Pipe::PipeConnection first = connectClient();
    EXPECT_EQ(ask(first, utf16(L"corvane:first")), L"1");
    Pipe::PipeConnection second = connectClient();
    ASSERT_TRUE(second.write(utf16(L"corvane:second"), 1000ms));
    std::vector<std::uint8_t> reply;
    // The second client is connected and its write succeeds, yet it only waits in the queue. The
    // 150 ms here stay below the idle limit of 300 ms, so the first client is not dropped
    // meanwhile.
    EXPECT_EQ(second.read(reply, 64, 150ms), Pipe::ReadResult::Timeout) << "served beside the first";
    EXPECT_EQ(ask(first, utf16(L"corvane:again")), L"1");
    first.close();
    EXPECT_EQ(second.read(reply, 64, 5000ms), Pipe::ReadResult::Message);
    EXPECT_EQ(VL::Platform::Text::fromUtf16le(reply.data(), reply.size()), L"1");
    EXPECT_EQ(recorder.filtered().back(), L"corvane:second");
}

// The request from stop() queues behind the silent client and is read once that one has been idle
// for 300 ms. The bound of 4000 ms lies below the 5000 ms reply wait, so a stop that merely ran
// into that timeout would fail here.
TEST_F(CommandPipeListenerTest, SilentClientIsDroppedAndCannotHoldUpStop)
{
    CommandPipeListener listener(recorder.filter(), recorder.handler(), fastTiming());
    Pipe::PipeConnection silent = connectClient();
    const auto before = std::chrono::steady_clock::now();
    listener.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4000ms);
    EXPECT_EQ(recorder.shutdowns(), 1u);
    std::vector<std::uint8_t> reply;
    // Closed and not Timeout: the listener has dropped this connection.
    EXPECT_EQ(silent.read(reply, 64, 1000ms), Pipe::ReadResult::Closed);
}

TEST_F(CommandPipeListenerTest, AnIdleClientHoldsThePipeForAboutASecondOnly)
{
    // No timing is passed, so this one checks the listener's default idle limit.
    CommandPipeListener listener(recorder.filter(), recorder.handler());
    Pipe::PipeConnection silent = connectClient();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(VL::CommandPipe::sendRequest(L"corvane:next"), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4000ms) << "the silent client was kept too long";
    std::vector<std::uint8_t> reply;
    EXPECT_EQ(silent.read(reply, 64, 1000ms), Pipe::ReadResult::Closed);
}

TEST_F(CommandPipeListenerTest, AFullQueueIsABusyPipeThatAClientWaitsFor)
{
    CommandPipeListener listener(recorder.filter(), recorder.handler(), fastTiming());
    const auto held = fillQueue();
    EXPECT_GE(held.size(), 9u) << "the listen backlog and the client being served";
    VL::CommandPipe::ClientTiming timing;
    timing.connect = 100ms;
    // A single connect is refused as busy, so the client must keep trying until a held connection
    // is dropped. Each silent one may take 300 ms, so nine of them need about 2.7 s, and the reply
    // has to wait for those still ahead in the queue.
    timing.busyFor = 15000ms;
    timing.reply = 15000ms;
    EXPECT_EQ(VL::CommandPipe::sendRequest(L"corvane:behind", timing), 1);
    EXPECT_EQ(recorder.filtered().back(), L"corvane:behind");
}

// The request from stop() gives up after 300 ms of busy pipe, long before the 2000 ms idle limit
// frees a place. The listener must therefore end without having read it, and the handler must
// still hear of the end once.
TEST_F(CommandPipeListenerTest, StopReturnsThoughOthersKeepTheQueueFull)
{
    auto timing = fastTiming();
    timing.idle = 2000ms;  // the queue stays full for the whole busy wait of stop()'s request
    timing.client.connect = 100ms;
    timing.client.busyFor = 300ms;
    CommandPipeListener listener(recorder.filter(), recorder.handler(), timing);
    const auto held = fillQueue();
    const auto before = std::chrono::steady_clock::now();
    listener.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 8000ms);
    EXPECT_EQ(recorder.shutdowns(), 1u);
    EXPECT_TRUE(recorder.filtered().empty()) << "no request got through";
    EXPECT_FALSE(std::filesystem::exists(Pipe::pipePath(kPipeName)));
}

TEST_F(CommandPipeListenerTest, UnwritableReplyStopsTheListener)
{
    CommandPipeListener listener(recorder.filter(), recorder.handler(), fastTiming());
    // A client ahead keeps the listener busy while the next one writes and leaves, so the
    // listener reads a request whose reply cannot be written.
    Pipe::PipeConnection ahead = connectClient();
    EXPECT_EQ(ask(ahead, utf16(L"corvane:ahead")), L"1");
    {
        // The write succeeds while the client is only queued, and the end of the block closes the
        // connection before the listener has read anything.
        Pipe::PipeConnection client = connectClient();
        ASSERT_TRUE(client.write(utf16(L"corvane:gone"), 1000ms));
    }
    ahead.close();
    // The filter does see "corvane:gone"; it is the failed reply that ends serving, reported like
    // any other end.
    EXPECT_TRUE(VL::Test::eventually([&] { return recorder.shutdowns() == 1; }));
    EXPECT_EQ(recorder.filtered().back(), L"corvane:gone");
    Pipe::PipeConnection late;
    EXPECT_NE(Pipe::connect(kPipeName, 200ms, late), Pipe::Connected::Ok) << "still served";
    listener.stop();
    EXPECT_EQ(recorder.shutdowns(), 1u);
}

TEST_F(CommandPipeListenerTest, ListenerThatFindsALivePipeEndsWithoutStoppingIt)
{
    CommandPipeListener first(recorder.filter(), recorder.handler(), fastTiming());
    // A successful connect proves that the first listener owns the pipe; without it the second
    // might get there before it.
    Pipe::PipeConnection probe = connectClient();
    probe.close();

    Recorder other;
    {
        CommandPipeListener second(other.filter(), other.handler(), fastTiming());
        EXPECT_TRUE(VL::Test::eventually([&] { return other.shutdowns() == 1; }));
        // 2 is the result when the pipe already has a live listener.
        EXPECT_EQ(second.serve(nullptr, nullptr), 2);
        // This must not send a shutdown request, because it would reach the first listener under
        // the shared name. The request and the count below check that.
        second.stop();
    }
    EXPECT_TRUE(other.filtered().empty());
    Pipe::PipeConnection client = connectClient();
    EXPECT_EQ(ask(client, utf16(L"corvane:still")), L"1") << "the first listener was stopped";
    EXPECT_EQ(recorder.shutdowns(), 0u);
}

TEST_F(CommandPipeListenerTest, SendResults)
{
    auto timing = fastTiming();
    // Kept short because the mute server makes the client wait out the whole reply time. The
    // results differ: 4 means no pipe of that name, 3 means connected but not answered.
    timing.client.reply = 200ms;
    EXPECT_EQ(VL::CommandPipe::sendRequest(L"x", timing.client, "nothing"), 4);

    // A server that reads but never answers.
    Pipe::PipeServer mute("mute");
    ASSERT_EQ(mute.status(), Pipe::PipeServer::Status::Listening);
    EXPECT_EQ(VL::CommandPipe::sendRequest(L"x", timing.client, "mute"), 3);
}

// The base follows the prefix, so "0x1f" is 31 and "010" is octal 8. Reading stops at the first
// character that does not fit, no digits give 0, and values out of range are held at the limits of
// int. The lowest is written as -2147483647 - 1 because 2147483648 itself is no int.
TEST(CommandPipeMessages, ReplyNumbers)
{
    const struct {
        std::wstring reply;
        int number;
    } cases[] = {
        {L"1", 1}, {L"2", 2}, {L"0", 0}, {L"0x1f", 31}, {L"010", 8}, {L"  7", 7}, {L"-3", -3},
        {L"12abc", 12}, {L"abc", 0}, {L"", 0}, {L"99999999999", 2147483647}, {L"-99999999999", -2147483647 - 1},
    };
    for (const auto& c : cases) {
        // The bytes carry no closing zero, so the size alone tells where the text ends. For the
        // empty reply the size is 0 and the pointer may be null.
        const auto bytes = VL::Platform::Text::toUtf16le(c.reply);
        EXPECT_EQ(VL::CommandPipe::replyNumber(bytes.data(), bytes.size()), c.number) << c.reply.c_str();
    }
}

// An exception in the filter leaves that request unanswered and ends serving. "boom" never reaches
// the handler, which still gets "shutdown" as its last call.
TEST_F(CommandPipeListenerTest, ThrowingFilterEndsServingAndStillTellsTheHandler)
{
    auto filter = [](const std::wstring& text) -> bool {
        if (text == L"boom") throw std::runtime_error("filter failed");
        return true;
    };
    CommandPipeListener listener(filter, recorder.handler(), fastTiming());
    Pipe::PipeConnection client = connectClient();
    EXPECT_EQ(ask(client, utf16(L"corvane:fine")), L"1");
    EXPECT_EQ(ask(client, utf16(L"boom"), 2000ms), L"<none>");
    EXPECT_TRUE(VL::Test::eventually([&] { return recorder.shutdowns() == 1; }));
    listener.stop();
    EXPECT_EQ(recorder.handled(), (std::vector<std::wstring>{L"corvane:fine", L"shutdown"}));
}
