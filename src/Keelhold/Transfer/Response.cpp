/*
 * Turns the code and headers of a finished exchange into changes of one Settings row and stores
 * them in a single write. The helpers edit only the row in memory and compare it with the
 * untouched `current` to spot a change of server, connection or VL state; updateSettings runs them
 * in a fixed order, then writes and commits. Codes that fit no step leave the matching columns as
 * they were. The UI key is queued last, after the commit, so the UI is never told of a state that
 * was not stored.
 */
#include "Keelhold/Transfer/Response.h"

#include "Keelhold/Transfer/HttpLog.h"
#include "Keelhold/Transfer/ProxySelector.h"
#include "Keelhold/UIHandler/UiResendQueue.h"
#include "Keelhold/UserContextManager/UserSettingsHelper.h"
#include "Platform/Clock/Clock.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::Transfer::Response {

namespace {

using VL::DBAdapter::Entities::SettingsEntity;
using VL::Enums::ClientState;
using VL::Enums::LogLevel;

// The SID of the SYSTEM account, whose row getLockdownState reads for every other user.
const wchar_t* const kSystemSid = L"S-1-5-18";

std::int64_t now() { return VL::Platform::Clock::current().nowSeconds(); }

// Covers ASCII and C1 controls and the Unicode blanks, including zero-width ones such as U+200B
// and U+FEFF. The plain space counts too, so printable has to exempt it.
bool isBlankOrControl(wchar_t c)
{
    const auto u = static_cast<std::uint32_t>(c);
    return u <= 0x20 || (u >= 0x7F && u <= 0xA0) || u == 0x1680 || (u >= 0x2000 && u <= 0x200B) || u == 0x2028 ||
           u == 0x2029 || u == 0x202F || u == 0x205F || u == 0x3000 || u == 0xFEFF;
}

// Trims ASCII white space only. Other blanks stay in the text, and isStorableEndpointUri then
// refuses it. Text that is all white space gives an empty string, which applyNewEndpoint treats
// like a missing header.
std::wstring trimWhiteSpace(const std::wstring& text)
{
    const wchar_t* const space = L" \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::wstring::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The value as it may appear in a log line: controls shown as "?", so it cannot forge lines.
std::wstring printable(const std::wstring& text)
{
    std::wstring out = text;
    for (wchar_t& c : out)
        if (c != L' ' && isBlankOrControl(c)) c = L'?';
    return out;
}

// 406 belongs here although it switches VL off, since the server did answer. Codes such as 301 and
// 403 do not, so updateSettings records a connection failure time for them even though an answer
// came.
bool isProofCode(std::int32_t code) { return code == 200 || code == 201 || code == 204 || code == 304 || code == 406; }

// Step 2 for answers that may prove contact with the server.
void applyProofOfContact(SettingsEntity& row, const SettingsEntity& current, const TransferRequest& request)
{
    // The code alone proves nothing, as a proxy or another web server can send a 200 too. Without
    // this header the row gets neither a new connection time nor a failure time.
    const std::wstring serverUuid = toWide(request.responseHeaders.getValue("X-VELMX-Server-UUID"));
    if (serverUuid.empty()) return;
    // A 201 is left out because updateSettings handles it later, by comparing the ServerUUID the
    // caller put into the row with the old one.
    if (request.responseCode != 201 && serverUuid != current.ServerUUID) {
        VL_LOG(LogLevel::INFO, LogCategory::HTTP,
               L"User \"%s\" was transparently moved from server \"%s\" to server \"%s\". We will send our inventory "
               L"soon to get in sync.",
               row.UserName, current.ServerUUID, serverUuid);
        row.LastInventoryReport = -1;
        // The answering server is the user's server from now on; else every later answer would
        // report the same move again (and send the whole inventory each time).
        row.ServerUUID = serverUuid;
    }
    if (current.ClientState != ClientState::Connected)
        VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"User \"%s\" is now online.", row.UserName);
    // The time comes from the exchange, not from the clock now, and has to be set before the
    // offline check in updateSettings, which reads it.
    row.ClientState = ClientState::Connected;
    row.LastServerConnection = request.responseTime;
}

// An unusable endpoint leaves the stored one in place, so the user keeps the last address that
// passed the check. Trimming comes first because the check refuses blanks anywhere in the text.
void applyNewEndpoint(SettingsEntity& row, const TransferRequest& request)
{
    const std::string header = request.responseHeaders.getValue("X-Server-Endpoint-URI");
    if (header.empty()) return;
    const std::wstring endpoint = trimWhiteSpace(toWide(header));
    if (endpoint.empty()) return;
    // A stored endpoint is used by every later exchange of the user: a bad one would fail them all.
    if (!isStorableEndpointUri(endpoint)) {
        VL_LOG(LogLevel::WARN, LogCategory::HTTP,
               L"User \"%s\": the server's new endpoint \"%s\" is not an http(s) address; it is not stored.",
               row.UserName, printable(endpoint));
        return;
    }
    row.PrimaryServerEndpointURI = endpoint;
}

// `current` decides only whether a change is logged; the flag itself is set each time. Codes
// outside the two groups, -1 among them, keep the switch as it is, so a lost connection does not
// turn VL on or off.
void applyApplicationControl(SettingsEntity& row, const SettingsEntity& current, std::int32_t code)
{
    if (code == 200 || code == 201 || code == 204 || code == 304) {
        if (!current.IsVLEnabled)
            VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"VL for user \"%s\" is now enabled.", row.UserName);
        row.IsVLEnabled = true;
    } else if (code == 406) {
        if (current.IsVLEnabled)
            VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"VL for user \"%s\" is now disabled.", row.UserName);
        row.IsVLEnabled = false;
    }
}

