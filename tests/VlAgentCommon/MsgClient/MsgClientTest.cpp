/*
 * Each test plays the service against a real client process: ServiceSide owns the block, the
 * events and the path file, and startPeer launches the child with a script of steps. The child
 * writes its observations as JSON lines, which the tests read back through events(). The block and
 * the path file must be prepared before startPeer, and waitEvents("start", 1) must come before the
 * report is read, because the child runs on its own. Most tests end with a shutdown message and
 * then check that the child exits with code 0.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <map>

#include "ServiceSide.h"

namespace {

using VL::Platform::DeviceEvent;
using VL::Test::ServiceSide;
using PairWait = DeviceEvent::PairWait;

// waitPeer polls and returns as soon as the child is reaped, so this long limit costs time only
// when a test fails.
constexpr int kExitWaitMs = 15000;

// Takes the raw waitpid status. A timeout (nullopt) and death by a signal both give false, and
// WIFEXITED comes first because WEXITSTATUS means something only after a normal exit.
bool exitedWith(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

TEST(MsgClient, AttachTakesTheInheritedBlockAndRemovesThePathFile) {
    ServiceSide service;
    ASSERT_TRUE(service.startPeer({"wait-shutdown 10000"}));
    ASSERT_TRUE(service.waitEvents("start", 1));
    const auto start = service.events("start").at(0);
    EXPECT_TRUE(start["attached"].get<bool>());
    EXPECT_FALSE(start["pathfileExists"].get<bool>());
    EXPECT_EQ(start["block8352"].get<std::uint64_t>(), 0u);
    // ServiceSide sets this field to kInvalidHandleValue before the start, so zero shows that the
    // attaching client reached the block itself.
    EXPECT_EQ(service.block()->hTempFileClient, 0u);
    // What the client found at the inherited numbers (the test process may leak others).
    std::map<int, std::string> fds;
    // JSON object keys are strings, so the descriptor numbers are parsed back to int.
    for (const auto& [fd, target] : start["fdTargets"].items()) fds[std::stoi(fd)] = target.get<std::string>();
    const auto numbers = start["fds"].get<std::vector<int>>();
    // Compared before the lookups below, because operator[] adds an empty entry for a missing
    // number and would change the size. Such an entry then fails its own comparison instead of
    // throwing.
    EXPECT_EQ(numbers.size(), fds.size());
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_EQ(fds[3], "anon_inode:[pidfd]");
    EXPECT_EQ(fds[4].rfind("/memfd:", 0), 0u) << fds[4];
    EXPECT_EQ(fds[5], service.pathFile().string());
    // The link text is the same for all five events, so a swapped pair would pass here. The order
    // is toClientBell 6, toClientAck 7, toServiceBell 8, toServiceAck 9, masterBell 10, and it is
    // the message exchanges in the other tests that depend on it.
    for (int fd = 6; fd <= 10; ++fd) EXPECT_EQ(fds[fd], "anon_inode:[eventfd]") << fd;

    EXPECT_EQ(service.send(MSG_SHARED_MEM_SHUTDOWN, L""), PairWait::Signalled);
    // Once the child has been reaped its report can't grow, so the counts below need no
    // waitEvents.
    EXPECT_TRUE(exitedWith(service.waitPeer(kExitWaitMs), 0));
    const auto messages = service.events("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["id"], 1001);
    EXPECT_EQ(messages[0]["text"], "1001");
    EXPECT_EQ(service.events("end").size(), 1u);
}

TEST(MsgClient, RefusesWhatIsNotTheInheritedSealedBlock) {
    struct Case {
        const char* name;
        std::wstring fileText;
        std::size_t memfdSize;   // 0: the real block
        bool sealed;
        bool removeFile;
    };
    // In the child, 4 is the section and 7 is toClientAck, so the "7" row names an open descriptor
    // of the wrong kind. The last two rows name the right number, which leaves only the size or
    // the missing seals as grounds for refusal.
    const std::vector<Case> cases = {
        {"not a number", L"abc", 0, true, false},
        {"empty file", L"", 0, true, false},
        {"another descriptor's number", L"7", 0, true, false},
        {"no path file", L"4", 0, true, true},
        {"memfd under the block's size", L"4", 4096, true, false},
        {"unsealed memfd", L"4", kSharedMemBlockSize, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceSide service;
        service.writePathFile(c.fileText);
        // Must happen before startPeer, which then fails to open the file and leaves the child
        // without descriptor 5, while the section at 4 is still handed over.
        if (c.removeFile) std::filesystem::remove(service.pathFile());
        // replaceSection stores just the number, so this owner has to outlive startPeer, which
        // makes the duplicate for the child.
        VL::Platform::UniqueFd replacement;
        if (c.memfdSize != 0) {
            // Without MFD_ALLOW_SEALING a memfd starts with further seals forbidden, and
            // F_ADD_SEALS would fail.
            replacement.reset(::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
            // The size is set before sealing, since F_SEAL_GROW would stop the file from growing
            // from zero.
            ASSERT_EQ(::ftruncate(replacement.get(), static_cast<off_t>(c.memfdSize)), 0);
            if (c.sealed) {
                ASSERT_EQ(::fcntl(replacement.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
            }
            service.replaceSection(replacement.get());
        }
        ASSERT_TRUE(service.startPeer({"confirm"}));
        ASSERT_TRUE(service.waitEvents("start", 1));
        const auto start = service.events("start").at(0);
        EXPECT_FALSE(start["attached"].get<bool>());
        EXPECT_EQ(start["pathfileExists"].get<bool>(), !c.removeFile);
        // block() is still the original section even after replaceSection, so this check tells
        // something only in the rows that hand over the real block.
        EXPECT_EQ(service.block()->hTempFileClient, kInvalidHandleValue);
        // Unattached, the default script's confirmation fails without ringing anything.
        ASSERT_TRUE(service.waitEvents("confirm", 1));
        EXPECT_FALSE(service.events("confirm").at(0)["ok"].get<bool>());
        EXPECT_FALSE(service.masterBell->tryConsume());
    }
}

TEST(MsgClient, ServiceMessagesReachTheCallbackBeforeTheirAcknowledgement) {
    struct Case {
        const char* name;
        std::uint32_t opcode;
        std::wstring text;
        std::uint32_t value;
        // -1 can't mark "no callback" because it is the id expected for an alert without text.
        int id;                  // -2: no callback
        std::string reported;
    };
    // A leading number becomes the id, and text without one gives 0. An alert is reported as id,
    // text and value, so "7" with value 9 becomes "7\t7\t9"; with empty text the text field drops
    // out and "-1\t5" remains.
    const std::vector<Case> cases = {
        {"configuration", MSG_SHARED_MEM_SENDMSG, L"2\tname#id\u00e9\U0001F600", 0, 2, "2\tname#id\xC3\xA9\xF0\x9F\x98\x80"},
        {"id that is not a number", MSG_SHARED_MEM_SENDMSG, L"abc\tx", 0, 0, "abc\tx"},
        {"alert with an id", MSG_SHARED_MEM_ALERT, L"7", 9, 7, "7\t7\t9"},
        {"alert without text", MSG_SHARED_MEM_ALERT, L"", 5, -1, "-1\t5"},
        {"unknown opcode", 999, L"5\tignored", 0, -2, ""},
    };
    ServiceSide service;
    // The stall keeps each callback busy: an acknowledgement sent before it returned would
    // arrive before its "handled" line.
    ASSERT_TRUE(service.startPeer({"stall 200", "wait-shutdown 30000"}));
    ASSERT_TRUE(service.waitEvents("start", 1));
    // One client serves all rows, so the counts add up from row to row.
    std::size_t expectedMessages = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(service.send(c.opcode, c.text, c.value), PairWait::Signalled);
        // Read at once, without waitEvents: waiting here would hide an acknowledgement that came
        // before the callback had finished.
        const auto messages = service.events("message");
        // An unknown opcode is still acknowledged, as the send above requires, but adds no message
        // line.
        if (c.id == -2) {
            EXPECT_EQ(messages.size(), expectedMessages);
            continue;
        }
        ASSERT_EQ(messages.size(), ++expectedMessages);
        EXPECT_EQ(service.events("handled").size(), expectedMessages);
        EXPECT_EQ(messages.back()["id"].get<int>(), c.id);
        EXPECT_EQ(messages.back()["text"].get<std::string>(), c.reported);
    }
    EXPECT_EQ(service.send(MSG_SHARED_MEM_SHUTDOWN, L""), PairWait::Signalled);
    EXPECT_TRUE(exitedWith(service.waitPeer(kExitWaitMs), 0));
    EXPECT_EQ(service.events("message").size(), expectedMessages + 1);
    EXPECT_EQ(service.events("message").back()["id"], 1001);
}

TEST(MsgClient, ServiceEndReachesTheCallbackOnceAndEndsTheClientAtOnce) {
    ServiceSide service;
    ASSERT_TRUE(service.startPeer({"wait-shutdown 60000"}));
    ASSERT_TRUE(service.waitEvents("start", 1));
    const auto before = std::chrono::steady_clock::now();
    // Closing the gate ends the service process, and endService reaps it before returning, so the
    // client's descriptor 3 has signalled by then.
    service.endService();
    // Seen within one wait slice; shutdown then joins a thread that has already left.
    EXPECT_TRUE(exitedWith(service.waitPeer(kExitWaitMs), 0));
    // Far below the script's 60 seconds, so the exit can't come from the script's own wait running
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    const auto messages = service.events("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["id"], 1001);
    // The callback gets the same id 1001 as for a shutdown message, but no message was sent, so
    // there is nothing to acknowledge.
    EXPECT_FALSE(service.toClientAck->tryConsume());
    EXPECT_EQ(service.events("end").size(), 1u);
}

TEST(MsgClient, ClientRequestsCarryTheirFieldsAndReplies) {
    ServiceSide service;
    const std::string longText(1024, 'x');
    ASSERT_TRUE(service.startPeer({"confirm", "send 8\\tHOST\\\\user", "send " + longText,
                                   "newprocess /bin/true --flag\\t16", "kill 1234", "wait-shutdown 30000"}));

    auto request = service.takeRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->opcode, MSG_ACT_PROC_STARTED);
    EXPECT_EQ(request->result, 1u);
    service.toServiceAck->set();
    ASSERT_TRUE(service.waitEvents("confirm", 1));
    EXPECT_TRUE(service.events("confirm")[0]["ok"].get<bool>());

    request = service.takeRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->opcode, MSG_SHARED_MEM_SENDMSG);
    EXPECT_EQ(request->text, L"8\tHOST\\user");
    service.toServiceAck->set();
    // Both send lines can be awaited after one acknowledgement because the second send fails
    // locally. Had it rung, the next takeRequest would return it instead of the new-process
    // request.
    ASSERT_TRUE(service.waitEvents("send", 2));
    // The text of 1024 units is refused before anything rings.
    EXPECT_TRUE(service.events("send")[0]["ok"].get<bool>());
    EXPECT_FALSE(service.events("send")[1]["ok"].get<bool>());

    request = service.takeRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->opcode, MSG_SHARED_MEM_NEWPROCESS);
    EXPECT_EQ(request->text, L"/bin/true --flag\t16");
    // The reply fields go in before the acknowledgement, since the client may read them as soon as
    // it wakes. Overwriting the item is fine here, as takeRequest has already copied it.
    service.block()->toService.result = 0;
    service.block()->toService.hProcessClient = 11;
    service.block()->toService.hThreadClient = 12;
    service.toServiceAck->set();
    ASSERT_TRUE(service.waitEvents("reply", 1));
    auto reply = service.events("reply")[0];
    EXPECT_TRUE(reply["ok"].get<bool>());
    EXPECT_EQ(reply["hProcess"], 11);
    EXPECT_EQ(reply["hThread"], 12);

    request = service.takeRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->opcode, SHARED_MEM_OPCODE_KILL_PROCESS);
    EXPECT_EQ(request->value, 1234u);
    service.block()->toService.result = 5;
    service.toServiceAck->set();
    ASSERT_TRUE(service.waitEvents("reply", 2));
    reply = service.events("reply")[1];
    // ok stays true with a result of 5: it reports that the exchange was answered, and the result
    // travels separately.
    EXPECT_TRUE(reply["ok"].get<bool>());
    EXPECT_EQ(reply["result"], 5);

    EXPECT_EQ(service.send(MSG_SHARED_MEM_SHUTDOWN, L""), PairWait::Signalled);
    EXPECT_TRUE(exitedWith(service.waitPeer(kExitWaitMs), 0));
}

TEST(MsgClient, UnansweredSendTimesOutTakesBackItsBellAndIgnoresALateAck) {
    ServiceSide service;
    // The 300 ms sleep leaves room to set the late acknowledgement between the two requests. Set
    // after the second bell, it would count as that request's answer.
    ASSERT_TRUE(service.startPeer({"raw 1002 first", "sleep 300", "raw 1002 second", "wait-shutdown 30000"}));
    // Rung, never acknowledged.
    ASSERT_EQ(service.masterBell->wait(10000), DeviceEvent::WaitResult::Signalled);
    ASSERT_TRUE(service.waitEvents("reply", 1, 15000));
    auto reply = service.events("reply")[0];
    EXPECT_FALSE(reply["ok"].get<bool>());
    EXPECT_EQ(reply["error"], "SharedMemBlockSendMsg wait for ack failed with WAIT_TIMEOUT. Error Code = 0");
    EXPECT_FALSE(service.toServiceBell->tryConsume()) << "the abandoned bell is still set";

    // The late acknowledgement of the first request must not answer the second.
    service.toServiceAck->set();
    auto request = service.takeRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->text, L"second");
    // Gives a wrongly accepted old acknowledgement time to show up as a second reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(service.events("reply").size(), 1u);
    service.toServiceAck->set();
    ASSERT_TRUE(service.waitEvents("reply", 2));
    EXPECT_TRUE(service.events("reply")[1]["ok"].get<bool>());

    EXPECT_EQ(service.send(MSG_SHARED_MEM_SHUTDOWN, L""), PairWait::Signalled);
    EXPECT_TRUE(exitedWith(service.waitPeer(kExitWaitMs), 0));
}

// The stand-in's misbehaviours that the service's tests rely on.
TEST(MsgClient, StandInScribblesAndCannotResizeTheSealedBlock) {
    ServiceSide service;
    // A marker in the other item, to show that scribbling starts at toService and leaves toClient
    // alone.
    service.block()->toClient.opcode = 77;
    ASSERT_TRUE(service.startPeer({"shrink", "scribble", "drain-master", "wait-shutdown 10000"}));
    // The last of the three steps, so the shrink and scribble results are there too.
    ASSERT_TRUE(service.waitEvents("drain-master", 1));
    const auto shrink = service.events("shrink").at(0);
    EXPECT_EQ(shrink["shrinkErrno"], EPERM);
    EXPECT_EQ(shrink["growErrno"], EPERM);
    EXPECT_FALSE(service.events("drain-master").at(0)["drained"].get<bool>());
    const auto* bytes = reinterpret_cast<const unsigned char*>(service.block());
    std::size_t scribbled = 0;
    // Each comparison adds 0 or 1, so the sum equals the length of the range only if every byte
    // from toService to the end of the block was overwritten.
    for (std::size_t i = offsetof(SharedMemBlock, toService); i < kSharedMemBlockSize; ++i) scribbled += bytes[i] == 0xA5;
    EXPECT_EQ(scribbled, kSharedMemBlockSize - offsetof(SharedMemBlock, toService));
    EXPECT_EQ(service.block()->toClient.opcode, 77u);
    EXPECT_EQ(service.send(MSG_SHARED_MEM_SHUTDOWN, L""), PairWait::Signalled);
    EXPECT_TRUE(exitedWith(service.waitPeer(kExitWaitMs), 0));
}

}  // namespace
