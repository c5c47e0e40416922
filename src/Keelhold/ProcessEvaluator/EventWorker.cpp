#include "Keelhold/ProcessEvaluator/EventWorker.h"

#include "Keelhold/FileSignature/FileFacts.h"
#include "Keelhold/PathTranslator/PathTranslator.h"
#include "Keelhold/PolicyEvaluator/PolicyEvaluator.h"
#include "Keelhold/PolicyEvaluator/SettingsCache.h"
#include "Keelhold/ProcessEvaluator/ExecutionEvents.h"
#include "Keelhold/ProcessEvaluator/FileSystemManager.h"
#include "Keelhold/ProcessEvaluator/ImageRead.h"
#include "Keelhold/ProcessEvaluator/LaneReads.h"
#include "Keelhold/ProcessEvaluator/ModuleWriters.h"
#include "Keelhold/ProcessEvaluator/OpenerScope.h"
#include "Keelhold/ProcessEvaluator/OwnProduct.h"
#include "Keelhold/ProcessEvaluator/OwnerAccounts.h"
#include "Keelhold/ProcessEvaluator/ProcessPackages.h"
#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Keelhold/ProcessEvaluator/SlowReads.h"
#include "Keelhold/ProcessProvider/ImpersonateUser.h"
#include "Keelhold/ProcessProvider/VerdictTicket.h"
#include "Keelhold/ProcessProvider/VerdictWatchdog.h"
#include "Platform/Process/ProcessFacts.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::ProcessEvaluator::ProcessManager {

using VL::PolicyEvaluator::UserEnvironment;
using VL::ProcessProvider::ProcessEvent;
using VL::ProcessProvider::ReplyEvent;
using VL::ProcessProvider::VerdictTicket;
using VL::ProcessProvider::VerdictWatchdog;
namespace Process = VL::ProcessProvider::Process;

namespace {

constexpr std::int32_t DenyExecution = 0;
constexpr std::int32_t AllowExecution = 1;
constexpr std::int32_t TrustedSourceTemporaryAction = 4;
constexpr std::int32_t LockdownAction = 1;
constexpr std::int32_t FallbackAction = 6;
constexpr std::int32_t MultiuserRuleConflictAction = 7;
constexpr std::uint32_t ErrorInvalidHandle = 6;
constexpr std::uint32_t ErrorAccessDenied = 5;
constexpr const wchar_t* OwnProductRuleUuid = L"00000000-0000-0000-0000-000000000000";

int pidOf(const ProcessEvent& event) { return static_cast<int>(static_cast<std::uint32_t>(event.processId)); }

bool allow(const ProcessEvent& event, const ReplyEvent& reply) { return event.reply(event, false, reply); }
bool block(const ProcessEvent& event, const ReplyEvent& reply) { return event.reply(event, true, reply); }

void finished() { VL_LOG(VL::Enums::LogLevel::DEBUG, LogCategory::MONITOR, L"Process event worker thread finish."); }

// Allowed because the evaluation could not look: recorded under the SYSTEM user's settings.
void fallbackEvent(UserEnvironment& environment, VL::Store::MainStoreReader& reader, const ProcessInfo& record,
                   const ProcessEvent& event, std::int32_t extendedTrust = -1)
{
    logExecutionStatus(environment, reader, record, L"", AllowExecution, L"", L"", L"", L"", event.fromDriver,
                       extendedTrust, FallbackAction);
}

void fallbackEvent(UserEnvironment& environment, const ProcessInfo& record, const ProcessEvent& event)
{
    VL::Store::MainStoreReader reader;
    fallbackEvent(environment, reader, record, event);
}

bool isOwnProduct(const ProcessInfo& record, const VL::Platform::SharedHandlePtr& file)
{
    bool own = false;
    if (!file || file->use([&](int fd) {
            own = isProductHash(record, fd);
            return 0u;
        }) != 0)
        own = isProductHash(record);
    return own;
}

PolicyAnswer askPolicy(UserEnvironment& environment, VL::Store::MainStoreReader& reader, const ProcessInfo& record,
                       const ProcessEvent& event, const std::wstring& userUuid)
{
    PolicyAnswer a;
    a.ruleType = queryPolicy(environment, reader, record, event.userToken, userUuid, a.ruleUuid, a.ruleMessage,
                             a.policyUuid, a.policyDescription, a.extendedTrust, a.decisionType, event.verdictDue());
    return a;
}

// Step 3 for a driver request: true when the file is no image the driver need control (the
// start is then allowed at once, without an event).
bool needsNoControl(const ProcessEvent& event)
{
    if (!event.fromDriver) return false;
    std::int32_t managed = Process::isManagedImage(event.imagePath, -1);
    if (event.fileHandle) {
        event.fileHandle->use([&](int fd) {
            managed = Process::isManagedImage(event.imagePath, fd);
            return 0u;
        });
    }
    if (managed < 0) {
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
               L"For PID=\"%d\" and image=\"%s\", we couldn't check if the file is managed by us, so we will proceed with its evaluation.",
               pidOf(event), event.imagePath);
    } else if (managed == 0) {
        VL_LOG(VL::Enums::LogLevel::INFO, LogCategory::MONITOR,
               L"For PID=\"%d\" and image=\"%s\", we got non-managed file by the driver, so we ignore the event.",
               pidOf(event), event.imagePath);
        return true;
    }
    return false;
}

