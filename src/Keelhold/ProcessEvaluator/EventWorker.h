#pragma once
// The evaluation of one execution request, from the driver or the process monitor: it gathers
// the image's hash and signer and the process's owner, takes the shortcuts that allow without
// asking the policy (files the driver need not control, users for whom control is off,
// processes with extended trust, the agent's own programs), otherwise asks the policy,
// answers through the request's verdict callback and records the outcome.
//
// Every start is answered within VerdictBudget of its hold: what the process's user controls is
// read first on that user's lane with one deadline, the worker free meanwhile (LaneReads), the
// image is hashed up to the start's deadline (large images and slow file systems on SlowReads,
// off the pool), what is not answered by the budget the watchdog answers from what is known
// (lateVerdict), and an
// image the service cannot read, or not in time, or must not touch (a mount a user controls) is
// judged as content of no known hash: by path rules, lockdown and the defaults, never by a
// fallback the starting user could bring about. The other failures (no process handle, no
// process facts, no owner row) allow the process ("fallback-action"). A process is blocked
// only when the policy denies the image, or when a new process's own image is denied and the
// process inherits no trust; a block the producer could not deliver ran, and is recorded as
// allowed.
//
// A driver request of a process that is new to the process list is an exec of that process's
// own image, held while the process is still inside execve (/proc/<pid>/exe still names the
// image it replaces). Its own image is therefore the requested one, read from the request's
// descriptor and NT path, and the one policy answer for it serves both the process's own trust
// and the verdict of the request.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Keelhold/PolicyEvaluator/UserEnvironment.h"
#include "Keelhold/ProcessEvaluator/ImageRead.h"
#include "Keelhold/ProcessEvaluator/LaneReads.h"
#include "Keelhold/ProcessEvaluator/ProcessInfo.h"
#include "Keelhold/ProcessProvider/ProcessEvent.h"
#include "Keelhold/ProcessProvider/ReplyEvent.h"
#include "Platform/DeviceChannel/SharedHandle.h"
#include "Platform/Process/ProcessHandle.h"
#include "Platform/Token/Token.h"
#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::ProcessEvaluator::ProcessManager {

// What the policy decision answered for one image.
struct PolicyAnswer {
    std::int32_t ruleType = -1;   // PolicyRuleType, -1 when the user has no Settings row
    std::wstring ruleUuid;
    std::wstring ruleMessage;
    std::wstring policyUuid;
    std::wstring policyDescription;
    std::int32_t extendedTrust = -1;
    std::int32_t decisionType = -1;
};

// The handler of both work pools.
void eventWorker(const VL::ProcessProvider::ProcessEvent& event);

// The answer at a request's budget, on the watchdog's thread, wherever its evaluation is stuck,
// or at once past its user's cap: its content judged as of no known hash, the image's file
// system not asked, nothing its user controls read.
void lateVerdict(const VL::ProcessProvider::ProcessEvent& event);

// The evaluation of a start once its image was read, or could not be: on the pool's worker, or
// on the slow-reads thread that read it.
void evaluateStart(const VL::ProcessProvider::ProcessEvent& event, const ImageFacts& image);

// The process's own image of a new process (a driver request): its trust goes into `reply`,
// `trust` and `rule` when the policy grants more than the process inherits, and the policy's
// answer for the image into `answer`. False when it has answered the request itself (the
// agent's own program, or a denied image with nothing inherited) and the evaluation ends.
bool evaluateProcessImage(VL::PolicyEvaluator::UserEnvironment& environment,
                          const VL::ProcessProvider::ProcessEvent& event, const ProcessInfo& record,
                          const std::wstring& userUuid, VL::Store::MainStoreReader& reader,
                          VL::ProcessProvider::ReplyEvent& reply, std::int32_t& trust, std::wstring& rule,
                          std::optional<PolicyAnswer>& answer);

// Start time, owner, command line and image-file facts of the process into `record`. False
// for pid 0 or 4 and without a process handle; true, with the record unchanged, when the
// start time or the owner's SID cannot be read. The command line and the package facts are
// those `read` on the user's lane (unknown without).
bool getProcessInfo(const std::shared_ptr<VL::Platform::ProcessHandle>& process,
                    const VL::Platform::SharedHandlePtr& file, std::uint32_t processId,
                    const std::shared_ptr<VL::Platform::Token>& token, ProcessInfo& record,
                    const StartFacts* read = nullptr);

// The policy decision for the record's image as the token's user (PolicyRuleType, -1 when the
// user has no Settings row); a question to the server ends by `answerDue`. Throws
// std::runtime_error when no default scan or monitor store is set.
std::int32_t queryPolicy(VL::PolicyEvaluator::UserEnvironment& environment, VL::Store::MainStoreReader& reader,
                         const ProcessInfo& record, const std::shared_ptr<VL::Platform::Token>& token,
                         const std::wstring& userUuid, std::wstring& ruleUuid, std::wstring& ruleMessage,
                         std::wstring& policyUuid, std::wstring& policyDescription, std::int32_t& extendedTrust,
                         std::int32_t& decisionType,
                         std::optional<std::chrono::steady_clock::time_point> answerDue = std::nullopt);

}  // namespace VL::ProcessEvaluator::ProcessManager
