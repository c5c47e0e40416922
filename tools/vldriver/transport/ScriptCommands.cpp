/*
 * Turns one line of JSON into queued driver events or a reply. run wraps runCommand so that an
 * exception becomes an error reply; runCommand picks the handler by "op", and the handlers build
 * PendingEvent objects, lay the script's fields over them and hand them to the shared DriverState.
 * Handlers finish their checks before they queue, so a command that fails queues nothing. A wait
 * is not answered here: its outcome only tells the caller what to wait for and until when.
 */
#include "ScriptCommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "JsonFields.h"
#include "Keelhold/DriverAdapter/DriverProtocol.h"
#include "Listener.h"
#include "NtImagePath.h"
#include "Platform/Text/Utf.h"

namespace VlDriver {

namespace P = VL::DriverAdapter;
using nlohmann::json;

namespace {

// Bounds one execute command, which opens the image once for each event and keeps all those
// descriptors until the events are queued.
constexpr std::size_t MaxCount = 100000;

json failure(const std::string& why) { return {{"ok", false}, {"error", why}}; }

// A regular file, or the null device (the empty image that scripts use by default): opening
// a FIFO or another device could wait for ever or have effects. The open does not wait
// (O_NONBLOCK), and the descriptor is made blocking again for its reader.
VL::Platform::SharedHandlePtr openImage(const std::string& path, std::string& error) {
    // O_NOCTTY keeps a terminal given as the image from becoming the controlling terminal before
    // the type check below refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = "cannot open image " + path + ": " + describeErrno(errno);
        return nullptr;
    }
    auto handle = VL::Platform::SharedHandle::adopt(fd);
    struct stat info {};
    const bool known = ::fstat(fd, &info) == 0;
    // Recognised by device number, not by path, so another node or a link that leads to the null
    // device passes too. If fstat failed, info is still all zero and this is false.
    const bool nullDevice = S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3);
    if (!known || !(S_ISREG(info.st_mode) || nullDevice)) {
        error = "image " + path + " is not a regular file";
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return handle;
}

// Two digits make one byte, in either case: "4aF0" gives 0x4A and 0xF0. Empty text is valid and
// gives no bytes. On false, out may already hold the bytes before the bad digit, so the caller
// must discard it.
bool parseHex(const std::string& text, std::vector<std::uint8_t>& out) {
    if (text.size() % 2 != 0) return false;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return true;
}

}  // namespace

// Each field falls back to the value already in the entry, so what the caller set before this call
// is a default and what it sets afterwards cannot be changed by the script. execute uses both
// sides: process id and path come before the call, the echo value after it.
void ScriptCommands::applyFields(const json& command, PendingEvent& event) {
    P::DriverEventEntry& e = event.entry;
    e.processId = unsignedField<std::uint64_t>(command, "pid", e.processId);
    e.parentProcessId = unsignedField<std::uint64_t>(command, "parent", e.parentProcessId);
    e.fileHandle = unsignedField<std::uint64_t>(command, "handle", e.fileHandle);
    e.reportForProcess = unsignedField<std::uint32_t>(command, "report", e.reportForProcess);
    e.argument = unsignedField<std::uint32_t>(command, "argument", e.argument);
    e.deviceNameLength = unsignedField<std::uint16_t>(command, "deviceNameLength", e.deviceNameLength);
    e.isRemote = unsignedField<std::uint8_t>(command, "isRemote", e.isRemote);
    e.module = unsignedField<std::uint8_t>(command, "module", e.module);
    if (command.contains("path")) {
        e.path = VL::Platform::Text::fromUtf8(textField(command, "path", std::string()));
    }
    // Kept apart from entry.requestType, and set only if the script names a type, so that a given
    // 0 differs from no type at all.
    if (command.contains("type")) event.fixedType = unsignedField<std::uint32_t>(command, "type", 0);
}

