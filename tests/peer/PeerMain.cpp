// The tray-program stand-in: the real MsgClient, driven by a script.
//   command line: --locale <xx> --messagepath <file> (other options ignored)
//   VL_PEER_SCRIPT: script file, one command a line (absent: confirm, then wait for shutdown)
//   VL_PEER_REPORT: JSON lines appended, one per event
//   VL_PEER_RUN_DELAY_MS / VL_PEER_CONFIRM_DELAY_MS: the client's delays (default 0)
// Commands: confirm | send <text> | newprocess <command line>\t<flags> | kill <pid>
//   | alert <id> <value> | raw <opcode> [text] | scribble | shrink | drain-master
//   | stall <ms> | exit-in-callback <code> | wait-messages <n total> <timeoutMs> | sleep <ms>
//   | exit <code> (ends at once, no shutdown) | wait-shutdown <timeoutMs>
// Each message is reported on arrival ("message") and when its callback returns ("handled").
// A 1001 message ends the program: shutdown from the main thread, exit 0. After the script,
// the program waits (at most 120 s) for it, then exits 0.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PeerReport.h"
#include "PeerScript.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/MsgClient/MsgClient.h"
#include "VlAgentCommon/SharedMem/ClientSharedMem.h"

using nlohmann::json;
using VL::Platform::Text::fromUtf8;
using VL::Platform::Text::toUtf8;

namespace {

// Attaches the client to the message path from the command line, then runs the script's commands
// one after another on the main thread. Arriving messages go to onMessage, which updates the count
// and the shutdown flag under stateLock and wakes waitFor, the one place where commands wait.
// Commands that must break the normal protocol bypass the client and write to the shared block or
// its descriptors directly. What happens goes out as report lines, so their order matters as much
// as their content.
std::mutex stateLock;
std::condition_variable stateChanged;
int messagesSeen = 0;
bool shutdownRequested = false;
// Set by the script and read in the callback without stateLock, hence atomic. A stall stays in
// force for later messages until another stall command changes it; 0 ends it.
std::atomic<int> stallMs{0};
// Negative means not armed, because 0 is a valid exit code.
std::atomic<int> exitInCallback{-1};

int number(const std::string& text, int fallback = 0) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The fallback applies only when no digits are found: "12x" gives 12, "x" gives the fallback.
    return end == text.c_str() ? fallback : static_cast<int>(value);
}

int envNumber(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value == nullptr ? fallback : number(value, fallback);
}

void onMessage(std::int32_t id, MsgProtocol& message) {
    VL::Peer::report({{"event", "message"}, {"id", id}, {"text", toUtf8(message.text())}});
    // The exchange takes the code and disarms it in one step. Leaving here skips the "handled"
    // line and the count, so the message stays visibly unfinished.
    const int code = exitInCallback.exchange(-1);
    if (code >= 0) ::_exit(code);
    const int stall = stallMs.load();
    if (stall > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall));
    // The callback's last act: a line present before the acknowledgement shows the order.
    VL::Peer::report({{"event", "handled"}, {"id", id}});
    {
        // Counted after the "handled" line is written, so a wait-messages that succeeds finds the
        // lines of all counted messages already in the report.
        std::lock_guard lock(stateLock);
        ++messagesSeen;
        if (id == static_cast<std::int32_t>(MSG_CLIENT_SHUTDOWN)) shutdownRequested = true;
    }
    stateChanged.notify_all();
}

// Waits for `done` (stateLock held while testing) or the shutdown message; false on time-out.
template <class Done>
bool waitFor(Done done, int timeoutMs) {
    std::unique_lock lock(stateLock);
    // Shutdown also ends the wait with true, so a caller that needs its own condition has to test
    // it again.
    return stateChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return shutdownRequested || done(); });
}

bool shuttingDown() {
    std::lock_guard lock(stateLock);
    return shutdownRequested;
}

[[noreturn]] void endProgram(MsgClient& client) {
    // The "end" line follows the client's shutdown, so its presence shows that shutdown()
    // returned.
    client.shutdown();
    VL::Peer::report({{"event", "end"}});
    std::exit(0);
}

