// The service half of the block against real sections, eventfds and child processes; the
// "client" here is the test itself (it rings and acknowledges), the process a /bin/sleep.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "Keelhold/MsgMaster/ServiceSharedMem.h"
#include "Platform/File/OpenFile.h"
#include "Platform/Process/StartProcess.h"
#include "support/LogLines.h"
#include "support/TempDir.h"

using namespace std::chrono;
using VL::Platform::StartRequest;
using VL::Platform::UniqueFd;

namespace {

// The child waits at the gate until resume() is called, so a test that never resumes it has a
// process handle but no running sleep. Null on failure, which callers must check.
std::unique_ptr<VL::Platform::StartedProcess> startSleep(const std::vector<std::pair<int, int>>& descriptors = {})
{
    StartRequest startRequest;
    startRequest.commandLine = L"/bin/sleep 30";
    startRequest.environment = {"PATH=/bin"};
    startRequest.descriptors = descriptors;
    std::string failure;
    auto started = VL::Platform::startProcess(startRequest, failure);
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return nothing.
    EXPECT_TRUE(started) << failure;
    return started;
}

// A file that cannot be opened also gives an empty result, so an empty result alone does not prove
// that the file exists.
std::vector<std::uint8_t> fileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Low byte first, then a zero high byte, which is right for ASCII only: "-1" becomes 2D 00 31 00.
std::vector<std::uint8_t> utf16le(const std::string& ascii)
{
    std::vector<std::uint8_t> bytes;
    for (char c : ascii) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(0);
    }
    return bytes;
}

}  // namespace

TEST(ServiceSharedMem, CreatedBlockIsZeroedWithThePathSlotAtMinusOneAndFourDistinctClearEvents)
{
    auto shared = CreateSharedMemBlock();
    ASSERT_TRUE(shared);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(shared->block());
    const SharedMemBlock& block = *shared->block();
    EXPECT_EQ(block.hTempFileClient, kInvalidHandleValue);
    // Everything but the slot and the service handle numbers is zero.
    SharedMemBlock expected;
    // memset and not an initialiser, since memcmp below compares padding bytes as well and these
    // must be zero on both sides.
    std::memset(&expected, 0, sizeof expected);
    expected.hTempFileClient = kInvalidHandleValue;
    // The service's numbers depend on which descriptors are free in this process, so they are
    // copied instead of expected as constants.
    expected.toClient.hBellService = block.toClient.hBellService;
    expected.toClient.hAckService = block.toClient.hAckService;
    expected.toService.hBellService = block.toService.hBellService;
    expected.toService.hAckService = block.toService.hAckService;
    EXPECT_EQ(std::memcmp(bytes, &expected, sizeof expected), 0);

    const std::set<int> numbers{shared->toClientBell()->handle()->value(), shared->toClientAck()->handle()->value(),
                                shared->toServiceBell()->handle()->value(), shared->toServiceAck()->handle()->value(),
                                shared->sectionFd()};
    // A set drops duplicates: if two events shared a descriptor, or one were the section's, fewer
    // than five would remain.
    EXPECT_EQ(numbers.size(), 5u);
    EXPECT_EQ(block.toClient.hBellService, static_cast<std::uint64_t>(shared->toClientBell()->handle()->value()));
    // tryConsume() answers true only for a signalled event, so this shows that no bell rings
    // before anybody has used the block.
    for (const auto* event : {&shared->toClientBell(), &shared->toClientAck(), &shared->toServiceBell(),
                              &shared->toServiceAck()})
        EXPECT_FALSE((*event)->tryConsume());

    // Every descriptor a client inherits, at its fixed number.
    const auto map = shared->childDescriptors(100, 101, 102);
    // The call merely pairs numbers, so 100 to 102 need not be open. The client's number comes
    // first in each pair, ours second.
    ASSERT_EQ(map.size(), 8u);
    EXPECT_EQ(map[0], std::make_pair(ChildHandles::ServiceProcess, 100));
    EXPECT_EQ(map[1], std::make_pair(ChildHandles::Section, shared->sectionFd()));
    EXPECT_EQ(map[2], std::make_pair(ChildHandles::TempFile, 101));
    EXPECT_EQ(map[7], std::make_pair(ChildHandles::MasterBell, 102));

    // Takes the pointer by reference and empties it, which is what makes the second call harmless.
    ReleaseSharedMemBlock(shared);
    EXPECT_FALSE(shared);
    ReleaseSharedMemBlock(shared);   // nothing when already released
}