uid_t uidOf(const ProcessEvent& event) { return event.userToken ? event.userToken->uid() : static_cast<uid_t>(-1); }

// The image is read on a slow-reads thread, in its user's turn, which then finishes the
// evaluation; at the start's budget the watchdog judges it without its hash, at once when its
// user's queue is full.
void evaluateAfterSlowRead(const ProcessEvent& event, const std::shared_ptr<const StartFacts>& start, bool checkManaged,
                           bool localFile)
{
    auto judged = [start](const ProcessEvent& judging, ImageFacts facts) {
        facts.rulePath = start->way.rulePath;
        facts.start = start;
        evaluateStart(judging, facts);
    };
    ProcessEvent watched = event;
    if (!event.ticket) {
        // No producer watches it (a direct call): watched here, as the producers do.
        auto ticket = std::make_shared<VerdictTicket>();
        watched = VerdictTicket::guard(event, ticket);
        ticket->watch = VerdictWatchdog::instance().watch(event.verdictDue(), ticket, [event, localFile, judged] {
            // The read may be blocked in the file system: nothing more is asked of it.
            judged(event, ImageFacts::unhashed(L"not read within the time a start may wait", localFile));
        });
    }
    const auto due = event.verdictDue();
    const bool taken = SlowReads::instance().submit(uidOf(event), watched.ticket, [watched, due, checkManaged, judged] {
        // Each answer claims the ticket: the watchdog may have answered meanwhile.
        if (checkManaged && needsNoControl(watched)) {
            allow(watched, ReplyEvent{});
            return;
        }
        ImageFacts facts = readImage(watched, due);
        // Claimed before the evaluation, so that only one of the read and the watchdog evaluates.
        if (watched.ticket->claim()) judged(watched, facts);
    });
    if (!taken) {
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
               L"Every reader of large or slow images is busy for this user: PID=%d and image=\"%s\" is judged without its hash.",
               pidOf(event), event.imagePath);
        judged(watched, ImageFacts::unhashed(L"every reader of large or slow images was busy", localFile));
    }
}

// A block the producer could not deliver: the driver let the start pass already (its deadline,
// its session's end) or the process could not be ended. It ran, and is recorded as allowed.
void recordUndeliveredBlock(UserEnvironment& environment, VL::Store::MainStoreReader& reader, const ProcessInfo& record,
                            const ProcessEvent& event)
{
    VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
           L"The block of PID=%d and Path=\"%s\" came too late: the driver had let the start pass. It is recorded as allowed.",
           static_cast<int>(record.pid), record.path);
    fallbackEvent(environment, reader, record, event);
}

