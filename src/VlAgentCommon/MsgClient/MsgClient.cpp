/*
 * Connects this process to a service through shared memory and carries messages both ways.
 * initialize() reads a handle from a path file and attaches with it; run() then starts a wait
 * thread that turns each incoming item into a MsgProtocol, hands it to the callback and
 * acknowledges it. Answers go out on the caller's thread through confirmProcStarted() and
 * sendMessageBack(), which share _sendLock with attaching and closing. Call initialize() before
 * run(), since a thread started without an attachment ends at once. shutdown() stops the thread
 * first and closes the attachment after it.
 */
#include "VlAgentCommon/MsgClient/MsgClient.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/SharedMem/ClientSharedMem.h"

using VL::Enums::LogLevel;

namespace {

// At most this much of the path file is read: ten whole UTF-16 units and one odd byte, which forms
// no unit.
constexpr std::streamsize kPathFileBytes = 21;
// Upper limit of one wait, and so roughly how long an idle wait thread takes to notice that
// _running was cleared.
constexpr int kWaitSliceMs = 1000;

// Decimal text to a number: optional sign, at least one digit, stops at the first other
// character. False when there is no digit.
bool parseHandle(const std::wstring& text, std::int64_t& value) {
    // For example, "-12x" gives -12 and "+7" gives 7, while "x7" or a lone "-" returns false and
    // leaves value untouched.
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
    const std::size_t digits = i;
    std::int64_t number = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) number = number * 10 + (text[i] - L'0');
    if (i == digits) return false;
    value = negative ? -number : number;
    return true;
}

// A field read as an unsigned decimal number; 0 when it holds no digits.
std::int32_t messageId(const std::wstring& field) {
    // The value is reduced to 32 bits and then read as signed, so "4294967295" becomes -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::wcstoul(field.c_str(), nullptr, 10)));
}

void sleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

MsgClient::MsgClient() {
    VL_LOG(LogLevel::INFO, LogCategory::SHAREDMEM, L"MsgClient constructor called");
    DbgPrintW(L"MsgClient constructor start\n");
}

MsgClient::~MsgClient() {
    // The program ending from inside the callback: the wait thread is this thread.
    if (_thread.joinable() && _thread.get_id() == std::this_thread::get_id()) _thread.detach();
    // A thread that ended by itself still has to be joined, and an attachment closed.
    if (_running.load() || _thread.joinable() || _shared) shutdown();
}

MsgClient& MsgClient::instance() {
    // Built at the first call and destroyed at process exit, where the destructor closes what is
    // still open.
    static MsgClient client;
    return client;
}

void MsgClient::setDelays(int runDelayMs, int confirmDelayMs) {
    _runDelayMs = runDelayMs;
    _confirmDelayMs = confirmDelayMs;
}

// The wait thread reads _callback without a lock, so set it before run(). Without a callback,
// messages are still acknowledged but reach nobody.
void MsgClient::setCallback(Callback callback) { _callback = std::move(callback); }