json ScriptCommands::execute(const json& command) {
    const std::size_t count = unsignedField<std::size_t>(command, "count", 1);
    // Checked before anything is opened. Zero is refused too, as it would give a success reply
    // with nothing queued.
    if (count == 0 || count > MaxCount) return failure("count out of range");
    const std::string image = textField(command, "image", "/dev/null");
    // Whether an echo was given is noted separately, because 0 is itself a value a script may ask
    // for.
    const bool echoGiven = command.contains("echo");
    const std::uint64_t firstEcho = unsignedField<std::uint64_t>(command, "echo", 0);
    // Every entry is made before any is queued: a failure leaves nothing behind.
    std::vector<PendingEvent> events;
    std::vector<std::uint64_t> echoes;
    for (std::size_t i = 0; i < count; ++i) {
        PendingEvent event;
        std::string error;
        // Opened anew for each event, so no two events share a descriptor and closing one leaves
        // the others usable.
        event.image = openImage(image, error);
        if (!event.image) {
            // Their descriptors are free again before anything else runs.
            for (auto& made : events) made.image->close();
            events.clear();
            return failure(error);
        }
        event.entry.requestType = P::REQUEST_EXECUTE;
        event.entry.processId = 4242;
        const int fd = event.image->value();
        const NtImagePath nt = toNtImagePath(_drives, image, fd);
        event.entry.path = nt.path;
        event.entry.deviceNameLength = nt.deviceNameLength;
        event.entry.isRemote = nt.isRemote ? 1 : 0;
        // After the path fields, so that the script can replace what was computed from the image;
        // before the echo, which therefore wins over a "parent" field.
        applyFields(command, event);
        // The echo value: as given, or a fresh sequence cookie.
        event.entry.parentProcessId = echoGiven ? firstEcho + i : _sequence + i + 1;
        echoes.push_back(event.entry.parentProcessId);
        events.push_back(std::move(event));
    }
    // Advanced only once every entry exists, so a command that failed on its image uses up no
    // cookies.
    if (!echoGiven) _sequence += count;
    for (auto& event : events) _state.queue(std::move(event));
    return {{"ok", true}, {"echo", echoes}};
}

json ScriptCommands::fileEvent(const json& command, std::uint32_t kind) {
    PendingEvent event;
    event.entry.requestType = kind;
    applyFields(command, event);
    bool forProcess = false;
    // Asked after applyFields, since the process id comes from the script. The call also fills
    // forProcess, which is used below.
    const bool reported =
        _state.reportsFilesOf(static_cast<std::uint32_t>(event.entry.processId), forProcess);
    // An event the filter drops is still a success for the script; "queued" tells the two cases
    // apart.
    if (!reported && !flagField(command, "force", false)) return {{"ok", true}, {"queued", false}};
    // A "report" given by the script stands, even an explicit 0; the computed flag fills in only
    // when the field is absent.
    if (kind == P::REQUEST_FILE_OPEN && command.find("report") == command.end()) {
        event.entry.reportForProcess = forProcess ? 1 : 0;
    }
    _state.queue(std::move(event));
    return {{"ok", true}, {"queued", true}};
}

json ScriptCommands::raw(const json& command) {
    PendingEvent event;
    event.raw = true;
    if (!parseHex(textField(command, "hex", std::string()), event.rawBytes)) {
        return failure("bad hex");
    }
    // The limit is on the decoded bytes, so the hex text may be twice as long.
    if (event.rawBytes.size() > P::EVENT_BUFFER_SIZE) return failure("batch too large");
    if (auto it = command.find("images"); it != command.end()) {
        if (!it->is_array()) return failure("field \"images\" must be an array of paths");
        // Images keep the order of the array. One that cannot be opened ends the command before
        // the queue call, so no batch goes out with part of its images.
        for (const auto& path : *it) {
            if (!path.is_string()) return failure("bad image");
            std::string error;
            auto handle = openImage(path.get<std::string>(), error);
            if (!handle) return failure(error);
            event.rawImages.push_back(std::move(handle));
        }
    }
    _state.queue(std::move(event));
    return {{"ok", true}};
}

ScriptOutcome ScriptCommands::run(const std::string& line) {
    try {
        return runCommand(line);
    } catch (const std::exception& error) {
        // A field of the wrong JSON type: the script's fault, not the driver's end.
        ScriptOutcome outcome;
        // The outcome is a fresh one with deferred and quit false, so a command that threw is
        // answered at once and never ends the driver.
        outcome.reply = failure(error.what());
        return outcome;
    }
}