// The image taken by its way, once the user's facts are read (or known to be unknown).
void evaluateByWay(const ProcessEvent& event, const StartFacts& read)
{
    const auto start = std::make_shared<const StartFacts>(read);
    const ImageWay& way = start->way;
    auto judged = [&](ImageFacts facts) {
        facts.rulePath = way.rulePath;
        facts.start = start;
        evaluateStart(event, facts);
    };
    // Reads that may take long leave the pool, so its four workers go on with other starts.
    switch (way.route) {
    case ImageRoute::Untouchable:
        // Never opened nor read: content of no known hash, outside the inventory.
        judged(ImageFacts::unhashed(way.untouchableBecause, false));
        return;
    case ImageRoute::Quick:
        if (needsNoControl(event)) allow(event, ReplyEvent{});
        else judged(readImage(event, event.verdictDue()));
        return;
    case ImageRoute::Large:
        if (needsNoControl(event)) allow(event, ReplyEvent{});
        else evaluateAfterSlowRead(event, start, false, true);
        return;
    case ImageRoute::SlowFileSystem:
        evaluateAfterSlowRead(event, start, true, false);
        return;
    }
}

}  // namespace

void eventWorker(const ProcessEvent& event)
{
    VL_LOG(VL::Enums::LogLevel::DEBUG, LogCategory::MONITOR, L"Process event worker thread start; PID=%d; ImageName=\"%s\".",
           pidOf(event), event.imagePath);
    // What the user controls is read on their lane first; the worker goes on with other starts.
    readStartFacts(event, [event](const StartFacts& read) { evaluateByWay(event, read); });
}

void lateVerdict(const ProcessEvent& event)
{
    VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
           L"The evaluation of PID=%d (\"%s\") did not answer within the time a start may wait: it is answered now.",
           pidOf(event), event.imagePath);
    // Where the evaluation is stuck is unknown: the file's own file system is not asked again,
    // and nothing the user controls is read (their namespace's table only as kept). The path
    // its rules match comes from the kernel's records of its mount, as for any start: the path
    // a user's own namespace shows must not decide here either.
    ImageFacts facts = ImageFacts::unhashed(L"not judged within the time a start may wait", false);
    const auto known = std::make_shared<const StartFacts>(knownStartFacts(event));
    facts.rulePath = known->way.rulePath;
    facts.start = known;
    evaluateStart(event, facts);
}