TEST(ServiceSharedMem, SectionNumberIsWrittenAsUtf16DigitsWithoutTerminator)
{
    const struct {
        std::int64_t number;
        std::string digits;
    } cases[] = {{4, "4"}, {1234, "1234"}, {0, "0"}, {-1, "-1"}, {9876543210, "9876543210"}};
    for (const auto& c : cases) {
        const auto bytes = sectionNumberText(c.number);
        EXPECT_EQ(bytes, utf16le(c.digits)) << c.number;
    }
    // Four digits of two bytes each; a terminator would make it ten.
    EXPECT_EQ(sectionNumberText(1234).size(), 8u);
}

TEST(ServiceSharedMem, HandOverFillsTheClientFieldsAndWritesThePathFile)
{
    VL::Test::TempDir dir;
    auto shared = CreateSharedMemBlock();
    ASSERT_TRUE(shared);
    UniqueFd file = VL::Platform::openFile(dir / "path.tmp", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(file);
    auto child = startSleep();
    ASSERT_TRUE(child);

    std::wstring failure;
    ASSERT_TRUE(DuplicateAllHandlesforChild(*child->handle(), *shared, file, failure)) << failure.size();
    EXPECT_TRUE(failure.empty());
    EXPECT_FALSE(file.valid());   // our descriptor of the path file is closed
    // The number written is that of the section in the client, fixed at 4, and not our own
    // sectionFd(). As UTF-16 it is the two bytes 34 00.
    EXPECT_EQ(fileBytes(dir / "path.tmp"), utf16le("4"));

    const SharedMemBlock& block = *shared->block();
    EXPECT_EQ(block.hServiceProcessClient, 3u);
    // The one field here that is meant for the service, so it holds a descriptor number of this
    // process; the others hold the fixed numbers of the client.
    EXPECT_EQ(block.hClientProcessService, static_cast<std::uint64_t>(child->handle()->pollFd()));
    EXPECT_EQ(block.hTempFileClient, 5u);
    EXPECT_EQ(block.toClient.hBellClient, 6u);
    EXPECT_EQ(block.toClient.hAckClient, 7u);
    EXPECT_EQ(block.toService.hBellClient, 8u);
    EXPECT_EQ(block.toService.hAckClient, 9u);
    EXPECT_EQ(block.hMasterBellClient, 10u);
    child->kill();
}

TEST(ServiceSharedMem, HandOverFailsAtCheckPointFourWhenThePathFileCannotBeWritten)
{
    VL::Test::TempDir dir;
    auto shared = CreateSharedMemBlock();
    ASSERT_TRUE(shared);
    { std::ofstream(dir / "path.tmp").flush(); }
    // The file exists and is empty, but this descriptor does not allow writing, so the hand-over's
    // write must fail.
    UniqueFd readOnly = VL::Platform::openFile(dir / "path.tmp", O_RDONLY);
    ASSERT_TRUE(readOnly);
    auto child = startSleep();
    ASSERT_TRUE(child);
    VL::Test::LogLines log;

    std::wstring failure;
    EXPECT_FALSE(DuplicateAllHandlesforChild(*child->handle(), *shared, readOnly, failure));
    EXPECT_EQ(failure, L"DuplicateAllHandlesforChild check point: 4");
    EXPECT_TRUE(log.has(L"DuplicateAllHandlesforChild check point: 4", L"ERROR"));
    // The hand-over closes the path file on failure too, so the caller must not use the descriptor
    // afterwards in either case.
    EXPECT_FALSE(readOnly.valid());
    EXPECT_TRUE(fileBytes(dir / "path.tmp").empty());
    // No client field points at anything.
    const SharedMemBlock& block = *shared->block();
    // The fields keep the values of a newly created block: minus one in the path slot, zero
    // elsewhere.
    EXPECT_EQ(block.hTempFileClient, kInvalidHandleValue);
    EXPECT_EQ(block.hServiceProcessClient, 0u);
    EXPECT_EQ(block.toClient.hBellClient, 0u);
    EXPECT_EQ(block.hMasterBellClient, 0u);
    child->kill();
}

TEST(ServiceSharedMem, SendSucceedsOnlyOnThisMessagesAcknowledgement)
{
    auto shared = CreateSharedMemBlock();
    ASSERT_TRUE(shared);
    auto child = startSleep();
    ASSERT_TRUE(child);
    std::string why;
    // The process must really live during the first two sends, or they would fail because of its
    // end and not for the reason tested.
    ASSERT_TRUE(child->resume(why)) << why;

    // A stale acknowledgement (left by an answer that came too late) is not this one's.
    shared->toClientAck()->set();
    std::wstring failure;
    VL::Test::LogLines log;
    const auto began = steady_clock::now();
    // Had the acknowledgement set above been counted, this would return true at once. Nobody
    // answers this message, so it has to use up its 200 ms.
    EXPECT_FALSE(SharedMemBlockSendMsg(shared.get(), child->handle().get(), 200, MSG_SHARED_MEM_SENDMSG, failure));
    EXPECT_GE(steady_clock::now() - began, milliseconds(190));
    EXPECT_EQ(failure, L"SharedMemBlockSendMsg wait for ack failed with WAIT_TIMEOUT. Error Code = 0");
    EXPECT_TRUE(log.has(L"WAIT_TIMEOUT", L"ERROR"));
    // The opcode stays in the block after a failed send; only the bell is withdrawn.
    EXPECT_EQ(shared->block()->toClient.opcode, MSG_SHARED_MEM_SENDMSG);
    // The abandoned message's bell was taken back.
    EXPECT_FALSE(shared->toClientBell()->tryConsume());

    // A receiver that takes the bell and answers.
    std::thread receiver([&] {
        if (shared->toClientBell()->wait(5000) == VL::Platform::DeviceEvent::WaitResult::Signalled)
            shared->toClientAck()->set();
    });
    // Reuses the string that still holds the time-out text, so the next check also shows that a
    // successful send clears it.
    EXPECT_TRUE(SharedMemBlockSendMsg(shared.get(), child->handle().get(), 5000, MSG_SHARED_MEM_SHUTDOWN, failure));
    EXPECT_TRUE(failure.empty());
    EXPECT_EQ(shared->block()->toClient.opcode, MSG_SHARED_MEM_SHUTDOWN);
    receiver.join();

    // The client's end answers at once, and the bell is taken back.
    std::thread killer([&] {
        std::this_thread::sleep_for(milliseconds(100));
        child->kill();
    });
    const auto waited = steady_clock::now();
    EXPECT_FALSE(SharedMemBlockSendMsg(shared.get(), child->handle().get(), 10000, MSG_SHARED_MEM_SENDMSG, failure));
    killer.join();
    // Well under the 10000 ms time-out, so the end of the process must have woken the wait.
    EXPECT_LT(steady_clock::now() - waited, milliseconds(3000));
    // rfind with position 0 compares only the beginning, leaving the error code at the end of the
    // text open.
    EXPECT_EQ(failure.rfind(L"SharedMemBlockSendMsg wait for ack failed with RECIPIENT_PROCESS_TERMINATED.", 0), 0u);
    EXPECT_FALSE(shared->toClientBell()->tryConsume());

    // A null block is refused with its own text before anything is rung or waited for.
    EXPECT_FALSE(SharedMemBlockSendMsg(nullptr, child->handle().get(), 10, MSG_SHARED_MEM_SENDMSG, failure));
    EXPECT_EQ(failure, L"SharedMemBlockSendMsg pointer is NULL.");
}
