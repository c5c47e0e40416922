/*
 * Runs the device channel against a driver process that takes its orders as JSON. A script queues
 * events in the driver; a fetch brings a batch of them into the caller's buffer and leaves the
 * descriptors of the images with the channel; a reply then sends the verdict and closes the image
 * it was about. The driver has to run before a session is opened, but events may be scripted
 * before the session exists. The tests compare what the channel returns with what the driver says
 * it recorded.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Keelhold/DriverAdapter/DriverEventChain.h"
#include "Keelhold/DriverAdapter/DriverProtocol.h"
#include "Keelhold/DriverAdapter/DriverReply.h"
#include "Keelhold/DriverAdapter/DriverSession.h"
#include "Platform/DeviceChannel/DeviceChannel.h"
#include "Platform/DeviceChannel/DeviceEvent.h"
#include "Platform/DeviceChannel/NetworkDrive.h"
#include "Platform/DeviceChannel/ScriptedDriverProcess.h"
#include "support/TempDir.h"

namespace P = VL::DriverAdapter;
namespace S = VL::Platform::DeviceStatus;
using VL::Platform::DeviceChannel;
using VL::Platform::DeviceEvent;
using nlohmann::json;

namespace {

class DeviceChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test's body from running.
        if (::geteuid() != 0) GTEST_SKIP() << "the stand-in driver serves root only: run as root";
    }

    // The arguments go to the driver program. A failed assertion in this helper leaves just the
    // helper, and the test goes on with the failure recorded.
    void startDriver(const std::vector<std::string>& args = {}) {
        driver = std::make_unique<VL::Test::ScriptedDriverProcess>(args);
        ASSERT_TRUE(driver->ready()) << driver->readyLine().dump();
    }

    // Can be called again after a close: the channel and the event are replaced by new ones.
    void openSession() {
        std::uint32_t status = 0;
        channel = DeviceChannel::open(P::DRIVER_DEVICE_NAME, status);
        ASSERT_TRUE(channel) << status;
        event = DeviceEvent::create();
        ASSERT_TRUE(event);
        // The event goes over twice: its number inside the session's bytes, and the handle itself
        // in the last argument of the control call. A request with the bytes alone is refused, as
        // a later test shows.
        const auto session = P::DriverSession::standard(static_cast<std::uint64_t>(event->handle()->value()));
        const auto bytes = session.toBytes();
        ASSERT_EQ(channel->control(P::IOCTL_OPEN_SESSION, bytes.data(), bytes.size(), nullptr, 0,
                                   nullptr, {event->handle()}),
                  S::Success);
    }

    // For requests that return no data; just the status comes back.
    std::uint32_t send(std::uint32_t code, const void* input = nullptr, std::uint32_t length = 0) {
        return channel->control(code, input, length, nullptr, 0, nullptr);
    }

    std::vector<P::DriverEventEntry> fetch(std::uint32_t* returned = nullptr) {
        // Filled with a pattern instead of zeros, so a test can tell bytes that were written as
        // zero from bytes left alone.
        buffer.assign(P::EVENT_BUFFER_SIZE, 0xAB);
        std::uint32_t got = 0;
        EXPECT_EQ(channel->control(P::IOCTL_GET_EVENTS, nullptr, 0, buffer.data(),
                                   static_cast<std::uint32_t>(buffer.size()), &got),
                  S::Success);
        if (returned) *returned = got;
        std::vector<P::DriverEventEntry> entries;
        // Gets the whole buffer and not just the bytes returned, so the chain has to find its own
        // end.
        P::DriverEventChain chain(buffer.data(), buffer.size());
        P::DriverEventEntry entry;
        // The limit stops a chain that leads back into itself; the largest batch expected here has
        // 64 entries.
        for (int guard = 0; guard < 1000 && chain.next(entry); ++guard) entries.push_back(entry);
        EXPECT_FALSE(chain.malformed()) << P::DriverEventChain::describe(chain.fault());
        return entries;
    }

    std::uint32_t reply(std::uint64_t pid, std::uint64_t echo, bool block) {
        const auto bytes = P::DriverReply{pid, echo, block}.toBytes();
        return send(P::IOCTL_REPLY, bytes.data(), bytes.size());
    }

    // For commands that must succeed. The answer is returned even when the check fails, and
    // commands meant to fail go to the driver directly.
    json script(const json& command) {
        json answer = driver->command(command);
        EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << command.dump() << " -> " << answer.dump();
        return answer;
    }

    // Each call writes the same file, so a second image replaces the content of the first.
    std::string writeImage(const std::string& content) {
        const auto path = root.path() / "image.bin";
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // Declared before the driver and the channel, so it is destroyed after both and their files
    // stay in place while they shut down.
    VL::Test::PrivateRoot root;
    std::unique_ptr<VL::Test::ScriptedDriverProcess> driver;
    std::shared_ptr<DeviceChannel> channel;
    std::shared_ptr<DeviceEvent> event;
    // Kept beyond the fetch, so a test can also look at the bytes behind the returned ones.
    std::vector<std::uint8_t> buffer;
};

}  // namespace

// A plain test without the fixture, since no driver is started and so no root is needed. The
// status tells the reason, as the null channel cannot.
TEST(DeviceChannelOpen, FailsWithFileNotFoundWhenNothingServesTheDevice) {
    VL::Test::PrivateRoot root;
    std::uint32_t status = 0;
    EXPECT_FALSE(DeviceChannel::open(L"\\\\.\\VlDriver", status));
    EXPECT_EQ(status, S::FileNotFound);
    EXPECT_FALSE(DeviceChannel::open(L"\\\\.\\OtherDriver", status));
    EXPECT_EQ(status, S::FileNotFound);
}

TEST_F(DeviceChannelTest, ExecutionEntryArrivesWithAUsableImageAndItsVerdictClosesIt) {
    startDriver();
    const std::string image = writeImage("\x7f" "ELF-image-bytes");
    // Queued before any session exists: the driver keeps the event, and opening the session
    // signals it.
    script({{"op", "execute"}, {"pid", 4242}, {"echo", 0}, {"image", image}});
    openSession();
    ASSERT_EQ(event->wait(5000), DeviceEvent::WaitResult::Signalled);

    std::uint32_t returned = 0;
    auto entries = fetch(&returned);
    ASSERT_EQ(entries.size(), 1u);
    const P::DriverEventEntry& exec = entries[0];
    EXPECT_EQ(exec.requestType, 3u);  // nothing further pending
    EXPECT_EQ(exec.processId, 4242u);
    EXPECT_EQ(exec.parentProcessId, 0u);
    // The NT path through the drive map: C: is "/", device \Device\HarddiskVolume1.
    EXPECT_EQ(exec.path.rfind(L"\\Device\\HarddiskVolume1\\", 0), 0u) << std::string(exec.path.begin(), exec.path.end());
    // Counted in bytes, not characters: "\Device\HarddiskVolume1" has 23 characters of two bytes
    // each, which makes 46.
    EXPECT_EQ(exec.deviceNameLength, 46);
    // Only the used bytes came; the rest of the caller's buffer is zero.
    EXPECT_EQ(returned, exec.encodedSize());
    // A sample of each 997th byte is enough, because the fetch had filled the buffer with 0xAB and
    // a part left unwritten would still show it.
    for (std::size_t i = returned; i < buffer.size(); i += 997) ASSERT_EQ(buffer[i], 0) << i;

    auto handle = channel->imageHandle(exec.fileHandle);
    ASSERT_TRUE(handle);
    // The number in the entry is the descriptor's number in this process, not the one it had in
    // the driver.
    EXPECT_EQ(handle->value(), static_cast<int>(exec.fileHandle));
    char head[4] = {};
    // The callback's return value becomes the status of the call, and 0 is Success.
    EXPECT_EQ(handle->use([&](int fd) -> std::uint32_t {
                  return ::pread(fd, head, 4, 0) == 4 ? 0u : 1u;
              }),
              S::Success);
    EXPECT_EQ(std::string(head, 4), "\x7f" "ELF");

    EXPECT_EQ(reply(4242, 0, true), S::Success);
    // The test still holds this handle, yet the verdict closes it: holding the object does not
    // keep the descriptor open.
    EXPECT_FALSE(handle->isOpen());
    EXPECT_EQ(channel->heldImageCount(), 0u);
    EXPECT_FALSE(channel->imageHandle(exec.fileHandle));
    const json verdicts = script({{"op", "wait"}, {"verdicts", 1}, {"timeoutMs", 2000}});
    ASSERT_EQ(verdicts["verdicts"].size(), 1u);
    json verdict = verdicts["verdicts"][0];
    // How long the start waited, and for which image.
    EXPECT_GE(verdict["waitedMs"].get<int>(), 0);
    EXPECT_EQ(verdict["path"].get<std::string>().rfind("\\Device\\HarddiskVolume1\\", 0), 0u) << verdict.dump();
    // The time differs in each run and the path with the temporary folder. Without the two, the
    // rest can be compared as a whole, which also catches a field that should not be there.
    verdict.erase("waitedMs");
    verdict.erase("path");
    EXPECT_EQ(verdict, (json{{"pid", 4242}, {"echo", 0}, {"block", true}, {"matched", true}}));
}

TEST_F(DeviceChannelTest, VerdictsEchoProcessIdAndEchoValueExactly) {
    startDriver();
    // Values that break when they pass through a narrower type: a signed number would turn
    // 0x8000000000000005 negative, a double would lose its last digits, and 32 bits would cut the
    // pid 0x100000002 down to 2.
    const std::uint64_t echoes[] = {0, 1, 0x8000000000000005ull, 0xFFFFFFFFFFFFFFFEull};
    const std::uint64_t pids[] = {1, 0xFFFFFFFFull, 0x100000002ull, 77};
    for (int i = 0; i < 4; ++i) {
        script({{"op", "execute"}, {"pid", pids[i]}, {"echo", echoes[i]}});
    }
    openSession();
    auto entries = fetch();
    ASSERT_EQ(entries.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(entries[static_cast<std::size_t>(i)].processId, pids[i]);
        // The scripted echo value arrives in this field and has to go back unchanged in the reply.
        EXPECT_EQ(entries[static_cast<std::size_t>(i)].parentProcessId, echoes[i]);
        EXPECT_EQ(reply(entries[static_cast<std::size_t>(i)].processId,
                        entries[static_cast<std::size_t>(i)].parentProcessId, i % 2 == 0),
                  S::Success);
    }
    // A verdict nobody waits for is refused, and still recorded.
    EXPECT_EQ(reply(1, 999, false), S::NotFound);
    const json verdicts = script({{"op", "verdicts"}})["verdicts"];
    // The four that matched and the refused one.
    ASSERT_EQ(verdicts.size(), 5u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(verdicts[static_cast<std::size_t>(i)]["pid"].get<std::uint64_t>(), pids[i]);
        EXPECT_EQ(verdicts[static_cast<std::size_t>(i)]["echo"].get<std::uint64_t>(), echoes[i]);
        EXPECT_TRUE(verdicts[static_cast<std::size_t>(i)]["matched"].get<bool>());
    }
    EXPECT_FALSE(verdicts[4]["matched"].get<bool>());
    // These executions were scripted without an image, yet each came with a descriptor, and the
    // verdicts released them all.
    EXPECT_EQ(channel->heldImageCount(), 0u);
}

TEST_F(DeviceChannelTest, ClosedHandlesFailCleanlyEvenWhenTheirNumberIsReused) {
    startDriver();
    script({{"op", "execute"}, {"pid", 5}, {"echo", 9}, {"image", writeImage("first")}});
    openSession();
    auto entries = fetch();
    ASSERT_EQ(entries.size(), 1u);
    auto image = channel->imageHandle(entries[0].fileHandle);
    ASSERT_TRUE(image);
    // Noted while the handle is open, to compare it with the descriptor opened later.
    const int number = image->value();
    ASSERT_EQ(reply(5, 9, false), S::Success);

    // Linux hands the freed number to the next open at once; the old handle must not see it.
    const int reused = ::open(writeImage("second").c_str(), O_RDONLY | O_CLOEXEC);
    // Without the reuse the checks below would prove nothing, so the test stops here if the number
    // differs.
    ASSERT_EQ(reused, number);
    char byte = 0;
    EXPECT_EQ(image->use([&](int fd) -> std::uint32_t { return ::pread(fd, &byte, 1, 0) == 1 ? 0u : 1u; }),
              S::InvalidHandle);
    // Still zero, so the callback did not read from the new file that now has this number.
    EXPECT_EQ(byte, 0);
    ::close(reused);

    EXPECT_EQ(send(P::IOCTL_END_SESSION), S::Success);
    event->close();
    // A closed event fails at once; in particular the wait does not sit out its time and report a
    // timeout.
    EXPECT_EQ(event->set(), S::InvalidHandle);
    EXPECT_EQ(event->wait(10), DeviceEvent::WaitResult::Failed);

    channel->close();
    EXPECT_FALSE(channel->isOpen());
    // The calls after the close fail with a status of their own, both with and without an output
    // buffer.
    EXPECT_EQ(send(P::IOCTL_ALLOW_STOP), S::InvalidHandle);
    std::vector<std::uint8_t> out(P::EVENT_BUFFER_SIZE);
    EXPECT_EQ(channel->control(P::IOCTL_GET_EVENTS, nullptr, 0, out.data(), out.size(), nullptr),
              S::InvalidHandle);
}

TEST_F(DeviceChannelTest, EveryControlCodeIsRecordedAndBadInputIsRefused) {
    startDriver();
    openSession();
    const auto pid = P::processIdInput(3141);
    EXPECT_EQ(send(P::IOCTL_PROTECT_PROCESS, pid.data(), pid.size()), S::Success);
    EXPECT_EQ(send(P::IOCTL_REPORT_OPEN_FILES_PID, pid.data(), pid.size()), S::Success);
    json state = script({{"op", "state"}});
    EXPECT_EQ(state["protected"], json::array({3141}));
    EXPECT_TRUE(state["protection"].get<bool>());
    // Asking for reports on a process and protecting it are separate lists in the driver, so the
    // same pid has to show up in both.
    EXPECT_EQ(state["reportPids"], json::array({3141}));
    EXPECT_TRUE(state["session"].get<bool>());
    EXPECT_EQ(state["settings"], (json{{"a", 30}, {"b", 10000}, {"c", 1}, {"d", 10}, {"path", "\\??\\c:\\temp"}}));
    EXPECT_EQ(state["eventHandle"].get<int>(), event->handle()->value());

    EXPECT_EQ(send(P::IOCTL_REPORT_OPEN_FILES_ALL), S::Success);
    EXPECT_EQ(send(P::IOCTL_DISABLE_PROTECTION), S::Success);
    EXPECT_EQ(send(P::IOCTL_ALLOW_STOP), S::Success);
    state = script({{"op", "state"}});
    EXPECT_FALSE(state["protection"].get<bool>());
    EXPECT_TRUE(state["allowStop"].get<bool>());
    EXPECT_TRUE(state["reportAll"].get<bool>());
    // One request clears both kinds of reporting: the switch for all processes and the list of
    // single ones.
    EXPECT_EQ(send(P::IOCTL_REPORT_OPEN_FILES_OFF), S::Success);
    state = script({{"op", "state"}});
    EXPECT_FALSE(state["reportAll"].get<bool>());
    EXPECT_TRUE(state["reportPids"].empty());

    // Four bytes are wrong in two ways: too short for the requests that carry a process id or a
    // reply, and too many for those that take no input.
    const std::uint8_t four[4] = {};
    struct Case {
        std::uint32_t code;
        const void* input;
        std::uint32_t length;
        std::uint32_t status;
    };
    // Kept in a variable because the table below stores a pointer into these bytes.
    const auto session = P::DriverSession::standard(0).toBytes();
    // A known code with bad input gives InvalidParameter, an unknown one InvalidFunction, so a
    // caller can tell a wrong call from a driver without that request.
    const Case cases[] = {
        {P::IOCTL_PROTECT_PROCESS, four, 4, S::InvalidParameter},
        {P::IOCTL_REPORT_OPEN_FILES_PID, nullptr, 0, S::InvalidParameter},
        {P::IOCTL_REPLY, four, 4, S::InvalidParameter},
        {P::IOCTL_ALLOW_STOP, four, 4, S::InvalidParameter},
        {P::IOCTL_GET_EVENTS, four, 4, S::InvalidParameter},
        {P::IOCTL_OPEN_SESSION, session.data(), session.size(), S::InvalidParameter},  // no event passed
        {0x222010, nullptr, 0, S::InvalidFunction},
        {P::IOCTL_FORGET_VERDICTS, four, 4, S::InvalidParameter},
        {P::IOCTL_UNHASHED_ANSWERS, nullptr, 0, S::InvalidParameter},
        {P::IOCTL_UNHASHED_ANSWERS + 4, nullptr, 0, S::InvalidFunction},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send(c.code, c.input, c.length), c.status) << std::hex << c.code;
    }
    // The session survived the refused requests.
    EXPECT_TRUE(script({{"op", "state"}})["session"].get<bool>());
    // The request of this system's own, beside the protocol's codes.
    EXPECT_EQ(send(P::IOCTL_FORGET_VERDICTS), S::Success);
    // Counts 1, so the refused attempt with four bytes of input had no effect.
    EXPECT_EQ(script({{"op", "state"}})["verdictsForgotten"].get<int>(), 1);
}

TEST_F(DeviceChannelTest, OpenFileReportsFilterFileEventsByProcess) {
    startDriver();
    openSession();
    // Tells whether the driver queued the event or dropped it. The handle is 70 plus the pid, so
    // process 10 is recognised by its 80 later.
    const auto fileOpen = [&](int pid) {
        return script({{"op", "fileOpen"}, {"pid", pid}, {"handle", 70 + pid}, {"path", "\\Device\\HarddiskVolume1\\f"}})["queued"].get<bool>();
    };
    // Nobody has asked for reports yet, so the event is dropped and does not turn up in the fetch
    // below.
    EXPECT_FALSE(fileOpen(10));
    const auto ten = P::processIdInput(10);
    ASSERT_EQ(send(P::IOCTL_REPORT_OPEN_FILES_PID, ten.data(), ten.size()), S::Success);
    EXPECT_TRUE(fileOpen(10));
    EXPECT_FALSE(fileOpen(11));
    ASSERT_EQ(send(P::IOCTL_REPORT_OPEN_FILES_ALL), S::Success);
    EXPECT_TRUE(fileOpen(11));
    EXPECT_TRUE(script({{"op", "renameSource"}, {"pid", 11}, {"handle", 81}, {"path", "\\a"}})["queued"].get<bool>());
    auto entries = fetch();
    // The two accepted opens and the rename; the two opens that were filtered out are not
    // delivered late.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].processId, 10u);
    EXPECT_EQ(entries[0].reportForProcess, 1u);  // asked for this process
    EXPECT_EQ(entries[0].fileHandle, 80u);
    EXPECT_EQ(entries[1].reportForProcess, 0u);  // reported because all are
    EXPECT_EQ(entries[2].requestType, 33u);
    EXPECT_EQ(entries[2].path, L"\\a");
    ASSERT_EQ(send(P::IOCTL_REPORT_OPEN_FILES_OFF), S::Success);
    EXPECT_FALSE(fileOpen(10));
}

TEST_F(DeviceChannelTest, BatchesEndWithTheRightMarkAndCarryAtMost64Executions) {
    startDriver();
    openSession();
    // Nothing pending: one type-1 entry, nothing else in the buffer.
    std::uint32_t returned = 0;
    auto entries = fetch(&returned);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].requestType, 1u);
    // The size of one entry without a path.
    EXPECT_EQ(returned, 44u);

    // 70 executions against a limit of 64 for a batch: the first fetch brings 64 and the second
    // the other 6.
    script({{"op", "execute"}, {"pid", 1}, {"count", 70}});
    entries = fetch();
    ASSERT_EQ(entries.size(), 64u);
    EXPECT_EQ(entries.back().requestType, 2u);  // more pending: fetch again
    // No verdict is sent in this test, so the held images add up from one fetch to the next: 64,
    // then 70.
    EXPECT_EQ(channel->heldImageCount(), 64u);
    entries = fetch();
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries.back().requestType, 3u);
    EXPECT_EQ(channel->heldImageCount(), 70u);
    // Every entry got its own descriptor.
    std::set<std::uint64_t> handles;
    // The set drops equal numbers, so a size of 6 means that no two entries of this second batch
    // share a descriptor.
    for (const auto& e : entries) handles.insert(e.fileHandle);
    EXPECT_EQ(handles.size(), 6u);

    // Events lost is always the last of its batch; the create after it waits for the next.
    script({{"op", "create"}, {"pid", 8}, {"parent", 1}});
    script({{"op", "eventsLost"}, {"flag", 1}});
    script({{"op", "create"}, {"pid", 9}, {"parent", 1}});
    script({{"op", "bufferTooSmall"}, {"size", 200000}});
    entries = fetch();
    // Four events are queued, but this fetch stops after the second. The create for process 9 and
    // the entry about the buffer size come with the next one.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].requestType, 8u);
    EXPECT_EQ(entries[1].requestType, 128u);
    EXPECT_EQ(entries[1].argument, 1u);
    entries = fetch();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].requestType, 8u);
    EXPECT_EQ(entries[1].requestType, 256u);
    EXPECT_EQ(entries[1].argument, 200000u);

    // Ending the session drops every image descriptor the channel held.
    EXPECT_EQ(send(P::IOCTL_END_SESSION), S::Success);
    // From 70 to none without a single verdict.
    EXPECT_EQ(channel->heldImageCount(), 0u);
}

TEST_F(DeviceChannelTest, BatchesWhoseDescriptorsDoNotMatchArriveAsLostEvents) {
    startDriver();
    openSession();
    // One execution entry (type 3, path "x").
    const std::string oneExecution =
        "03000000" "00000000" "0100000000000000" "0200000000000000" "ffffffffffffffff"
        "00000000" "00000000" "0000" "00" "00" "7800" "0000";
    // The bytes are sent as they are, together with the given number of descriptors, which lets
    // the two disagree.
    struct Case {
        const char* name;
        std::string hex;
        int images;
    };
    // The bytes of the last case are just 8 long, less than the 44 of an entry's fixed part, so
    // the entry cannot be read at all.
    const Case cases[] = {
        {"no descriptor for the execution", oneExecution, 0},
        {"one descriptor too many", oneExecution, 2},
        {"a chain the transport cannot walk", "0200000004000000", 1},
    };
    for (const Case& c : cases) {
        json images = json::array();
        for (int i = 0; i < c.images; ++i) images.push_back("/dev/null");
        script({{"op", "raw"}, {"hex", c.hex}, {"images", images}});
        auto entries = fetch();
        ASSERT_EQ(entries.size(), 1u) << c.name;
        // The whole batch is replaced by one entry that says events were lost, so the caller
        // learns of the gap. The descriptors that did arrive are closed, as the count of zero
        // shows.
        EXPECT_EQ(entries[0].requestType, 128u) << c.name;
        EXPECT_EQ(channel->heldImageCount(), 0u) << c.name;
    }
    // The same bytes with the right descriptor pass.
    script({{"op", "raw"}, {"hex", oneExecution}, {"images", {"/dev/null"}}});
    auto entries = fetch();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].requestType, 3u);
    EXPECT_EQ(entries[0].path, L"x");
    EXPECT_TRUE(channel->imageHandle(entries[0].fileHandle));
}

TEST_F(DeviceChannelTest, ABatchTooLargeForTheCallersBufferKeepsEarlierImages) {
    startDriver();
    script({{"op", "execute"}, {"pid", 21}, {"echo", 1}, {"image", writeImage("first")}});
    openSession();
    auto entries = fetch();
    ASSERT_EQ(entries.size(), 1u);
    auto first = channel->imageHandle(entries[0].fileHandle);
    ASSERT_TRUE(first);

    // The next batch does not fit a header-sized buffer: it is refused, and only its own
    // image goes; the verdict still owed for the first request keeps its handle.
    script({{"op", "execute"}, {"pid", 22}, {"echo", 2}});
    // Room for an entry's fixed part but not for the path that follows it.
    std::vector<std::uint8_t> small(P::EVENT_ENTRY_HEADER_SIZE);
    EXPECT_EQ(channel->control(P::IOCTL_GET_EVENTS, nullptr, 0, small.data(),
                               static_cast<std::uint32_t>(small.size()), nullptr),
              S::InsufficientBuffer);
    EXPECT_TRUE(first->isOpen());
    EXPECT_EQ(channel->heldImageCount(), 1u);
    // The same object as before, not a new one around the same number.
    EXPECT_EQ(channel->imageHandle(entries[0].fileHandle), first);
    EXPECT_EQ(reply(21, 1, false), S::Success);
    EXPECT_FALSE(first->isOpen());
    EXPECT_EQ(channel->heldImageCount(), 0u);
}

TEST_F(DeviceChannelTest, ALinuxNameWithABackslashKeepsItsRawPath) {
    startDriver();
    // Linux allows a backslash within a name, while an NT path uses it to separate levels. A
    // translated path would be ambiguous, so the Linux path is passed on as it is, with a device
    // part of length 0.
    const auto odd = root.path() / "odd\\name";
    std::ofstream(odd) << "x";
    script({{"op", "execute"}, {"pid", 3}, {"image", odd.string()}});
    // A script error is answered, not fatal to the driver.
    EXPECT_FALSE(driver->command({{"op", "execute"}, {"image", 5}})["ok"].get<bool>());
    openSession();
    auto entries = fetch();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, odd.wstring());
    EXPECT_EQ(entries[0].deviceNameLength, 0);
}

TEST_F(DeviceChannelTest, ImagesOnANetworkDriveAreRemoteWithTheMupDevicePart) {
    const auto share = root.path() / "share";
    ASSERT_TRUE(VL::Test::addNetworkDrive(share));
    std::ofstream(share / "prog") << "x";
    startDriver();
    script({{"op", "execute"}, {"pid", 3}, {"image", (share / "prog").string()}});
    openSession();
    auto entries = fetch();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, L"\\Device\\Mup\\srv\\share\\prog");
    // Again in bytes: "\Device\Mup" has 11 characters, which makes 22. The server and the share do
    // not count as part of the device.
    EXPECT_EQ(entries[0].deviceNameLength, 22);
    EXPECT_EQ(entries[0].isRemote, 1);
}

TEST_F(DeviceChannelTest, ScriptsAlsoArriveOnTheControlSocket) {
    const auto control = root.path() / "control.sock";
    startDriver({"--control", control.string()});
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies one byte less than fits; the structure was zeroed, so the name stays terminated.
    std::strncpy(address.sun_path, control.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Two commands in a single write: the driver has to split them at the line ends and answer
    // each one.
    const std::string lines = "{\"op\":\"noop\"}\n{\"op\":\"state\"}\n";
    ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    std::string got;
    char chunk[4096];
    // A stream may deliver an answer in pieces, so the loop counts line ends and not reads. It
    // gives up after 100 rounds of at most 100 ms, about ten seconds.
    for (int i = 0; i < 100 && std::count(got.begin(), got.end(), '\n') < 2; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto second = got.substr(got.find('\n') + 1);
    // Parsing without exceptions gives a value that is no object when the text is incomplete, and
    // the next check then prints what did arrive.
    const json state = json::parse(second.substr(0, second.find('\n')), nullptr, false);
    ASSERT_TRUE(state.is_object()) << got;
    // The first command queued one event, so the second already sees its effect: commands are
    // carried out in the order sent.
    EXPECT_EQ(state["queued"].get<int>(), 1);
}

TEST_F(DeviceChannelTest, AnUnansweredExecutionIsAllowedAtTheDeadline) {
    startDriver({"--deadline-ms", "200"});
    script({{"op", "execute"}, {"pid", 12}, {"echo", 34}});
    openSession();
    // Fetched but deliberately not answered, so the driver holds the start until its 200 ms are
    // over.
    ASSERT_EQ(fetch().size(), 1u);
    json verdicts;
    // Asks up to 100 times with 20 ms between, about two seconds for a deadline of 200 ms.
    for (int i = 0; i < 100; ++i) {
        verdicts = script({{"op", "verdicts"}});
        if (!verdicts["expired"].empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(verdicts["expired"].size(), 1u);
    // "block" is false, so a service that stays silent does not stop programs from starting. The
    // path is that of /dev/null, the image used when the script names none.
    EXPECT_EQ(verdicts["expired"][0], (json{{"pid", 12}, {"echo", 34}, {"block", false}, {"path", "\\Device\\HarddiskVolume1\\dev\\null"}}));
    // A verdict after the deadline finds nothing held.
    EXPECT_EQ(reply(12, 34, true), S::NotFound);
}

TEST_F(DeviceChannelTest, NothingStaysHeldWhenTheSessionsConnectionGoes) {
    startDriver();
    script({{"op", "execute"}, {"pid", 21}, {"count", 3}});
    openSession();
    ASSERT_EQ(fetch().size(), 3u);
    EXPECT_EQ(script({{"op", "state"}})["held"].get<int>(), 3);
    // Closes the connection without ending the session first, as when the service dies.
    channel->close();
    json state;
    // The driver notices the lost connection in its own time, so its state is polled for about a
    // second.
    for (int i = 0; i < 100; ++i) {
        state = script({{"op", "state"}});
        if (!state["session"].get<bool>()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(state["session"].get<bool>());
    EXPECT_EQ(state["held"].get<int>(), 0);
    // A new session starts clean.
    openSession();
    // Type 1 means nothing is pending: the three executions of the old session are not delivered
    // again.
    EXPECT_EQ(fetch()[0].requestType, 1u);
    EXPECT_EQ(script({{"op", "state"}})["sessionsOpened"].get<int>(), 2);
}

TEST_F(DeviceChannelTest, NonRootPeersAreRefused) {
    startDriver();
    // Opens the device and makes one request in a child with the ids 65534, and returns the status
    // as the child's exit code. 100 means the ids could not be changed, and -1 that the child did
    // not exit normally.
    const auto runAsNobody = [&]() {
        const pid_t child = ::fork();
        if (child == 0) {
            // The group goes first: once the user id is no longer root's, the process may not
            // change its group.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
            std::uint32_t status = 0;
            auto device = DeviceChannel::open(P::DRIVER_DEVICE_NAME, status);
            if (!device) ::_exit(static_cast<int>(status));
            std::vector<std::uint8_t> out(P::EVENT_BUFFER_SIZE);
            ::_exit(static_cast<int>(device->control(P::IOCTL_GET_EVENTS, nullptr, 0, out.data(),
                                                     out.size(), nullptr)));
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // The socket's folder keeps everybody else out.
    EXPECT_EQ(runAsNobody(), static_cast<int>(S::AccessDenied));
    // With the folder and socket opened up, the driver itself turns the peer away.
    ASSERT_EQ(::chmod(root.path().c_str(), 0711), 0);
    // Mode 0711 lets others pass through the folder to a name they know, without listing what is
    // in it.
    ASSERT_EQ(::chmod(root.runtimeDir().c_str(), 0711), 0);
    // Connecting to a Unix socket needs write permission on it.
    ASSERT_EQ(::chmod(DeviceChannel::socketPath().c_str(), 0666), 0);
    EXPECT_EQ(runAsNobody(), static_cast<int>(S::GenFailure));
    // One refusal for two attempts: the first failed at the folder and did not reach the driver.
    EXPECT_EQ(script({{"op", "state"}})["refusedPeers"].get<int>(), 1);
    // Root is still served.
    openSession();
    EXPECT_EQ(fetch().size(), 1u);
}