void evaluateStart(const ProcessEvent& event, const ImageFacts& image)
{
    UserEnvironment environment(event.userToken);
    std::int32_t trust = event.inheritedTrust;
    std::wstring rule = event.inheritedRuleUUID;
    ProcessInfo record;
    const ReplyEvent plain;

    VL::ProcessEvaluator::PathTranslator::setPaths(event, record, image.mayTouch);
    record.rulePath = image.rulePath;
    if (record.rulePath && record.rulePath->empty())
        VL_LOG(VL::Enums::LogLevel::INFO, LogCategory::MONITOR,
               L"The image of PID=%d (\"%s\") has no path in the initial mount namespace: it matches no path rule.",
               pidOf(event), event.imagePath);

    // Content the service cannot read, or not in time, is content of no known hash: path rules
    // and lockdown judge it, never a fallback the starting user could bring about.
    if (image.hashed) {
        record.hash = image.hash;
        record.signer = image.signer;
    } else {
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
               L"The image of PID=%d (\"%s\") has no hash (%s): it is judged as unknown content, by its path.",
               pidOf(event), event.imagePath, image.unhashedBecause);
    }
    if (!event.processHandle) {
        allow(event, plain);
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
               L"Process event worker cannot read from process file handle or process handle and this process PID=\"%d\"will be allowed.",
               pidOf(event));
        fallbackEvent(environment, record, event);
        return;
    }
    const VL::Platform::SharedHandlePtr noFile;
    if (!getProcessInfo(event.processHandle, image.mayTouch ? event.fileHandle : noFile,
                        static_cast<std::uint32_t>(event.processId), event.userToken, record, image.start.get())) {
        allow(event, plain);
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
               L"Process event worker cannot get process information and this process will be allowed.");
        fallbackEvent(environment, record, event);
        return;
    }

    const std::wstring userUuid = getUser(record, event.userToken);
    // Opened after getUser, so it sees a row getUser has just created.
    VL::Store::MainStoreReader reader;
    if (userUuid.empty()) {
        const bool delivered = allow(event, plain);
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
               L"Ignoring process with PID=%d and Path=\"%s\", because we couldn't create/find the User=\"%s\".",
               static_cast<int>(record.pid), record.path, record.ownerName);
        if (!delivered) VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR, L"Failed to allow process event");
        finished();
        fallbackEvent(environment, reader, record, event, event.inheritedTrust);
        return;
    }
    const auto user = VL::PolicyEvaluator::PolicyEvaluatorImpl::SettingsCache::get(reader, userUuid);
    if (!user || !user->IsVLEnabled) {
        const bool delivered = allow(event, plain);
        VL_LOG(VL::Enums::LogLevel::DEBUG, LogCategory::MONITOR,
               L"VL is not enabled for user \"%s\", so we ignore the execution of \"%s\".", record.ownerName, record.path);
        if (!delivered) VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR, L"Failed to allow process event");
        finished();
        return;
    }

    ReplyEvent processReply;
    if (refusesWritableModule(event, reader)) {
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
               L"The module \"%s\" of PID=%d can be written by a user other than root: it is refused under lockdown.",
               record.path, static_cast<int>(record.pid));
        if (!block(event, processReply)) {
            recordUndeliveredBlock(environment, reader, record, event);
            return;
        }
        logExecutionStatus(environment, reader, record, userUuid, DenyExecution, L"", L"", user->PolicyUUID,
                           user->PolicyDescription, event.fromDriver, -1, LockdownAction);
        finished();
        return;
    }
    std::optional<PolicyAnswer> answer;
    if (event.fromDriver && event.newProcess &&
        !evaluateProcessImage(environment, event, record, userUuid, reader, processReply, trust, rule, answer))
        return;

    if (trust >= 0) {
        processReply.processId = record.pid;
        processReply.extendedTrust = trust;
        processReply.extendedRuleUUID = rule;
        // The start waits for the verdict: answer first, record afterwards. A grant the
        // producer refused (a second tree trusted with all modifications) is blocked there and
        // leaves no trace of trust here.
        if (!allow(event, processReply)) {
            VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
                   L"The trusted start of PID=%d was not delivered; nothing is recorded for it.",
                   static_cast<int>(record.pid));
            return;
        }
        // Only content of a known hash can become a trusted hash.
        if (trust >= 2 && image.hashed) VL::ProcessEvaluator::FileSystemManager::logTrustedFile(record.hash, rule, trust);
        logExecutionStatus(environment, reader, record, userUuid, AllowExecution, rule, L"", L"", L"", event.fromDriver,
                           trust, TrustedSourceTemporaryAction);
        return;
    }

    // Content without a hash is nobody's own product: that test reads the file.
    if (image.hashed && isOwnProduct(record, event.fileHandle)) {
        ReplyEvent own;
        own.processId = record.pid;
        own.extendedRuleUUID = OwnProductRuleUuid;
        allow(event, own);
        VL_LOG(VL::Enums::LogLevel::DEBUG, LogCategory::MONITOR, L"VL product hash, allowing this event PID=%d and Path=\"%s\".",
               static_cast<int>(record.pid), record.path);
        return;
    }

    // A new process's own image is the requested image: its answer is this request's answer.
    const PolicyAnswer a = answer ? *answer : askPolicy(environment, reader, record, event, userUuid);
    // A module's allow that no policy restricts the driver may keep for every later opener.
    if (event.module && a.ruleType == AllowExecution) VL::ProcessEvaluator::OpenerScope::decide(record, a, processReply);
    const bool denied = a.ruleType == DenyExecution;
    const bool delivered = denied ? block(event, processReply) : allow(event, processReply);
    if (!delivered)
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR, L"Failed to reply process event with PolicyRuleType=\"%d\"",
               a.ruleType);
    if (denied && !delivered) {
        recordUndeliveredBlock(environment, reader, record, event);
        finished();
        return;
    }
    if (delivered && a.extendedTrust >= 2)
        VL::ProcessEvaluator::FileSystemManager::logTrustedFile(record.hash, a.ruleUuid, a.extendedTrust);
    logExecutionStatus(environment, reader, record, userUuid, a.ruleType, a.ruleUuid, a.ruleMessage, a.policyUuid,
                       a.policyDescription, event.fromDriver, a.extendedTrust, a.decisionType);
    finished();
}

