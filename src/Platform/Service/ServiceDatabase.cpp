/*
 * Keeps services as keys under one Services key and turns creating, opening, configuring and
 * deleting them into reads and writes of registry values. A Manager settles once, when opened,
 * whether its caller may change anything, and passes that access to the handles it makes, whose
 * changing calls test it before they touch the registry. A handle holds just a name and that
 * access, so its calls look the key up again and give DoesNotExist once it has gone. Deletion is
 * shared with a living supervisor through the DeleteFlag value and the life lock, and there the
 * order of steps matters.
 */
#include "Platform/Service/ServiceDatabase.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Locations/Locations.h"
#include "Platform/Process/CommandLine.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Service/ServiceFiles.h"
#include "Platform/Text/Utf.h"

namespace VL::Platform::Service {

namespace Reg = VL::Platform::Registry;

namespace {

const std::wstring ServicesKey = L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services";

std::uint32_t registryError(Reg::Result result) {
    switch (result) {
        case Reg::Result::Ok: return Error::Success;
        case Reg::Result::NotFound: return Error::DoesNotExist;
        case Reg::Result::AccessDenied: return Error::AccessDenied;
        case Reg::Result::InvalidName:
        case Reg::Result::InvalidData: return Error::InvalidParameter;
        // These three have no closer Windows number here and come out as AccessDenied.
        case Reg::Result::Damaged:
        case Reg::Result::TooLarge:
        case Reg::Result::Failed: break;
    }
    return Error::AccessDenied;
}

std::optional<std::uint32_t> readDword(const std::wstring& key, const wchar_t* name) {
    const auto v = Reg::readValue(key, name);
    return v ? v->asDword() : std::nullopt;
}

// A missing value, one that asString cannot give and a stored empty string all read as empty text;
// callers cannot tell them apart.
std::wstring readText(const std::wstring& key, const wchar_t* name) {
    const auto v = Reg::readValue(key, name);
    const auto text = v ? v->asString() : std::nullopt;
    return text ? *text : std::wstring();
}

bool isDriver(std::uint32_t type) {
    return type == static_cast<std::uint32_t>(ServiceType::KernelDriver) ||
           type == static_cast<std::uint32_t>(ServiceType::FileSystemDriver);
}

bool validType(ServiceType type) {
    return type == ServiceType::KernelDriver || type == ServiceType::FileSystemDriver ||
           type == ServiceType::OwnProcess;
}

// Start types below Auto, boot and system start, are left to drivers: a start of 0 passes for a
// driver and fails for a process service, while 5 fails for both.
bool validStart(std::uint32_t type, std::uint32_t start) {
    if (start > 4) return false;
    return isDriver(type) || start >= static_cast<std::uint32_t>(StartType::Auto);
}

bool markedForDelete(const std::wstring& key) { return readDword(key, L"DeleteFlag").value_or(0) != 0; }

// Writes the lowest byte first whatever the machine's byte order: 0x00000102 becomes 02 01 00 00.
void putWord(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The inverse of putWord. It checks no bounds, so the caller must make sure that four bytes exist
// from `at` on.
std::uint32_t getWord(const std::vector<std::uint8_t>& in, std::size_t at) {
    std::uint32_t v = 0;
    // The cast comes before the shift: a byte would otherwise be promoted to a signed int, and a
    // value of 0x80 or more shifted by 24 would reach the sign bit.
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[at + i]) << (8 * i);
    return v;
}

// Five 32-bit words stand before the first action.
constexpr std::size_t FailureHeaderBytes = 20;

// The administrators of the stand-in: root, and whoever owns the registry folder (a missing
// one is made by this caller and so becomes theirs).
bool mayChange() {
    // The effective user counts, as it does for the file permissions underneath.
    const uid_t self = ::geteuid();
    if (self == 0) return true;
    struct stat st {};
    if (::stat(Locations::registryDir().c_str(), &st) != 0) return errno == ENOENT;
    return st.st_uid == self;
}

}  // namespace

// Joins the name unchecked. A backslash in it would address a deeper key, so Manager passes names
// through Files::validName before building a key from them.
std::wstring serviceKey(const std::wstring& name) { return ServicesKey + L"\\" + name; }

bool programPathFits(const std::wstring& path) {
    // The limits count UTF-8 bytes, not characters: a part of 128 two-byte letters is 256 bytes
    // long and is refused.
    const std::string bytes = Text::toUtf8(path);
    if (bytes.size() > MaxProgramPathBytes) return false;
    std::size_t part = 0;
    for (const char c : bytes) {
        // Counts the bytes since the last slash. Bytes of multi-byte UTF-8 characters are 0x80 or
        // above, so none of them can be mistaken for a slash.
        part = c == '/' ? 0 : part + 1;
        if (part > MaxPathPartBytes) return false;
    }
    return true;
}

// The result is 20 + 8 * n bytes long for n actions, so two actions give 36 bytes with the count
// at offset 12. The reboot message and the command are not part of it; setFailureActions stores
// them as values of their own.
std::vector<std::uint8_t> encodeFailureActions(const FailureActions& actions) {
    std::vector<std::uint8_t> out;
    putWord(out, actions.resetPeriodSeconds);
    putWord(out, 0);
    putWord(out, 0);
    putWord(out, static_cast<std::uint32_t>(actions.actions.size()));
    putWord(out, 0);
    for (const FailureAction& a : actions.actions) {
        putWord(out, static_cast<std::uint32_t>(a.type));
        putWord(out, a.delayMs);
    }
    return out;
}

std::optional<FailureActions> decodeFailureActions(const std::vector<std::uint8_t>& bytes) {
    // This must come first, because getWord reads the header without checking its bounds.
    if (bytes.size() < FailureHeaderBytes) return std::nullopt;
    const std::uint32_t count = getWord(bytes, 12);
    // The size must match the count exactly: 36 bytes are accepted with a count of 2 and with no
    // other. The cap of 1024 bounds the list and keeps the 32-bit offsets in the loop far from
    // overflow.
    if (count > 1024 || bytes.size() != FailureHeaderBytes + 8 * static_cast<std::size_t>(count)) return std::nullopt;
    FailureActions actions;
    actions.resetPeriodSeconds = getWord(bytes, 0);
    for (std::uint32_t i = 0; i < count; ++i) {
        FailureAction a;
        const std::uint32_t type = getWord(bytes, FailureHeaderBytes + 8 * i);
        // An unknown type becomes None but keeps its place and delay, so the actions after it do
        // not move up.
        a.type = type <= 3 ? static_cast<FailureAction::Type>(type) : FailureAction::Type::None;
        a.delayMs = getWord(bytes, FailureHeaderBytes + 8 * i + 4);
        actions.actions.push_back(a);
    }
    return actions;
}

std::optional<Manager> Manager::open(std::uint32_t& error, Access access) {
    if (access == Access::Change) {
        if (!mayChange()) {
            error = Error::AccessDenied;
            return std::nullopt;
        }
        Reg::Result result = Reg::Result::Ok;
        if (!Reg::createKey(ServicesKey, Reg::KeyAccess::Normal, &result)) {
            // registryError would turn NotFound into DoesNotExist, which elsewhere tells of a
            // missing service and would mislead here.
            error = result == Reg::Result::NotFound ? Error::AccessDenied : registryError(result);
            return std::nullopt;
        }
    }
    error = Error::Success;
    return Manager(access);
}

std::optional<ServiceHandle> Manager::createService(const std::wstring& name, const ServiceConfig& config,
                                                    std::uint32_t& error) const {
    if (_access != Access::Change) {
        error = Error::AccessDenied;
        return std::nullopt;
    }
    const auto type = static_cast<std::uint32_t>(config.type);
    // The image path is a command line, so it is split first and the path limits are applied to
    // the program alone, not to its arguments.
    const std::vector<std::wstring> args = splitCommandLine(config.imagePath);
    // The order matters: args.front() may be reached only after args.empty() has been ruled out.
    if (!Files::validName(name) || !validType(config.type) ||
        !validStart(type, static_cast<std::uint32_t>(config.startType)) || args.empty() ||
        !programPathFits(args.front())) {
        error = Error::InvalidParameter;
        return std::nullopt;
    }
    const std::wstring key = serviceKey(name);
    if (Reg::keyExists(key)) {
        // A service waiting for its deletion still has its key, so the name stays taken until the
        // key is removed.
        error = markedForDelete(key) ? Error::MarkedForDelete : Error::ServiceExists;
        return std::nullopt;
    }
    Reg::Result result = Reg::Result::Ok;
    // The chain stops at the first failure, leaving that call's cause in result for the error
    // below.
    const bool written =
        Reg::createKey(key, Reg::KeyAccess::Normal, &result) &&
        Reg::writeValue(key, L"Type", Reg::Value::dword(type), &result) &&
        Reg::writeValue(key, L"Start", Reg::Value::dword(static_cast<std::uint32_t>(config.startType)), &result) &&
        Reg::writeValue(key, L"ErrorControl", Reg::Value::dword(config.errorControl), &result) &&
        Reg::writeValue(key, L"ImagePath", Reg::Value::expandString(config.imagePath), &result) &&
        Reg::writeValue(key, L"DisplayName", Reg::Value::string(config.displayName.empty() ? name : config.displayName), &result) &&
        (config.description.empty() || Reg::writeValue(key, L"Description", Reg::Value::string(config.description), &result)) &&
        (isDriver(type) || Reg::writeValue(key, L"ObjectName", Reg::Value::string(L"LocalSystem"), &result)) &&
        Reg::writeValue(key, L"FailureActionsOnNonCrashFailures", Reg::Value::dword(1), &result);
    if (!written) {
        // Takes back a half-written key, which would otherwise make the next attempt fail with
        // ServiceExists. The call gets no result argument, so the error reported is still that of
        // the failed write.
        Reg::deleteKey(key);
        error = registryError(result);
        return std::nullopt;
    }
    error = Error::Success;
    return ServiceHandle(name, _access);
}

std::optional<ServiceHandle> Manager::openService(const std::wstring& name, std::uint32_t& error) const {
    // DeleteFlag is not looked at: a service marked for deletion still opens and can be queried
    // while its key exists.
    if (!Files::validName(name) || !Reg::keyExists(serviceKey(name))) {
        error = Error::DoesNotExist;
        return std::nullopt;
    }
    error = Error::Success;
    return ServiceHandle(name, _access);
}

std::uint32_t ServiceHandle::refusedChange() const {
    // Success is 0, so callers can test the returned number directly and go on when it is zero.
    return _access == Access::Change ? Error::Success : Error::AccessDenied;
}

std::uint32_t ServiceHandle::remove() const {
    if (const std::uint32_t refused = refusedChange()) return refused;
    const std::wstring key = serviceKey(_name);
    if (!Reg::keyExists(key)) return Error::DoesNotExist;
    if (markedForDelete(key)) return Error::MarkedForDelete;
    Reg::Result result = Reg::Result::Ok;
    if (Files::supervisorAlive(_name)) {
        // The supervisor removes the key when the service has stopped; it reads the flag only
        // after releasing its life lock. So the flag goes first and the lock is looked at after
        // it: a supervisor that let go meanwhile may have read the flag before we wrote it, and
        // the key is then ours to remove.
        if (!Reg::writeValue(key, L"DeleteFlag", Reg::Value::dword(1), &result)) return registryError(result);
        // The lock is still held after the flag was written, so the supervisor has yet to read the
        // flag and will remove the key itself.
        if (Files::supervisorAlive(_name)) return Error::Success;
    }
    // NotFound counts as done, since a supervisor that has just let go may have removed the key
    // first.
    if (!Reg::deleteKey(key, &result) && result != Reg::Result::NotFound) return registryError(result);
    // A status file left behind would be shown by a later service of the same name.
    Files::removeStatus(_name);
    return Error::Success;
}

std::uint32_t ServiceHandle::queryConfig(ServiceConfig& config) const {
    const std::wstring key = serviceKey(_name);
    if (!Reg::keyExists(key)) return Error::DoesNotExist;
    // The caller's record is overwritten only once the key is known to exist. Missing values then
    // read as the defaults below, and stored numbers are cast without a range check, so a type or
    // start type outside the enumeration can come back.
    config = ServiceConfig();
    config.type = static_cast<ServiceType>(readDword(key, L"Type").value_or(0x10));
    config.startType = static_cast<StartType>(readDword(key, L"Start").value_or(3));
    config.errorControl = readDword(key, L"ErrorControl").value_or(1);
    config.imagePath = readText(key, L"ImagePath");
    config.displayName = readText(key, L"DisplayName");
    config.description = readText(key, L"Description");
    return Error::Success;
}

std::uint32_t ServiceHandle::changeStartType(StartType startType) const {
    if (const std::uint32_t refused = refusedChange()) return refused;
    const std::wstring key = serviceKey(_name);
    if (!Reg::keyExists(key)) return Error::DoesNotExist;
    if (markedForDelete(key)) return Error::MarkedForDelete;
    // The start type is judged against the stored service type, since boot and system start depend
    // on it.
    if (!validStart(readDword(key, L"Type").value_or(0x10), static_cast<std::uint32_t>(startType))) {
        return Error::InvalidParameter;
    }
    Reg::Result result = Reg::Result::Ok;
    return Reg::writeValue(key, L"Start", Reg::Value::dword(static_cast<std::uint32_t>(startType)), &result)
               ? Error::Success
               : registryError(result);
}

std::uint32_t ServiceHandle::setDescription(const std::wstring& description) const {
    if (const std::uint32_t refused = refusedChange()) return refused;
    const std::wstring key = serviceKey(_name);
    if (!Reg::keyExists(key)) return Error::DoesNotExist;
    Reg::Result result = Reg::Result::Ok;
    // An empty description is stored as an empty string here, unlike the empty texts in
    // setFailureActions, which delete their value.
    return Reg::writeValue(key, L"Description", Reg::Value::string(description), &result) ? Error::Success
                                                                                           : registryError(result);
}

std::uint32_t ServiceHandle::queryFailureActions(FailureActions& actions) const {
    const std::wstring key = serviceKey(_name);
    if (!Reg::keyExists(key)) return Error::DoesNotExist;
    actions = FailureActions();
    // A value of another type or with a malformed layout reads as an empty action list, not as an
    // error.
    if (const auto v = Reg::readValue(key, L"FailureActions"); v && v->type == Reg::ValueType::Binary) {
        if (auto decoded = decodeFailureActions(v->data)) actions = std::move(*decoded);
    }
    const std::wstring reboot = readText(key, L"RebootMessage");
    const std::wstring command = readText(key, L"FailureCommand");
    // A missing or empty text is left unset, which setFailureActions takes as "unchanged", so a
    // queried record can be written back without touching it.
    if (!reboot.empty()) actions.rebootMessage = reboot;
    if (!command.empty()) actions.command = command;
    return Error::Success;
}

std::uint32_t ServiceHandle::setFailureActions(const FailureActions& actions) const {
    if (const std::uint32_t refused = refusedChange()) return refused;
    const std::wstring key = serviceKey(_name);
    if (!Reg::keyExists(key)) return Error::DoesNotExist;
    Reg::Result result = Reg::Result::Ok;
    auto setText = [&](const wchar_t* name, const std::optional<std::wstring>& text) {
        if (!text) return true;  // unchanged
        // An empty text asks for deletion, and a value that was never there counts as deleted. The
        // outcome goes to a separate r so that such a NotFound does not end up in result.
        if (text->empty()) {
            Reg::Result r;
            return Reg::deleteValue(key, name, &r) || r == Reg::Result::NotFound;
        }
        return Reg::writeValue(key, name, Reg::Value::string(*text), &result);
    };
    // The writes run in this order and stop at the first failure; values written before it stay.
    if (!Reg::writeValue(key, L"FailureActions", Reg::Value::binary(encodeFailureActions(actions)), &result) ||
        !setText(L"RebootMessage", actions.rebootMessage) || !setText(L"FailureCommand", actions.command)) {
        // result is still Ok when the failed step was a deletion, whose cause went to r;
        // AccessDenied is given for that case.
        return result == Reg::Result::Ok ? Error::AccessDenied : registryError(result);
    }
    return Error::Success;
}

}  // namespace VL::Platform::Service