ScriptOutcome ScriptCommands::runCommand(const std::string& line) {
    ScriptOutcome outcome;
    // Parsing with exceptions off gives a discarded value for bad text. Valid JSON that is no
    // object, such as [1], is refused by the same test.
    json command = json::parse(line, nullptr, false);
    if (command.is_discarded() || !command.is_object()) {
        outcome.reply = failure("not a JSON object");
        return outcome;
    }
    const std::string op = textField(command, "op", std::string());
    // For events that need nothing but a kind and the script's fields.
    const auto simple = [&](std::uint32_t kind) {
        PendingEvent event;
        event.entry.requestType = kind;
        applyFields(command, event);
        _state.queue(std::move(event));
        return json{{"ok", true}};
    };
    // For entries that carry a single argument, read by the caller from a field name of its own
    // ("flag" or "size").
    const auto notice = [&](std::uint32_t kind, std::uint32_t argument) {
        _state.queue(PendingEvent::notice(kind, argument));
        return json{{"ok", true}};
    };
    if (op == "execute") {
        outcome.reply = execute(command);
    } else if (op == "create") {
        outcome.reply = simple(P::REQUEST_PROCESS_CREATE);
    } else if (op == "exit") {
        outcome.reply = simple(P::REQUEST_PROCESS_EXIT);
    } else if (op == "fileOpen") {
        outcome.reply = fileEvent(command, P::REQUEST_FILE_OPEN);
    } else if (op == "renameSource") {
        outcome.reply = fileEvent(command, P::REQUEST_RENAME_SOURCE);
    } else if (op == "renameTarget") {
        outcome.reply = fileEvent(command, P::REQUEST_RENAME_TARGET);
    } else if (op == "eventsLost") {
        outcome.reply = notice(P::REQUEST_EVENTS_LOST, unsignedField<std::uint32_t>(command, "flag", 1));
    } else if (op == "bufferTooSmall") {
        outcome.reply = notice(P::REQUEST_BUFFER_TOO_SMALL, unsignedField<std::uint32_t>(command, "size", 0));
    } else if (op == "noop") {
        outcome.reply = simple(P::REQUEST_NOOP);
    } else if (op == "entry") {
        // The default 0 is never queued: a missing "type" is refused first. A given one reaches
        // the event twice, as its kind and, through applyFields, as fixedType.
        const std::uint32_t type = unsignedField<std::uint32_t>(command, "type", 0);
        if (!command.contains("type")) {
            // Compared by kind and not by the raw number. An execution entry has to come from
            // execute, which opens the image that goes with it.
            outcome.reply = failure("entry needs a type");
        } else if (P::requestKind(type) == P::REQUEST_EXECUTE) {
            outcome.reply = failure("execution entries need an image: use execute");
        } else {
            outcome.reply = simple(type);
        }
    } else if (op == "raw") {
        outcome.reply = raw(command);
    } else if (op == "verdicts") {
        outcome.reply = _state.verdictsJson();
        outcome.reply["ok"] = true;
    } else if (op == "state") {
        outcome.reply = _state.stateJson();
        // The hook is optional: until setHoldState has been called with a function, the reply has
        // no "hold" key.
        if (_holdState) outcome.reply["hold"] = _holdState();
        outcome.reply["ok"] = true;
    } else if (op == "wait") {
        outcome.deferred = true;
        outcome.waitCount = unsignedField<std::size_t>(command, "verdicts", 1);
        // Longer waits are cut to two minutes: 300000 becomes 120000. Left out, the time-out is
        // five seconds.
        const int timeoutMs = std::min(unsignedField<int>(command, "timeoutMs", 5000), 120000);
        outcome.waitUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    } else if (op == "quit") {
        // Only a request: the reply is filled in as well, and ending the driver is left to the
        // caller.
        outcome.quit = true;
        outcome.reply = {{"ok", true}};
    } else {
        outcome.reply = failure("unknown op");
    }
    return outcome;
}

}  // namespace VlDriver