bool evaluateProcessImage(UserEnvironment& environment, const ProcessEvent& event, const ProcessInfo& record,
                          const std::wstring& userUuid, VL::Store::MainStoreReader& reader, ReplyEvent& reply,
                          std::int32_t& trust, std::wstring& rule, std::optional<PolicyAnswer>& answer)
{
    // The requested image, as the request's descriptor and NT path give it: the record already
    // holds its DOS path, hash and signer. /proc/<pid>/exe would still name the image that
    // execve is replacing.
    const ProcessInfo& image = record;
    if (image.hash.empty()) {
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
               L"ProcessInfo new process cannot read from process file handle for process PID=\"%d\"", pidOf(event));
        return true;
    }
    VL_LOG(VL::Enums::LogLevel::DEBUG, LogCategory::MONITOR,
           L"ProcessInfo new process, PID=%d; Path=\"%s\"; Hash=\"%s\"; Signature=\"%s\".", static_cast<int>(record.pid),
           image.path, image.hash, image.signer.description);
    reply.processId = record.pid;
    reply.executableHash = image.hash;

    if (isOwnProduct(image, event.fileHandle)) {
        if (allow(event, reply)) {
            VL_LOG(VL::Enums::LogLevel::DEBUG, LogCategory::MONITOR,
                   L"VL product hash, ignoring own process with PID=%d and Path=\"%s\".", static_cast<int>(record.pid),
                   record.path);
        } else {
            VL_LOG(VL::Enums::LogLevel::DEBUG, LogCategory::MONITOR,
                   L" Failed to reply- VL product hash, ignoring own process with PID=%d and Path=\"%s\".",
                   static_cast<int>(record.pid), record.path);
        }
        return false;
    }

    const PolicyAnswer a = askPolicy(environment, reader, image, event, userUuid);
    answer = a;
    if (a.extendedTrust > event.inheritedTrust) {
        reply.extendedTrust = a.extendedTrust;
        reply.extendedRuleUUID = a.ruleUuid;
        trust = a.extendedTrust;
        rule = a.ruleUuid;
    } else {
        reply.extendedTrust = event.inheritedTrust;
        reply.extendedRuleUUID = event.inheritedRuleUUID;
    }

    if (a.ruleType == DenyExecution && event.inheritedTrust == -1) {
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
               L"We missed the parent image last time. Can happen on creating process for different user. Based on the policy for the process, we will block the current image.");
        if (!block(event, reply)) {
            VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
                   L"Failed to reply process event with PolicyRuleType=\"%d\"", DenyExecution);
            recordUndeliveredBlock(environment, reader, record, event);
            return false;
        }
        logExecutionStatus(environment, reader, record, userUuid, DenyExecution, a.ruleUuid, a.ruleMessage, a.policyUuid,
                           a.policyDescription, event.fromDriver, a.extendedTrust, MultiuserRuleConflictAction);
        return false;
    }
    return true;
}

