#pragma once
// The program's one log writer: a process-wide singleton that appends leveled, categorised,
// time-stamped UTF-8 lines to <log folder>/<program stem>.log, rotates the file into a gzip
// archive when it grows past the size limit and deletes archives older than the keep days.
//
// Log through the macros, not the methods:
//   VL_LOG(VL::Enums::LogLevel::INFO, LogCategory::CORE, L"Started %s in %d ms", name, ms);
//   VL_LOG_PLAIN(VL::Enums::LogLevel::ERROR, L"No category here: %S", narrowText);
// Level and category may be given as enumerations or as plain ints: levels 0 DEBUG, 1 INFO,
// 2 WARN, 3 ERROR; categories are the scoped enumeration LogCategory below (LogCategory::CORE
// = 0 .. LogCategory::ADAPTER = 11). Formats are Windows wide printf formats with type-safe
// arguments (Platform/Format/Format.h): %s wide text, %S narrow text, %d 32-bit. User text is
// never a format. Nothing is formatted when the line is below the threshold and the debug
// switch is off. The macros pass the source file as L"src\\<file name>" and the qualified
// function name ("Ns::Class::method"); they evaluate the level twice, so pass no expression
// with side effects.
//
// On Linux:
// - The log folder is a Linux path; a backslash in it counts as a folder separator (callers
//   append "\" to folders), paths are built with "/". Folders are created with mode 0755.
// - The stem is the program file's name up to its last "." ("Keelhold.exe" -> "Keelhold"),
//   unless setStem chose another one before Init.
// - Lines end in CR LF, so files read the same as the Windows agent's.
// - Control characters in a message are written escaped ("\n" as \n, others as \xHH, C1 too),
//   and so are line separators and invisible or reordering marks (\u{2028}), so no argument
//   can forge a log line.
// - The debugger output is standard error unless setDebugOutputSink replaced it.
// - The archiving and purge threads are stopped at process exit (and by resetForTests); the
//   instance itself is never destroyed, so late log calls from other threads stay safe.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "Platform/Format/Format.h"

namespace VL::Platform {
class Clock;
}
namespace VL::LoggerDetail {
struct ArchiveJob;
}

// What a program hands to Logger::Init.
struct LoggerSettings {
    std::wstring logFolder;      // full path, normally with a trailing separator
    std::wstring logFileName;    // kept; the file is named after the program's stem
    std::wstring level;          // "DEBUG", "INFO", "WARN" or "ERROR"; empty counts as "INFO"
    int maxSizeMegabytes = 5;    // 0 turns rotation off
    int keepDays = 14;
};

enum class LogCategory : int {
    CORE = 0,
    MONITOR,
    SCHEDULER,
    INVENTORY,
    STORE,
    GUI,
    HTTP,
    ADDON,
    SHAREDMEM,
    POLICY,
    GENERAL,
    ADAPTER
};

// The process-wide debug switch (off at start): while on, every log line of every level is
// mirrored to the debugger output, and DbgPrint / DbgPrintW write at all.
void setDebugSwitch(bool on);
bool debugSwitch();

// Replaces the debugger output (standard error); an empty function restores standard error.
void setDebugOutputSink(std::function<void(const std::wstring&)> sink);

namespace VL::LoggerDetail {

void dbgPrintArgs(const char* format, const VL::Platform::FormatArg* args, std::size_t count);
void dbgPrintWArgs(const wchar_t* format, const VL::Platform::FormatArg* args, std::size_t count);

// "src\<file name>" and the qualified function name of one log statement, computed once and
// never destroyed: threads that may still be blocked at exit (slow reads) log after it.
class CallSite {
public:
    CallSite(const char* sourcePath, const char* prettyFunction);
    const wchar_t* file() const { return _file.c_str(); }
    const wchar_t* function() const { return _function.c_str(); }

private:
    std::wstring _file;
    std::wstring _function;
};

// "void Ns::Class::method(int) const" -> "Ns::Class::method".
std::wstring qualifiedFunctionName(const char* prettyFunction);
// "/any/where/File.cpp" -> "src\File.cpp".
std::wstring sourceFileText(const char* sourcePath);

template <class T>
constexpr int toInt(T value) {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "levels and categories are numbers");
    return static_cast<int>(value);
}

}  // namespace VL::LoggerDetail

// Narrow printf-style text to the debugger output, only while the debug switch is on.
template <class... A>
void DbgPrint(const char* format, const A&... args) {
    if (!debugSwitch()) return;
    const VL::Platform::FormatArg a[] = {VL::Platform::FormatArg(args)..., VL::Platform::FormatArg(0)};
    VL::LoggerDetail::dbgPrintArgs(format, a, sizeof...(A));
}

// Wide printf-style text to the debugger output, only while the debug switch is on.
template <class... A>
void DbgPrintW(const wchar_t* format, const A&... args) {
    if (!debugSwitch()) return;
    const VL::Platform::FormatArg a[] = {VL::Platform::FormatArg(args)..., VL::Platform::FormatArg(0)};
    VL::LoggerDetail::dbgPrintWArgs(format, a, sizeof...(A));
}