// Returns true only once attached. Each failure after the path file is opened leaves _shared
// empty, so a later call can try again.
bool MsgClient::initialize(const std::wstring& path) {
    VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"Shared memory communiction addresss %s", path);
    DbgPrintW(L"Shared memory communiction addresss %s", path);
    _path = path;
    // Held to the end, so no send sees a half-finished attachment.
    std::lock_guard lock(_sendLock);
    if (_shared) {
        // The inherited descriptors are already ours; a second attach would own them twice.
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"MsgClient is attached already.");
        return false;
    }

    const std::filesystem::path file(VL::Platform::Text::toUtf8(path));
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"Create temp file FAIL!! Errorcode = %u",
               static_cast<std::uint32_t>(errno));
        return false;
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"Create temp file success!!");
    char bytes[kPathFileBytes] = {};
    in.read(bytes, kPathFileBytes);
    const std::streamsize count = in.gcount();
    // errno says something only after a real read error; an empty file just reaches its end and is
    // reported with code 0.
    const int readError = in.bad() ? errno : 0;
    in.close();
    if (count <= 0) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"ReadFile() failed. Error code : %u, buffer length = %d",
               static_cast<std::uint32_t>(readError), static_cast<std::int32_t>(count));
        return false;
    }
    // Whole UTF-16 units only, up to the first zero.
    const std::wstring text = VL::Platform::Text::fromUtf16le(reinterpret_cast<const std::uint8_t*>(bytes),
                                                              static_cast<std::size_t>(count));
    VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"ReadFile() buff = %s length = %d", text,
           static_cast<std::int32_t>(count));

    try {
        std::int64_t handle = 0;
        // Text without a number skips the attach and ends in the same failure branch as an attach
        // that returned nothing.
        if (parseHandle(text, handle)) _shared = ClientSharedMem::GetSharedMemBlock(handle);
        if (!_shared) {
            const std::uint32_t error = static_cast<std::uint32_t>(errno);
            VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM,
                   L"MsgClient::GetSharedMemBlock failed -- handle content was : %s (Errorcode: %u)", text, error);
            DbgPrintW(L"MsgClient::GetSharedMemBlock failed -- handle content was : %s (Errorcode: %u)", text, error);
            return false;
        }
        VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"MsgClient::GetSharedMemBlock success");
        // No delete-on-close here: the path file goes now, with our copy of its descriptor.
        std::error_code removeError;
        std::filesystem::remove(file, removeError);
        _shared->closeTempFile();
        VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"Exit initalize()");
        return true;
    } catch (const std::exception& e) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM,
               L"Unexpected erro while getting shared memory. Errorcode = %u, reason: %S",
               static_cast<std::uint32_t>(errno), e.what());
        // Without this, an exception after the attach would leave _shared set, and the next
        // initialize() would refuse to run.
        _shared.reset();
        return false;
    }
}

// Returns true in each case, even without an attachment, so the result doesn't prove that messages
// are being received. A thread that ended by itself stays joinable, so a new one starts only after
// shutdown().
bool MsgClient::run() {
    if (_thread.joinable()) return true;
    // Set here, not in the thread: a shutdown() right after run() must find it set to clear.
    if (_shared) _running.store(true);
    _thread = std::thread([this] { handlingRequests(); });
    // Gives the new thread time to begin waiting before the caller goes on; a delay of 0 or less
    // skips this.
    sleepMs(_runDelayMs);
    return true;
}

// Body of the wait thread. It handles one item at a time, and the callback runs right here, so a
// slow callback delays the acknowledgement and with it the service's next message.
void MsgClient::handlingRequests() {
    VL_LOG(LogLevel::INFO, LogCategory::SHAREDMEM, L"MsgClient start waiting message");
    DbgPrintW(L"MsgClient start waiting message");
    if (!_shared) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"Run MsgClient failed -- SharedMemBlock is NULL");
        DbgPrintW(L"Ren MsgClient failed -- SharedMemBlock is NULL");
        return;
    }
    const auto deliver = [this](std::int32_t id, MsgProtocol& message) {
        if (_callback) _callback(id, message);
    };
    while (_running.load()) {
        const ClientSharedMem::Wake wake = _shared->waitForMessage(kWaitSliceMs);
        if (wake == ClientSharedMem::Wake::TimedOut) continue;
        if (wake == ClientSharedMem::Wake::Failed) {
            // A wait that fails at once would otherwise spin.
            sleepMs(100);
            continue;
        }
        if (wake == ClientSharedMem::Wake::ServiceEnded) {
            VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"Got local shutdown notification.");
            VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"Send : MSG_SHARED_MEM_SHUTDOWN.");
            // Cleared before the callback runs. The callback gets the same MSG_CLIENT_SHUTDOWN as
            // for a requested shutdown, but the loop is left without an acknowledgement because
            // the service has ended.
            _running.store(false);
            MsgProtocol message;
            message.appendUInt(MSG_CLIENT_SHUTDOWN);
            deliver(static_cast<std::int32_t>(MSG_CLIENT_SHUTDOWN), message);
            break;
        }

        SharedMemItem& item = _shared->toClient();
        const std::uint32_t opcode = item.opcode;
        MsgProtocol message;
        switch (opcode) {
        case MSG_SHARED_MEM_SHUTDOWN:
            VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"Message code: MSG_SHARED_MEM_SHUTDOWN.");
            // The loop ends at its next check, after the acknowledgement below has gone out.
            _running.store(false);
            message.appendUInt(MSG_CLIENT_SHUTDOWN);
            deliver(static_cast<std::int32_t>(MSG_CLIENT_SHUTDOWN), message);
            break;
        case MSG_SHARED_MEM_SENDMSG: {
            message.setText(takeItemText(item));
            // Takes the id off the front, so the callback starts reading at the field after it.
            const std::int32_t id = messageId(message.nextToken());
            VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"Message code: MSG_SHARED_MEM_SENDMSG, msgID = %d", id);
            deliver(id, message);
            break;
        }
        case MSG_SHARED_MEM_ALERT: {
            const std::wstring text = takeItemText(item);
            const std::uint32_t value = item.value;
            // Stays -1 when the alert carries no text; the message then holds just -1 and the
            // value.
            std::int32_t id = -1;
            if (!text.empty()) {
                message.setText(text);
                id = messageId(message.nextToken());
            }
            // Stored before delivery, so the callback already finds the new value there.
            _lastAlert.store(value);
            // Undoes the read of the id: the callback sees the text from its first field, with the
            // id and the value appended.
            message.setReadPosition(0);
            message.appendInt(id).appendUInt(value);
            VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"Message code: MSG_SHARED_MEM_ALERT, msgID = %d", id);
            deliver(id, message);
            break;
        }
        // Unknown opcodes are dropped but still acknowledged.
        default:
            break;
        }
        // Only now may the service send the next message into item 0.
        _shared->acknowledge();
    }
    VL_LOG(LogLevel::INFO, LogCategory::SHAREDMEM, L"MsgClient STOP waiting message");
}

