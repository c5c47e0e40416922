#include "Keelhold/ProcessProvider/ProcessProvider.h"

#include <exception>
#include <memory>

#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::ProcessProvider {

ProcessProvider::ProcessProvider(Handler handler) : _handler(std::move(handler)) {}

// The workers use _handler: they must be gone before it is.
ProcessProvider::~ProcessProvider() { stop(); }

void ProcessProvider::shutdown() {
    VL_LOG(VL::Enums::LogLevel::DEBUG, LogCategory::GENERAL, L"ProcessProvider has been shutdown.");
    _active = false;
    _shutdown = true;
}

void ProcessProvider::submitEvent(const ProcessEvent& event) {
    enqueue([this, event]() {
        auto replied = std::make_shared<std::atomic<bool>>(false);
        ProcessEvent guarded = event;
        ReplyCallback original = event.reply;
        // Taken as the work begins: every copy of the running request, one a slow read keeps
        // included, holds the pool's stop until it is gone.
        guarded.reply = [original, replied, hold = hold()](const PROCESS_IDENTIFIER& id, bool block,
                                                           const ReplyEvent& details) {
            replied->store(true);
            return original ? original(id, block, details) : false;
        };
        const auto pid = static_cast<std::uint32_t>(guarded.processId);
        try {
            prepare(guarded);
            _handler(guarded);
            return;
        } catch (const std::exception& error) {
            VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::GENERAL,
                   L"The evaluation of PID=%d failed: %S. The process is allowed.", pid, error.what());
        } catch (...) {
            VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::GENERAL,
                   L"The evaluation of PID=%d failed with an unknown error. The process is allowed.", pid);
        }
        if (!replied->exchange(true) && original) {
            try {
                original(guarded, false, ReplyEvent{});
            } catch (...) {
                VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::GENERAL,
                       L"The fallback verdict for PID=%d failed.", pid);
            }
        }
    });
}

}  // namespace VL::ProcessProvider