class Logger {
public:
    static Logger& instance();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Applies the settings, creates the folder and the log file, starts the purge thread.
    // Throws std::out_of_range for a level text that names no level.
    void Init(const LoggerSettings& settings);
    // Run-time change of keep days, maximum size and level. Keep days <= 0 and a negative
    // size are ignored (the previous value stays). Throws std::out_of_range like Init.
    void settings(int keepDays, int maxSizeMegabytes, const std::wstring& level);

    template <class Level, class Category, class... A>
    void Log(Level level, const wchar_t* file, const wchar_t* function, int line, Category category,
             const wchar_t* format, const A&... args) {
        const int lv = VL::LoggerDetail::toInt(level);
        if (!wants(lv)) return;
        const VL::Platform::FormatArg a[] = {VL::Platform::FormatArg(args)..., VL::Platform::FormatArg(0)};
        logArgs(lv, file, function, line, VL::LoggerDetail::toInt(category), true, format, a, sizeof...(A));
    }

    template <class Level, class... A>
    void LogPlain(Level level, const wchar_t* file, const wchar_t* function, int line,
                  const wchar_t* format, const A&... args) {
        const int lv = VL::LoggerDetail::toInt(level);
        if (!wants(lv)) return;
        const VL::Platform::FormatArg a[] = {VL::Platform::FormatArg(args)..., VL::Platform::FormatArg(0)};
        logArgs(lv, file, function, line, 0, false, format, a, sizeof...(A));
    }

    // True when a line of this level goes anywhere (file or debugger output).
    bool wants(int level) const {
        return level >= _threshold.load(std::memory_order_relaxed) || debugSwitch();
    }

    // Current settings: the level as a LogLevel value (-1 while none was set), the maximum
    // size in megabytes and the keep days.
    int level() const;
    int maxSizeMegabytes() const;
    int keepDays() const;

    // The log file's path ("" while the Logger has no file).
    std::wstring logFilePath() const;

    // Chooses the file stem instead of the program's name; takes effect at the next Init.
    void setStem(const std::wstring& stem);

    // Stops the purge thread and waits for the archiving thread. Runs at process exit.
    void shutdown();

    // --- For tests ---
    // Back to the state before the first Init (threads stopped, file closed, stem cleared).
    void resetForTests();
    // Size limit in bytes instead of megabytes, until the next Init / settings / reset.
    void setSizeLimitBytesForTests(std::uint64_t bytes);
    // One purge pass now, with the purge settings in force and the given clock.
    void runPurgePass(const VL::Platform::Clock& clock);
    // Waits until no archive is being written; false when the timeout passed first.
    bool waitForArchiving(std::chrono::milliseconds timeout);

private:
    Logger();
    ~Logger();

    void logArgs(int level, const wchar_t* file, const wchar_t* function, int line, int category,
                 bool withCategory, const wchar_t* format, const VL::Platform::FormatArg* args,
                 std::size_t count);
    // The rest run with the Logger mutex held, except the thread bodies and setLogPurge.
    void writeLocked(int level, const std::wstring& line);
    void logOwnLocked(int level, const wchar_t* function, int line, const std::wstring& message);
    void appendToFile(const std::wstring& line);
    void closeFile();
    void prepareLogFile();
    void checkFileSizeAndRename();
    void setArchiving(bool on);
    void aggregateLog(VL::LoggerDetail::ArchiveJob job);
    void setLogPurge();
    void runPurge();

    struct State;
    std::unique_ptr<State> _state;
    std::atomic<int> _threshold{1};
};

#define VL_LOG(level, category, ...)                                                               \
    do {                                                                                           \
        ::Logger& vlLogger_ = ::Logger::instance();                                                \
        if (vlLogger_.wants(::VL::LoggerDetail::toInt(level))) {                                   \
            static const ::VL::LoggerDetail::CallSite& vlSite_ =                                   \
                *new ::VL::LoggerDetail::CallSite(__FILE__, __PRETTY_FUNCTION__);                  \
            vlLogger_.Log((level), vlSite_.file(), vlSite_.function(), __LINE__, (category),       \
                          __VA_ARGS__);                                                            \
        }                                                                                          \
    } while (0)

#define VL_LOG_PLAIN(level, ...)                                                                   \
    do {                                                                                           \
        ::Logger& vlLogger_ = ::Logger::instance();                                                \
        if (vlLogger_.wants(::VL::LoggerDetail::toInt(level))) {                                   \
            static const ::VL::LoggerDetail::CallSite& vlSite_ =                                   \
                *new ::VL::LoggerDetail::CallSite(__FILE__, __PRETTY_FUNCTION__);                  \
            vlLogger_.LogPlain((level), vlSite_.file(), vlSite_.function(), __LINE__, __VA_ARGS__); \
        }                                                                                          \
    } while (0)