// Sends `opcode` with the item's text and value set as given, straight through the client half.
void sendRaw(MsgClient& client, std::uint32_t opcode, const std::wstring& text, std::uint32_t value) {
    ClientSharedMem* shared = client.attachment();
    std::wstring error;
    bool ok = false;
    json line = {{"event", "reply"}, {"opcode", opcode}};
    if (shared != nullptr) {
        SharedMemItem& item = shared->toService();
        item.value = value;
        // Text that does not fit is never sent: ok stays false, and the result and handles
        // reported below are whatever the item already held.
        if (!putItemText(item, text)) {
            error = L"text too long";
        } else {
            ok = ClientSharedMem::SharedMemBlockSendMsg(shared, opcode, error);
        }
        line["result"] = item.result;
        line["hProcess"] = item.hProcessClient;
        line["hThread"] = item.hThreadClient;
    } else {
        ok = ClientSharedMem::SharedMemBlockSendMsg(nullptr, opcode, error);
    }
    line["ok"] = ok;
    line["error"] = toUtf8(error);
    VL::Peer::report(line);
}

void scribble(MsgClient& client) {
    ClientSharedMem* shared = client.attachment();
    if (shared == nullptr) return;
    SharedMemBlock* block = shared->block();
    std::memset(&block->toService, 0xA5, sizeof block->toService);
    // The length is the block size less the field's offset, so the fill stops exactly at the
    // block's end. Whatever lies between the outgoing item and this field keeps its content.
    std::memset(&block->hServiceProcessClient, 0xA5, kSharedMemBlockSize - offsetof(SharedMemBlock, hServiceProcessClient));
    VL::Peer::report({{"event", "scribble"}});
}

