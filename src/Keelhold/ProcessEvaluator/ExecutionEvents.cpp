/*
 * Turns the outcome of an execution evaluation into its records: a reporting event for the queue,
 * a notification for the user's tray program and lines in the log. logExecutionStatus drives it:
 * it maps the rule type and the origin of the request to an action, reads the system's and the
 * user's settings rows, and lets isEventReportable decide whether an event is built. The tray
 * notification depends on the action and the user, not on that decision. The destinations are
 * shared state behind a mutex, set with setExecutionEventSinks; while no event queue is set,
 * events are dropped with a warning, and without a UI handler no notification goes out.
 */
#include "Keelhold/ProcessEvaluator/ExecutionEvents.h"
#include "Platform/Text/NoCase.h"

#include "Keelhold/PolicyEvaluator/UserEnvironment.h"
#include "Keelhold/Reporter/EventsHandler.h"
#include "Keelhold/UIHandler/UIHandler.h"
#include "Keelhold/PolicyEvaluator/SettingsCache.h"
#include "Keelhold/UserContextManager/UserSettingsHelper.h"
#include "Platform/Clock/Clock.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/SystemInformation/SystemInformation.h"

#include <cstdio>
#include <ctime>
#include <cwctype>
#include <mutex>
#include <stdexcept>