// A 200 replaces both values, also with empty ones when the server sent none, so validators of an
// older body never stay beside a newer one. Codes above 399 clear them, which makes the next
// request unconditional. A 304 or -1 keeps them, as the content they describe is still the latest.
void applyValidators(SettingsEntity& row, const TransferRequest& request)
{
    if (request.method == MethodHead) return;
    if (request.responseCode == 200) {
        row.HttpLastModified = toWide(request.lastModified);
        row.HttpETag = toWide(request.eTag);
    } else if (request.responseCode > 399) {
        row.HttpLastModified.clear();
        row.HttpETag.clear();
    }
}

}  // namespace

// Only a negative code asks for a proxy search: any HTTP status, even a 500, shows that something
// answered through the present settings.
bool unexpectedResponse(TransferRequest& request, std::int32_t expected)
{
    const std::int32_t code = request.responseCode;
    if (code == expected) return true;
    if (code < 0) {
        if (ProxySelector* selector = activeProxySelector()) selector->requestSearch();
    }
    VL_LOG(LogLevel::WARN, LogCategory::HTTP, L"We were expecting response code %d, but we got %d.", expected, code);
    if (code > 399) HttpLog::logErrorCause(request.responseHeaders);
    return false;
}

// `current` must be the row as stored before the exchange, since each transition is measured
// against it. A null `newRow` returns false before anything is touched.
bool updateSettings(VL::Store::MainStoreWriter& writer, std::unique_ptr<SettingsEntity> newRow,
                    const SettingsEntity& current, const TransferRequest& request)
{
    if (newRow == nullptr) return false;
    SettingsEntity& row = *newRow;
    const std::int32_t code = request.responseCode;

    if (request.responseHeaders.getValue("X-Recovery-Action") == "Resend-Full-Inventory") {
        VL_LOG(LogLevel::INFO, LogCategory::HTTP,
               L"User \"%s\" received request to resend its full inventory. We'll do it very soon.", row.UserName);
        row.LastInventoryReport = -1;
    }

    // Set when the row was reset to defaults. The steps below would otherwise judge the fresh row
    // by the old one, for example reading its ServerUUID as a move.
    bool forgotten = false;
    if (isProofCode(code)) {
        applyProofOfContact(row, current, request);
    } else if (code == 404 && request.responseHeaders.getValue("X-Cause-Error-Code") == "ERR-400-404") {
        // The server no longer knows the user: it registers again from a fresh row.
        VL::UserContextManager::UserSettingsHelper::setDefaultSettings(row);
        // The policy rows go before the row is written, and both wait for the one commit below. On
        // failure the function returns with the settings row unwritten.
        if (!writer.deletePolicyOfUser(current)) return false;
        forgotten = true;
    } else {
        // A 404 without the cause header also ends here, so an ordinary "not found" does not reset
        // the user.
        row.LastConnectionFailure = now();
    }

    if (!forgotten) {
        if ((code == 201 || code == 403) && row.ServerUUID != current.ServerUUID) {
            VL_LOG(LogLevel::INFO, LogCategory::HTTP,
                   L"User \"%s\" was moved from server \"%s\" to server \"%s\". We will send our inventory soon to get "
                   L"in sync.",
                   row.UserName, current.ServerUUID, row.ServerUUID);
            row.LastInventoryReport = -1;
        }
        if (code == 301) applyNewEndpoint(row, request);
        // Runs after the proof step, so a fresh contact counts. With a last connection at 1000 and
        // an interval of 300 the user is still online at 1300 and goes offline at 1301. One failed
        // exchange within the interval therefore does not change the state.
        if (current.ClientState == ClientState::Connected &&
            row.LastServerConnection + row.OnlineValidationIntervalSeconds < now()) {
            row.ClientState = ClientState::NotConnected;
            VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"User \"%s\" is now offline.", row.UserName);
        }
        applyApplicationControl(row, current, code);
        applyValidators(row, request);
    }

    // Read now because the write below consumes `newRow`, and `row` refers to the object it owns.
    const ClientState written = row.ClientState;
    if (writer.addOrUpdateEntity(newRow) == 0 || !writer.commit()) return false;
    if (written != current.ClientState)
        VL::UIHandler::UiResendQueue::instance().push(current.UserDomain + L"\\" + current.UserName);
    return true;
}

