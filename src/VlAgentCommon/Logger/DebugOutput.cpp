// The debug switch and the debugger output (standard error unless a test replaced it).
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Logger/LoggerState.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

namespace {

std::atomic<bool> g_debugSwitch{false};

// The mutex and the sink are function-local statics, so each is built on first use and can serve
// callers that run during static initialisation.
std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

std::function<void(const std::wstring&)>& sink() {
    static std::function<void(const std::wstring&)> s;
    return s;
}

// The sink runs with sinkMutex held, so it must not print debug output or replace the sink itself:
// the mutex is not recursive.
void emit(const std::wstring& text) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    if (sink()) {
        sink()(text);
        return;
    }
    const std::string bytes = toUtf8(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

// The text goes out when it has at most `capacity` characters; like the bounded Windows
// formatters, a text of exactly `capacity` characters loses its last one to the terminator.
constexpr std::size_t kCapacity = 2048;

}  // namespace

void setDebugSwitch(bool on) { g_debugSwitch.store(on); }

// Relaxed order is enough because no other data is published through the switch.
bool debugSwitch() { return g_debugSwitch.load(std::memory_order_relaxed); }

void setDebugOutputSink(std::function<void(const std::wstring&)> newSink) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    sink() = std::move(newSink);
}

namespace VL::LoggerDetail {

// Builds the mutex and the sink without sending anything; Logger::instance() calls it so that both
// outlive its exit handler.
void touchDebugOutput() {
    std::lock_guard<std::mutex> lock(sinkMutex());
    static_cast<void>(sink());
}

void dbgPrintArgs(const char* format, const VL::Platform::FormatArg* args, std::size_t count) {
    if (!debugSwitch()) return;
    try {
        char buffer[kCapacity + 2];
        const int n = VL::Platform::formatNarrowArgs(buffer, sizeof(buffer), format ? format : "", args, count);
        if (n < 0 || static_cast<std::size_t>(n) > kCapacity) {
            emit(L"[DbgPrint] Buffer to small...\n");
            return;
        }
        // A result of 10 ends the text at index 10 and 2047 ends it at index 2047. 2048 also ends
        // at 2047, so the last character goes; 2049 was turned away above.
        buffer[n < static_cast<int>(kCapacity) ? n : kCapacity - 1] = '\0';
        emit(fromUtf8(buffer));
    } catch (...) {
        // emit can throw as well, for instance from the sink, so the notice has its own try block.
        try {
            emit(L"[DbgPrint] Exception ignored...\n");
        } catch (...) {
        }
    }
}

void dbgPrintWArgs(const wchar_t* format, const VL::Platform::FormatArg* args, std::size_t count) {
    if (!debugSwitch()) return;
    try {
        wchar_t buffer[kCapacity + 2];
        const int n = VL::Platform::formatWideArgs(buffer, kCapacity + 2, format ? format : L"", args, count);
        if (n < 0 || static_cast<std::size_t>(n) > kCapacity) {
            emit(L"[DbgPrintW] Buffer to small...\n");
            return;
        }
        buffer[n < static_cast<int>(kCapacity) ? n : kCapacity - 1] = L'\0';
        emit(std::wstring(buffer));
    } catch (...) {
        try {
            emit(L"[DbgPrintW] Exception ignored...\n");
        } catch (...) {
        }
    }
}

}  // namespace VL::LoggerDetail