bool MsgClient::confirmProcStarted() {
    // Waits before taking the lock, so other sends aren't held up during the delay.
    sleepMs(_confirmDelayMs);
    std::wstring error;
    std::lock_guard lock(_sendLock);
    // Must be in the item before the send announces it to the service.
    if (_shared) _shared->toService().result = 1;
    const bool sent = ClientSharedMem::SharedMemBlockSendMsg(_shared.get(), MSG_ACT_PROC_STARTED, error);
    if (sent) {
        VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"MsgClient MSG_ACT_PROC_STARTED has been executed.");
        DbgPrintW(L"MsgClient MSG_ACT_PROC_STARTED has been executed.");
    } else {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"MsgClient MSG_ACT_PROC_STARTED has Error. Error Message %s",
               error);
    }
    return sent;
}

bool MsgClient::sendMessageBack(const MsgProtocol& message) {
    const MsgProtocol copy(message);
    // Covers both filling the item and sending it; otherwise a second sender could replace the
    // text in between.
    std::lock_guard lock(_sendLock);
    // The one failure here that is not logged.
    if (!_shared) return false;
    std::wstring error;
    bool sent = false;
    if (!putItemText(_shared->toService(), copy.text())) {
        // Cutting would change the message's meaning; refuse it instead.
        error = L"The message text needs 1024 UTF-16 units or more.";
    } else {
        sent = ClientSharedMem::SharedMemBlockSendMsg(_shared.get(), MSG_SHARED_MEM_SENDMSG, error);
    }
    if (sent) {
        VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"MSG_SHARED_MEM_SENDMSG has been executed.");
    } else {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"MsgClient MSG_SHARED_MEM_SENDMSG has Error. Error Message %s",
               error);
        DbgPrintW(L"MsgClient MSG_SHARED_MEM_SENDMSG has Error. Error Message %s", error);
    }
    return sent;
}

// Can be called again after it has finished: with no thread and no attachment left, it only writes
// the log line.
void MsgClient::shutdown() {
    _running.store(false);
    if (_thread.joinable()) {
        if (_thread.get_id() == std::this_thread::get_id()) {
            // Called from the callback: the loop ends once it returns; the attachment stays
            // for the acknowledgement, and the owner's own shutdown joins and closes.
            return;
        }
        // Joined before _sendLock is taken: the callback may be inside sendMessageBack() waiting
        // for that lock, and joining while holding it would block both threads for good.
        _thread.join();
    }
    _thread = std::thread();
    {
        // A send in progress on another thread finishes before its descriptors go.
        std::lock_guard lock(_sendLock);
        // From here on sendMessageBack() returns false, and initialize() may attach anew.
        _shared.reset();
    }
    VL_LOG(LogLevel::INFO, LogCategory::SHAREDMEM, L"MsgClient EXIT");
}