void getLockdownState(LockdownState& state, const VL::Store::MainStoreReader& reader, const SettingsEntity& row,
                      std::int64_t third)
{
    state.committedPolicies = third;
    // Declared outside the branch so that the row `source` points to lives until the end of the
    // function.
    std::shared_ptr<SettingsEntity> systemRow;
    const SettingsEntity* source = &row;
    if (row.UserSID != kSystemSid) {
        systemRow = reader.selectSettingsEntityByUUIDOrSID(kSystemSid);
        source = systemRow.get();
    }
    if (source == nullptr) {
        state.driverEnabled = 0;
        state.appliedLockdownMode = 0;
        return;
    }
    state.driverEnabled = source->IsDriverEnabled ? 1 : 0;
    // The requested mode counts only while lockdown is on; a mode left in the row with lockdown
    // off is reported as 0.
    state.appliedLockdownMode = source->IsLockdownEnabled ? static_cast<std::int32_t>(source->RequestedLockdownMode) : 0;
}

bool isStorableEndpointUri(const std::wstring& uri)
{
    // Stays 0 until a scheme matches, so it doubles as the "no scheme" mark. At most one of the
    // two can match, as they differ at index 4 (":" against "s").
    std::size_t hostStart = 0;
    for (const wchar_t* scheme : {L"http://", L"https://"}) {
        const std::wstring prefix = scheme;
        if (uri.size() < prefix.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < prefix.size() && same; ++i)
            same = (uri[i] >= L'A' && uri[i] <= L'Z' ? uri[i] - L'A' + L'a' : uri[i]) == prefix[i];
        if (same) hostStart = prefix.size();
    }
    if (hostStart == 0 || hostStart == uri.size()) return false;
    const wchar_t first = uri[hostStart];
    if (first == L'/' || first == L'?' || first == L'#') return false;
    for (const wchar_t c : uri)
        if (isBlankOrControl(c)) return false;
    return true;
}

}  // namespace VL::Transfer::Response