namespace VL::ProcessEvaluator {

using VL::DBAdapter::Entities::EventsEntity;
using VL::DBAdapter::Entities::SettingsEntity;
using VL::Enums::ClientEventAction;
using VL::Enums::LogLevel;
using VL::PolicyEvaluator::PolicyEvaluatorImpl::SettingsCache;
using VL::UserContextManager::UserSettingsHelper;

namespace {

// Key of the settings row that supplies the machine-wide values, and the mark of the user who gets
// no tray notification.
constexpr const wchar_t* SystemSid = L"S-1-5-18";
constexpr const wchar_t* NoText = L"<NULL>";
const std::wstring ZeroHash(40, L'0');

// A function-local static is constructed on first use, so the sinks can be set or read even while
// other translation units are still initialising their globals.
std::mutex& sinksMutex()
{
    static std::mutex m;
    return m;
}

ExecutionEventSinks& sinksSlot()
{
    static ExecutionEventSinks sinks;
    return sinks;
}

ExecutionEventSinks currentSinks()
{
    // The sinks are copied out under the lock, so events are built and sent without holding it. A
    // later setExecutionEventSinks reaches only callers that take their copy afterwards. The UI
    // handler is passed on as a plain pointer, so the copy does not keep it alive.
    std::lock_guard<std::mutex> lock(sinksMutex());
    return sinksSlot();
}

// The text of an enumeration value; null for -1 and for values the enumeration lacks.
template <class E>
const wchar_t* textOf(std::int32_t value)
{
    try {
        return VL::Enums::toWString(static_cast<E>(value));
    } catch (const std::out_of_range&) {
        return nullptr;
    }
}

// The way back from the text made by textOf. Unknown text gives -1, which isDenying counts as not
// denying and writeToLogger logs at INFO.
std::int32_t actionOf(const std::wstring& text)
{
    try {
        return static_cast<std::int32_t>(VL::Enums::fromWString<ClientEventAction>(text));
    } catch (const std::out_of_range&) {
        return -1;
    }
}

// These are the values actionFor gives for rule types 0 and 2, each in its monitor and its driver
// form; a change to the table there has to be matched here.
bool isDenying(std::int32_t action) { return action == 2 || action == 3 || action == 6 || action == 7; }

// -1 for a rule type without an action.
std::int32_t actionFor(std::int32_t ruleType, bool fromDriver)
{
    // Indexed by rule type; the entry is the monitor's action and the driver's is the next number.
    // Rule type 2 gives 6 from the monitor and 7 from the driver.
    static constexpr std::int32_t monitorActions[] = {2, 0, 6, 4};
    if (ruleType < 0 || ruleType > 3) return -1;
    return monitorActions[ruleType] + (fromDriver ? 1 : 0);
}

// Checks the form only: exactly 40 hexadecimal digits in either case. An empty hash fails, which
// is how an image without a known hash gets its substitute in the event and the notification.
bool isSha1Text(const std::wstring& hash)
{
    if (hash.size() != 40) return false;
    for (wchar_t c : hash) {
        if (!((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f'))) return false;
    }
    return true;
}

std::wstring upperCase(std::wstring text)
{
    for (auto& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

// Local time with its offset from UTC: "2026-12-15T11:30:00+0100".
std::wstring localTimestamp()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(VL::Platform::Clock::current().now());
    std::tm local{};
    ::tzset();   // localtime_r alone may keep a zone read long ago
    if (::localtime_r(&now, &local) == nullptr) return {};
    char clock[32];
    if (std::strftime(clock, sizeof clock, "%Y-%m-%dT%H:%M:%S", &local) == 0) return {};
    // Whole minutes from UTC; the remainder keeps them below 6000, so the hours fit two digits. An
    // offset of -12600 seconds gives -210 minutes, printed as "-0330".
    const int offset = static_cast<int>(local.tm_gmtoff / 60) % (100 * 60);
    // The sign is printed separately, because dividing a negative offset would put a minus into
    // both the hours and the minutes.
    const int magnitude = offset < 0 ? -offset : offset;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d%02d", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    const std::string text = std::string(clock) + zone;
    // Widening character by character is enough here, as the text holds only ASCII digits, signs
    // and the letter T.
    return std::wstring(text.begin(), text.end());
}

// The system row supplies the lockdown mode and the driver flag, the user row the identity, the
// client state and the reporting window. Both may be the same row when the user is unknown.
// Missing facts are replaced by fixed values with a warning, so the event is still reported.
std::unique_ptr<EventsEntity> buildEvent(const ProcessInfo& info, const SettingsEntity& system,
                                         const SettingsEntity& user, std::int32_t action, const std::wstring& ruleUuid,
                                         const std::wstring& ruleMessage, const std::wstring& policyUuid,
                                         const std::wstring& policyDescription, std::int32_t extendedTrust,
                                         std::int32_t decisionType, const ExecutionEventSinks& sinks)
{
    auto event = std::make_unique<EventsEntity>();
    event->UserUUID = user.UserUUID;
    event->PolicyUUID = policyUuid;
    event->PolicyDescription = policyDescription;
    event->ClientState = user.ClientState;
    // A requested lockdown mode counts only while lockdown is enabled; otherwise the event says
    // Disabled, whatever the row requests.
    event->AppliedLockdownMode =
        system.IsLockdownEnabled ? system.RequestedLockdownMode : VL::Enums::ClientLockdownMode::Disabled;
    event->UsingPreemptiveKernelModeAccessPrevention = system.IsDriverEnabled;
    event->TimeZoneOffsetMinutes = UserSettingsHelper::getTimeZoneBias();
    event->TimeZoneDSTOffsetMinutes = UserSettingsHelper::getDaylightBias();
    if (sinks.systemInformation != nullptr) event->IPAddressList = sinks.systemInformation->ipAddresses;
    // One clock reading serves the first time, the last time and the window below, so the event
    // cannot fall outside its own window.
    const std::int64_t now = VL::Platform::Clock::current().nowSeconds();
    event->TimeOfFirstEvent = now;
    event->TimeOfLastEvent = now;
    event->NumberOfEvents = 1;
    if (isSha1Text(info.hash)) {
        event->FileHash = info.hash;
    } else {
        VL_LOG(LogLevel::WARN, LogCategory::MONITOR,
               L"For file \"%s\"; pid=%d, we do not have hash for reporting. Will use zeros.", info.path, info.pid);
        event->FileHash = ZeroHash;
    }
    event->ProcessOwner = info.ownerName;
    event->ProcessCommandline = info.commandLine;
    event->AppliedRule = ruleUuid;
    event->AppliedRuleDescription = ruleMessage;
    event->AppliedAction = static_cast<ClientEventAction>(action);
    if (info.path.empty()) {
        VL_LOG(LogLevel::WARN, LogCategory::MONITOR,
               L"For hash \"%s\"; pid=%d, we do not have location for reporting. Will use a space.", info.hash,
               info.pid);
        event->FileLocation = L" ";
    } else {
        event->FileLocation = info.path;
    }
    event->FileCreated = info.fileCreated;
    // A negative time means unknown. It is copied first and then overwritten, so the event never
    // carries a negative creation time.
    if (info.fileCreated < 0) {
        VL_LOG(LogLevel::WARN, LogCategory::MONITOR,
               L"For file \"%s\"; pid=%d, we do not have FileCreated for reporting. Will use 0.", info.path, info.pid);
        event->FileCreated = 0;
    }
    event->FileLastModified = info.fileLastModified;
    if (info.fileLastModified < 0) {
        VL_LOG(LogLevel::WARN, LogCategory::MONITOR,
               L"For file \"%s\"; pid=%d, we do not have FileLastModified for reporting. Will use 0.", info.path,
               info.pid);
        event->FileLastModified = 0;
    }
    event->FileOwner = info.fileOwner;
    // The default decision adds no tag, and neither does a value without a name.
    if (decisionType != static_cast<std::int32_t>(VL::Enums::ActionDecisionType::DefaultAction)) {
        if (const wchar_t* tag = textOf<VL::Enums::ActionDecisionType>(decisionType)) event->Tags.push_back(tag);
    }
    if (const wchar_t* tag = textOf<VL::Enums::ExtendedTrust>(extendedTrust)) event->Tags.push_back(tag);
    const ProcessManager::ReportWindow window =
        ProcessManager::reportWindow(user.EventsAggregationStart, user.MinimumReportingIntervalSeconds, now);
    event->ReportWindowStart = window.start;
    event->ReportWindowEnd = window.end;
    return event;
}

void notifyTrayProgram(const ProcessInfo& info, const SettingsEntity& user, const std::wstring& ruleUuid,
                       const std::wstring& ruleMessage, VL::UIHandler::UIHandler* ui)
{
    // Clients are looked up by domain and user name joined with a backslash, not by UUID; the UUID
    // only travels inside the message.
    const std::wstring key = user.UserDomain + L"\\" + user.UserName;
    if (ui == nullptr || !ui->hasClient(key)) {
        VL_LOG(LogLevel::WARN, LogCategory::MONITOR, L"Trayden is not existing for user \"%s\". Cannot send log to UI.",
               user.UserName);
        return;
    }
    const ProcessManager::TrayNotification n = ProcessManager::trayNotification(info, user, ruleUuid, ruleMessage);
    ui->sendEventLog(n.userUuid, n.action, n.timestamp, n.appName, n.appFolder, n.hash, n.policyName, n.policyId,
                     n.ruleName, n.ruleId);
}

}  // namespace

// Replaces the whole set at once, so a sink left null in the argument is switched off rather than
// kept.
void setExecutionEventSinks(const ExecutionEventSinks& sinks)
{
    std::lock_guard<std::mutex> lock(sinksMutex());
    sinksSlot() = sinks;
}

namespace ProcessManager {

// Finds the interval, counted from the aggregation start, that contains the event; both ends are
// inclusive. With start 1000, interval 300 and event 1700, two steps give 1600 to 1899.
ReportWindow reportWindow(std::int64_t aggregationStart, std::int64_t interval, std::int64_t eventTime)
{
    ReportWindow window;
    // Without a usable start or interval the window keeps its default values; this check also
    // keeps the division below from dividing by zero.
    if (aggregationStart < 0 || interval < 1) return window;
    std::int64_t steps = (eventTime - aggregationStart) / interval;
    // Division truncates toward zero, so an event before the start needs one step more. With start
    // 1000, interval 300 and event 900, the quotient is 0 and the remainder -100; the step becomes
    // -1 and the window 700 to 999.
    if ((eventTime - aggregationStart) % interval < 0) --steps;   // round toward minus infinity
    window.start = aggregationStart + steps * interval;
    // A window that would begin before time zero gets the end -1, while its negative start stays
    // as computed.
    window.end = window.start < 0 ? -1 : window.start + interval - 1;
    return window;
}

// The tests run from the user's row to the path: no row or an interval below 1 reports nothing,
// then the kind of reporting selects by action or rule, and last an excluded path prefix can still
// withhold the event.
bool isEventReportable(VL::PolicyEvaluator::UserEnvironment& environment, VL::Store::MainStoreReader& reader,
                       const std::wstring& userUuid, const std::wstring& action, const std::wstring& ruleUuid,
                       const std::wstring& path)
{
    const auto user = SettingsCache::get(reader, userUuid);
    if (!user || user->MinimumReportingIntervalSeconds < 1) return false;
    switch (user->SendReportsFor) {
    case VL::Enums::SendReportsFor::AllEvents:
        break;
    case VL::Enums::SendReportsFor::DeniedEvents:
        if (!isDenying(actionOf(action))) return false;
        break;
    case VL::Enums::SendReportsFor::EventsOfSelectedRules: {
        bool selected = false;
        for (const auto& rule : user->SelectedRulesForReporting) selected = selected || rule == ruleUuid;
        if (!selected) return false;
        break;
    }
    default:
        return false;
    }
    for (const std::wstring& entry : user->DoNotReportPathsStartingWith) {
        std::wstring prefix = entry;
        // Only an entry that is a single variable as a whole is replaced: "%TEMP%" is looked up as
        // TEMP, while "%TEMP%\x" is compared literally. The length check leaves out "%%", which
        // has no name. A variable that is not found also leaves the entry as written.
        if (entry.size() > 2 && entry.front() == L'%' && entry.back() == L'%') {
            if (auto value = environment.find(upperCase(entry.substr(1, entry.size() - 2)))) prefix = *value;
        }
        // An empty prefix would hide every event of the user.
        if (!prefix.empty() && VL::Platform::Text::startsWithNoCase(path, prefix)) return false;
    }
    return true;
}

TrayNotification trayNotification(const ProcessInfo& info, const SettingsEntity& user, const std::wstring& ruleUuid,
                                  const std::wstring& ruleMessage)
{
    // The folder keeps its trailing backslash: "C:\Tools\a.exe" splits into "C:\Tools\" and
    // "a.exe". A path without a backslash becomes the name, with an empty folder.
    const std::size_t slash = info.path.rfind(L'\\');
    TrayNotification n;
    n.userUuid = user.UserUUID;
    n.action = L"blocked";
    n.timestamp = localTimestamp();
    n.appName = slash == std::wstring::npos ? info.path : info.path.substr(slash + 1);
    n.appFolder = slash == std::wstring::npos ? std::wstring() : info.path.substr(0, slash + 1);
    // An unknown hash is sent as empty text here, not as the zeros used in the event.
    n.hash = isSha1Text(info.hash) ? info.hash : std::wstring();
    // Policy name and id come from the user's settings row, whereas the event carries those passed
    // in with the decision.
    n.policyName = user.PolicyDescription;
    n.policyId = user.PolicyUUID;
    n.ruleName = ruleMessage;
    n.ruleId = ruleUuid;
    return n;
}

void writeToLogger(const ProcessInfo& info, const std::wstring& action, std::int32_t decisionType)
{
    const std::int32_t value = actionOf(action);
    // Actions 0 and 1 are those of rule type 1; they go to DEBUG, and the other actions, including
    // unknown text, to INFO.
    const LogLevel level = (value == 0 || value == 1) ? LogLevel::DEBUG : LogLevel::INFO;
    const wchar_t* reason = textOf<VL::Enums::ActionDecisionType>(decisionType);
    VL_LOG(level, LogCategory::MONITOR, L"Action=\"%s\"; PID=%d; Name=\"%s\"; Reason=\"%s\".",
           action.empty() ? std::wstring(NoText) : action, info.pid, info.path, reason != nullptr ? reason : NoText);
    VL_LOG(LogLevel::DEBUG, LogCategory::MONITOR, L"ProcessInfo: PID=%d; Path=\"%s\"; Hash=\"%s\"; Signature=\"%s\".",
           info.pid, info.path, info.hash, info.signer.description);
}

void logExecutionStatus(VL::PolicyEvaluator::UserEnvironment& environment, VL::Store::MainStoreReader& reader,
                        const ProcessInfo& info, const std::wstring& userUuid, std::int32_t ruleType,
                        const std::wstring& ruleUuid, const std::wstring& ruleMessage, const std::wstring& policyUuid,
                        const std::wstring& policyDescription, bool fromDriver, std::int32_t extendedTrust,
                        std::int32_t decisionType)
{
    const std::int32_t action = actionFor(ruleType, fromDriver);
    // A rule type outside 0 to 3, such as the -1 of a user without a settings row, ends here with
    // no event, notification or log entry besides this warning.
    if (action < 0) {
        VL_LOG(LogLevel::WARN, LogCategory::MONITOR,
               L"The monitor tried to log invalid action type (PolicyRuleType=%d)! Continue without logging.",
               ruleType);
        return;
    }
    // Each action that actionFor can return needs a name in ClientEventAction, since a null text
    // cannot be made into a string.
    const std::wstring actionText = textOf<ClientEventAction>(action);
    // The rows the decision has just read through this reader's version: kept, not read again.
    const auto system = SettingsCache::get(reader, SystemSid);
    std::shared_ptr<const SettingsEntity> user;
    if (!userUuid.empty()) {
        // A UUID without a row leaves this null: event and notification are then skipped, and only
        // the log lines at the end are written. The system row steps in only for an empty UUID.
        user = SettingsCache::get(reader, userUuid);
    } else {
        VL_LOG(LogLevel::WARN, LogCategory::MONITOR,
               L"userUUID is empty. We will use the SYSTEM settings for logging this event.");
        user = system;
    }
    if (system && user) {
        const ExecutionEventSinks sinks = currentSinks();
        // The UUID is taken from the row, not the parameter, because the parameter is empty when
        // the system row stands in.
        if (isEventReportable(environment, reader, user->UserUUID, actionText, ruleUuid, info.path)) {
            auto event = buildEvent(info, *system, *user, action, ruleUuid, ruleMessage, policyUuid,
                                    policyDescription, extendedTrust, decisionType, sinks);
            if (sinks.events != nullptr) {
                sinks.events->addEvent(std::move(event));
            } else {
                VL_LOG(LogLevel::WARN, LogCategory::MONITOR, L"No event queue: the event for file \"%s\" is dropped.",
                       info.path);
            }
        }
        // Independent of the reporting choice above, so a user whose events are not reported is
        // still told of a denied start. The file name comparison is case-sensitive and matches
        // anywhere in the path.
        if (isDenying(action) && user->UserSID != SystemSid && info.path.find(L"Chimebox.exe") == std::wstring::npos) {
            notifyTrayProgram(info, *user, ruleUuid, ruleMessage, sinks.ui);
        }
    }
    writeToLogger(info, actionText, decisionType);
    // The seconds logged count from the process's start time up to this point, so they include
    // whatever time passed before the evaluation began.
    const std::int64_t now = VL::Platform::Clock::current().nowSeconds();
    VL_LOG(LogLevel::DEBUG, LogCategory::MONITOR,
           L"UserUUID=\"%s\"; RuleUUID=\"%s\"; RuleDescription=\"%s\"; StartTime=%d; EvaluationSeconds=%d.", userUuid,
           ruleUuid, ruleMessage, info.startTime, now - info.startTime);
}

}  // namespace ProcessManager
}  // namespace VL::ProcessEvaluator