void runCommand(MsgClient& client, const std::string& text) {
    // Split with a limit of 1 for commands that take the whole remainder as one text; the second
    // split, up to 8, serves those with separate arguments.
    const VL::Peer::ScriptLine first = VL::Peer::splitLine(text, 1);
    const std::string& command = first.command;
    const std::string rest = first.arguments.empty() ? std::string() : first.arguments[0];
    const VL::Peer::ScriptLine split = VL::Peer::splitLine(text, 8);
    // A missing argument reads as empty text, which number() turns into its fallback:
    // "wait-messages 3" waits up to 10000 ms.
    const auto arg = [&](std::size_t i) { return i < split.arguments.size() ? split.arguments[i] : std::string(); };

    if (command == "confirm") {
        VL::Peer::report({{"event", "confirm"}, {"ok", client.confirmProcStarted()}});
    } else if (command == "send") {
        MsgProtocol message;
        message.setText(fromUtf8(VL::Peer::unescape(rest)));
        VL::Peer::report({{"event", "send"}, {"ok", client.sendMessageBack(message)}});
    } else if (command == "newprocess") {
        sendRaw(client, MSG_SHARED_MEM_NEWPROCESS, fromUtf8(VL::Peer::unescape(rest)), 0);
    } else if (command == "kill") {
        sendRaw(client, SHARED_MEM_OPCODE_KILL_PROCESS, L"", static_cast<std::uint32_t>(number(arg(0))));
    } else if (command == "alert") {
        sendRaw(client, MSG_SHARED_MEM_ALERT, fromUtf8(VL::Peer::unescape(arg(0))),
                static_cast<std::uint32_t>(number(arg(1))));
    } else if (command == "raw") {
        const VL::Peer::ScriptLine raw = VL::Peer::splitLine(text, 2);
        const std::string body = raw.arguments.size() > 1 ? raw.arguments[1] : std::string();
        sendRaw(client, static_cast<std::uint32_t>(std::strtoul(arg(0).c_str(), nullptr, 10)),
                fromUtf8(VL::Peer::unescape(body)), 0);
    } else if (command == "scribble") {
        scribble(client);
    } else if (command == "shrink") {
        // errno is taken right after each call, and 0 stands for success. Growing is tried
        // whatever shrinking gave, so both outcomes are reported.
        const int shrink = ::ftruncate(ChildHandles::Section, 100) == 0 ? 0 : errno;
        const int grow = ::ftruncate(ChildHandles::Section, 1 << 20) == 0 ? 0 : errno;
        VL::Peer::report({{"event", "shrink"}, {"shrinkErrno", shrink}, {"growErrno", grow}});
    } else if (command == "drain-master") {
        const int flags = ::fcntl(ChildHandles::MasterBell, F_GETFL);
        // Without O_NONBLOCK the read could hang on a bell that has not rung. The flag belongs to
        // the open file description, so every descriptor sharing it is affected, and it is not
        // reset.
        if (flags >= 0) ::fcntl(ChildHandles::MasterBell, F_SETFL, flags | O_NONBLOCK);
        std::uint64_t count = 0;
        const bool drained = ::read(ChildHandles::MasterBell, &count, sizeof count) == sizeof count;
        VL::Peer::report({{"event", "drain-master"}, {"drained", drained}});
    } else if (command == "stall") {
        stallMs.store(number(arg(0)));
    } else if (command == "exit-in-callback") {
        exitInCallback.store(number(arg(0)));
    } else if (command == "wait-messages") {
        const int wanted = number(arg(0));
        const bool ok = waitFor([&] { return messagesSeen >= wanted; }, number(arg(1), 10000));
        std::lock_guard lock(stateLock);
        // The count is tested again because shutdown may have ended the wait: with 3 wanted and 1
        // seen, waitFor gives true but ok is false.
        VL::Peer::report({{"event", "waited"}, {"messages", messagesSeen}, {"ok", ok && messagesSeen >= wanted}});
    } else if (command == "sleep") {
        // A wait that never succeeds by itself, so a shutdown message cuts the sleep short.
        waitFor([] { return false; }, number(arg(0)));
    } else if (command == "exit") {
        // Reported first, since _exit ends the process at once, without exit handlers or the
        // client's shutdown.
        VL::Peer::report({{"event", "exit"}, {"code", number(arg(0))}});
        ::_exit(number(arg(0)));
    } else if (command == "wait-shutdown") {
        // The condition is always false, so true can only mean shutdown. After a time-out the
        // script goes on with its next line.
        if (!waitFor([] { return false; }, number(arg(0), 10000)))
            VL::Peer::report({{"event", "wait-shutdown"}, {"timedOut", true}});
    } else {
        VL::Peer::report({{"event", "unknown-command"}, {"line", text}});
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Taken before the program opens anything itself, so its own files do not appear among the
    // inherited descriptors.
    const json descriptors = VL::Peer::openDescriptors();
    if (const char* path = std::getenv("VL_PEER_REPORT")) VL::Peer::setReportPath(path);

    std::string messagePath;
    json arguments = json::array();
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        arguments.push_back(a);
        if (a == "--messagepath" && i + 1 < argc) messagePath = argv[i + 1];
        // Both spellings are accepted, and the last one given wins; 14 is the length of
        // "--messagepath=".
        if (a.rfind("--messagepath=", 0) == 0) messagePath = a.substr(14);
    }

    MsgClient& client = MsgClient::instance();
    client.setDelays(envNumber("VL_PEER_RUN_DELAY_MS", 0), envNumber("VL_PEER_CONFIRM_DELAY_MS", 0));
    const bool attached = !messagePath.empty() && client.initialize(fromUtf8(messagePath));

    json start = VL::Peer::processFacts(descriptors);
    start["event"] = "start";
    start["argv"] = arguments;
    start["attached"] = attached;
    std::error_code error;
    start["pathfileExists"] = !messagePath.empty() && std::filesystem::exists(messagePath, error);
    // The block is touched only when attached; otherwise the field is null.
    start["block8352"] = attached ? json(client.attachment()->block()->hTempFileClient) : json(nullptr);
    VL::Peer::report(start);

    // Registered before run(), so that no message can arrive without its handler.
    client.setCallback(onMessage);
    client.run();

    const char* scriptPath = std::getenv("VL_PEER_SCRIPT");
    const std::vector<std::string> script =
        scriptPath != nullptr ? VL::Peer::readScript(scriptPath) : std::vector<std::string>{"confirm"};
    for (const auto& line : script) {
        // Checked between commands, so a shutdown that came during one of them drops the rest of
        // the script.
        if (shuttingDown()) endProgram(client);
        runCommand(client, line);
    }
    // A time-out is reported, but the program still ends in the orderly way with exit code 0.
    if (!waitFor([] { return false; }, 120000)) VL::Peer::report({{"event", "wait-shutdown"}, {"timedOut", true}});
    endProgram(client);
}