bool getProcessInfo(const std::shared_ptr<VL::Platform::ProcessHandle>& process, const VL::Platform::SharedHandlePtr& file,
                    std::uint32_t processId, const std::shared_ptr<VL::Platform::Token>& token, ProcessInfo& record,
                    const StartFacts* read)
{
    if (processId == 0 || processId == 4) return false;
    if (!process) {
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::MONITOR, L"Cannot open process, PID=%u , ErrorCode=%u", processId,
               ErrorInvalidHandle);
        return false;
    }
    // The start ticks were read when the handle was opened, with the same stat line.
    const auto started = VL::Platform::ProcessFacts::startTimeOfTicks(process->startTime());
    if (!started || !process->isAlive()) {
        // A process that ended during its evaluation is normal; an unknown start time is not.
        const auto level = process->isAlive() ? VL::Enums::LogLevel::ERROR : VL::Enums::LogLevel::DEBUG;
        VL_LOG(level, LogCategory::MONITOR, L"Cannot get process time, PID=%u , ErrorCode=%u", processId,
               ErrorAccessDenied);
        return true;
    }
    std::wstring sid;
    if (!Process::getTokenUserSid(token, sid)) {
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::MONITOR, L"Cannot get sid, PID=%u , ErrorCode=%u", processId,
               ErrorInvalidHandle);
        return true;
    }
    {
        VL::ProcessProvider::ImpersonateUser scope(token);
        record.fileCreated = -1;
        record.fileLastModified = -1;
        if (file) {
            file->use([&](int fd) {
                getFileOwner(fd, record.fileOwner);
                FileAttributeData data;
                if (getFileAttributeData(fd, data)) {
                    std::int64_t accessed = 0;
                    fileTimesToUnixSeconds(data, record.fileCreated, record.fileLastModified, accessed);
                }
                return 0u;
            });
        }
    }
    // Below the process's own root, and the process's memory: as read on its user's lane.
    if (file && read && read->package) applyPackageFacts(*read->package, record);
    record.pid = processId;
    record.startTime = *started;
    record.collected = true;
    record.ownerSid = sid;
    record.commandLine = read ? read->commandLine : std::wstring();
    // The owner's names from the token the SID came from: one read of the owner per start.
    if (process->isAlive()) Process::GetLogonFromToken(token, record.ownerName, record.ownerDomain);
    return true;
}

std::int32_t queryPolicy(UserEnvironment& environment, VL::Store::MainStoreReader& reader, const ProcessInfo& record,
                         const std::shared_ptr<VL::Platform::Token>& token, const std::wstring& userUuid,
                         std::wstring& ruleUuid, std::wstring& ruleMessage, std::wstring& policyUuid,
                         std::wstring& policyDescription, std::int32_t& extendedTrust, std::int32_t& decisionType,
                         std::optional<std::chrono::steady_clock::time_point> answerDue)
{
    VL::Store::ScanStoreReader scan;
    VL::Store::MonitorStoreReader monitor;
    VL::PolicyEvaluator::PolicyQuery query;
    query.settingsId = 0;
    query.userUuid = userUuid;
    // A hash of the wrong form is no hash: nothing is looked up for it.
    if (Process::isValidHash(record.hash)) query.fileHash = record.hash;
    query.filePath = record.pathForRules();
    query.isOnRemoteDrive = record.isRemote;
    query.signer = record.signer;
    query.answerDue = answerDue;
    VL::PolicyEvaluator::ImpersonationRunner runner = [token](const std::function<void()>& work) {
        VL::ProcessProvider::ImpersonateUser scope(token);
        work();
    };
    VL::PolicyEvaluator::PolicyEvaluator evaluator(runner, environment);
    return evaluator.queryProcessExecutionStatus(reader, scan, monitor, query, ruleUuid, ruleMessage, policyUuid,
                                                 policyDescription, extendedTrust, decisionType);
}

}  // namespace VL::ProcessEvaluator::ProcessManager
