/*
 * Formats log lines, appends them to a file, rotates the file when it outgrows its limit and
 * deletes old archives. logArgs formats a line without holding the state mutex, then passes it
 * under that mutex to writeLocked and appendToFile. From time to time appendToFile checks the
 * size; a rotation renames the file and hands an open descriptor to a thread that compresses it. A
 * second thread purges archives by the time in their names, working on its own copy of the
 * settings under purgeMutex. Init has to set a folder before lines reach a file, and shutdown
 * stops both threads.
 */
#include "VlAgentCommon/Logger/Logger.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <stdexcept>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Clock/Clock.h"
#include "Platform/File/OpenFile.h"
#include "Platform/Format/Format.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/LoggerState.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

using VL::Platform::FormatArg;
using namespace VL::LoggerDetail;

namespace {

// Counted in wide characters with the terminator, so a text holds at most 2047.
constexpr std::size_t kLineCapacity = 2048;
constexpr int kInfo = 1;
constexpr int kError = 3;
constexpr int kGeneral = 10;
constexpr const wchar_t* kSourceFile = L"src\\Logger.cpp";

// Indexed by the category number, so the order is fixed: kGeneral is 10 and must stay on the
// eleventh entry.
const wchar_t* const kCategories[] = {
    L"[CORE      ]", L"[MONITOR   ]", L"[SCHEDULER ]", L"[INVENTORY ]", L"[STORE     ]", L"[GUI       ]",
    L"[HTTP      ]", L"[ADDON     ]", L"[SHAREDMEM ]", L"[POLICY    ]", L"[GENERAL   ]", L"[ADAPTER   ]",
};

// Throws for a level without text; logArgs turns that into its replacement warning line.
const wchar_t* levelText(int level) {
    const wchar_t* text = VL::Enums::toWString(static_cast<VL::Enums::LogLevel>(level));
    if (!text) throw std::out_of_range("The log level has no text.");
    return text;
}

// The formatter fills at most capacity-1 characters whether or not the text fit.
std::wstring formatBounded(const wchar_t* format, const FormatArg* args, std::size_t count) {
    wchar_t buffer[kLineCapacity];
    VL::Platform::formatWideArgs(buffer, kLineCapacity, format ? format : L"", args, count);
    return buffer;
}

template <class... A>
std::wstring formatLine(const wchar_t* format, const A&... a) {
    // The extra FormatArg(0) keeps the array from being empty when there are no arguments; the
    // count passed on leaves it out.
    const FormatArg args[] = {FormatArg(a)..., FormatArg(0)};
    return formatBounded(format, args, sizeof...(A));
}

// One log line; a plain line has an empty category.
std::wstring lineText(const std::wstring& prefix, const wchar_t* level, unsigned tid, const wchar_t* category,
                      const std::wstring& message, const wchar_t* function, const wchar_t* file, int line) {
    return formatLine(L"%s[%-5s][%05u]%s %s  [%s][%s(%d)]", prefix, level, tid, category, message, function, file,
                      line);
}

// Folder separators of either kind become "/", and the folder ends in one.
std::string folderForPaths(const std::wstring& folder) {
    std::string out = toUtf8(folder);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    if (!out.empty() && out.back() != '/') out += '/';
    return out;
}

std::wstring localTimeText(const char* format, const std::tm& tm) {
    char buffer[128];
    // strftime returns 0 when the text doesn't fit, so callers must treat an empty result as a
    // failure.
    const std::size_t n = std::strftime(buffer, sizeof(buffer), format, &tm);
    return fromUtf8(std::string(buffer, n));
}

std::tm localTimeOf(const VL::Platform::Clock& clock) {
    const std::time_t t = static_cast<std::time_t>(clock.nowSeconds());
    std::tm tm{};
    if (!localtime_r(&t, &tm)) tm = std::tm{};
    return tm;
}

// lstat doesn't follow links, so a symbolic link whose target is gone still counts as existing.
bool pathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void exitHandler() { Logger::instance().shutdown(); }

}  // namespace

// The initialiser of the local static runs once, even when several threads make the first call
// together; the others wait for it.
Logger& Logger::instance() {
    // Never destroyed: threads that still log while the process exits find it intact. The
    // exit handler stops the Logger's own threads.
    alignas(Logger) static unsigned char storage[sizeof(Logger)];
    static Logger* const logger = [] {
        // Statics the Logger's threads use are built before the exit handler is registered,
        // so they are destroyed only after it has stopped those threads.
        VL::Platform::Clock::current();
        touchDebugOutput();
        try {
            timePrefix();
        } catch (const std::exception&) {
        }
        Logger* created = ::new (static_cast<void*>(storage)) Logger();
        std::atexit(exitHandler);
        return created;
    }();
    return *logger;
}

Logger::Logger() : _state(std::make_unique<State>()) {}

Logger::~Logger() = default;

// --- Settings --------------------------------------------------------------------------------

namespace {

// Threshold from a level text; empty counts as INFO. Throws std::out_of_range.
int thresholdOf(std::wstring& text) {
    // INFO is written back into the caller's string, so the stored level text and the message
    // about a level change show it instead of an empty text.
    if (text.empty()) text = L"INFO";
    return static_cast<int>(VL::Enums::fromWString<VL::Enums::LogLevel>(text));
}

}  // namespace

// The level is parsed last. An unknown level text therefore throws with the folder and limits
// already taken over, the old threshold still in force and the purge settings not passed on.
void Logger::Init(const LoggerSettings& settings) {
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        State& s = *_state;
        s.logFolder = settings.logFolder;
        s.logFileName = settings.logFileName;
        s.levelText = settings.level;
        // A size of 0 is accepted and turns rotation off, while 0 days is ignored and keeps the
        // earlier value.
        if (settings.maxSizeMegabytes >= 0) s.maxSizeMegabytes = settings.maxSizeMegabytes;
        if (settings.keepDays > 0) s.keepDays = settings.keepDays;
        // Megabytes to bytes: 5 becomes 5 * 1048576 = 5242880.
        s.sizeLimit = static_cast<std::uint64_t>(s.maxSizeMegabytes) << 20;

        // Paths.
        if (s.stem.empty()) s.stem = programStem();
        const std::string oldPath = s.logPath;
        s.hasFolder = false;
        s.folder.clear();
        s.logPath.clear();
        if (!s.logFolder.empty()) {
            const std::string folder = folderForPaths(s.logFolder);
            if (createFolder(folder)) {
                s.folder = folder;
                s.logPath = folder + toUtf8(s.stem) + ".log";
                s.hasFolder = true;
            } else {
                const std::string message = "mkDir error: " + std::string(std::strerror(errno)) + "\n";
                std::fputs(message.c_str(), stdout);
                std::fflush(stdout);
            }
        }
        // The open descriptor belongs to the old path. It is dropped only when the path changed,
        // and the next line opens the new file.
        if (s.logPath != oldPath) s.fd.reset();
        if (s.hasFolder) prepareLogFile();

        try {
            s.utcMarker = L"[UTC" + getUtcOffset() + L"]";
        } catch (const std::exception&) {
            s.utcMarker = L"[UTC+0000]";
        }
        const int threshold = thresholdOf(s.levelText);
        s.level = threshold;
        _threshold.store(threshold);
    }
    // Called after the block has released the mutex, because setLogPurge locks it again.
    setLogPurge();
}

void Logger::settings(int keepDays, int maxSizeMegabytes, const std::wstring& level) {
    int oldLevel = -1;
    int newLevel = -1;
    int held = 0;
    std::wstring newText;
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        State& s = *_state;
        if (maxSizeMegabytes >= 0) {
            s.maxSizeMegabytes = maxSizeMegabytes;
            s.sizeLimit = static_cast<std::uint64_t>(maxSizeMegabytes) << 20;
        }
        if (keepDays > 0) s.keepDays = keepDays;
        std::wstring text = level;
        // An unknown level text throws here, when the size and days are already stored but the
        // level is still the old one.
        newLevel = thresholdOf(text);
        s.levelText = text;
        oldLevel = s.level;
        s.level = newLevel;
        _threshold.store(newLevel);
        // Copied while the mutex is held, for the messages below: Log takes the same mutex and can
        // only be called after the block.
        held = s.keepDays;
        newText = text;
    }
    setLogPurge();
    int purgeDays = 0;
    {
        std::lock_guard<std::mutex> lock(_state->purgeMutex);
        purgeDays = _state->purgeKeepDays;
    }
    Log(kInfo, kSourceFile, L"Logger::settings", __LINE__, kGeneral, L"Assigned %d, received %d, purgeInfo %d",
        keepDays, held, purgeDays);
    if (newLevel != oldLevel) {
        const wchar_t* oldText = nullptr;
        try {
            // -1 means that no level has been set; then, or when the old level has no text,
            // oldText stays null.
            if (oldLevel != -1) oldText = levelText(oldLevel);
        } catch (const std::exception&) {
        }
        // Sent at the error level so that a threshold above INFO doesn't keep the change out of
        // the file.
        Log(kError, kSourceFile, L"Logger::settings", __LINE__, kGeneral,
            L"--------------- Not an error! The log level was changed from %s to %s.", oldText, newText);
    }
}

int Logger::level() const {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->level;
}

int Logger::maxSizeMegabytes() const {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->maxSizeMegabytes;
}

int Logger::keepDays() const {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->keepDays;
}

// Empty as long as no log folder could be set up.
std::wstring Logger::logFilePath() const {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return fromUtf8(_state->logPath);
}

// Rotated names use the new stem at once, but the path of the log changes only with the next Init,
// and the purge follows with the next setLogPurge.
void Logger::setStem(const std::wstring& stem) {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->stem = stem;
}

// Holds only until the next Init, or until settings is called with a size of 0 or more, since both
// compute the limit anew.
void Logger::setSizeLimitBytesForTests(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->sizeLimit = bytes;
}

// --- Lines -----------------------------------------------------------------------------------

void Logger::logArgs(int level, const wchar_t* file, const wchar_t* function, int line, int category,
                     bool withCategory, const wchar_t* format, const FormatArg* args, std::size_t count) {
    try {
        if (!wants(level)) return;
        std::wstring marker;
        {
            // Only the marker is copied under the mutex, so threads can format their lines in
            // parallel.
            std::lock_guard<std::mutex> lock(_state->mutex);
            marker = _state->utcMarker;
        }
        std::wstring prefix;
        std::wstring text;
        const unsigned tid = currentThreadId();
        try {
            prefix = timePrefix() + marker;
            // Escaping can lengthen the message beyond what the formatter allowed, so it is cut to
            // 2047 characters again.
            const std::wstring message = escapeControls(formatBounded(format, args, count)).substr(0, kLineCapacity - 1);
            const wchar_t* lv = levelText(level);
            // A plain line doesn't look at the category, so only lines with one are checked before
            // the table is indexed.
            if (withCategory && (category < 0 || category >= static_cast<int>(std::size(kCategories)))) {
                throw std::out_of_range("The log category is out of range.");
            }
            text = lineText(prefix, lv, tid, withCategory ? kCategories[category] : L"", message, function, file, line);
        } catch (const std::exception& e) {
            // Whatever failed above, the caller's place in the source is still logged. The prefix
            // is empty if the time itself was the cause; %S takes the narrow text of what().
            text = formatLine(L"%s[%-5s][%05u] WARNING!!!  Exception occurs in debug logging... Original log has "
                              L"been replaced. Error message = %S [%s][%s(%d)]",
                              prefix, L"WARN", tid, e.what(), function, file, line);
        }
        std::lock_guard<std::mutex> lock(_state->mutex);
        writeLocked(level, text);
    } catch (...) {
        // Logging never fails towards the caller.
    }
}

// The caller holds the state mutex. The threshold applies only to the file; the debug output gets
// the line whatever its level, as long as the switch is on.
void Logger::writeLocked(int level, const std::wstring& line) {
    if (level >= _threshold.load()) appendToFile(line);
    if (debugSwitch()) DbgPrintW(L"%s\n", line);
}

// For code that already holds the state mutex, where Log would try to lock it a second time.
// Without a readable time the line goes out with an empty prefix.
void Logger::logOwnLocked(int level, const wchar_t* function, int line, const std::wstring& message) {
    std::wstring prefix;
    try {
        prefix = timePrefix() + _state->utcMarker;
    } catch (const std::exception&) {
    }
    writeLocked(level, lineText(prefix, levelText(level), currentThreadId(), kCategories[kGeneral],
                                escapeControls(message), function, kSourceFile, line));
}

void Logger::appendToFile(const std::wstring& line) {
    State& s = *_state;
    if (!s.hasFolder) return;
    // The old value is tested: starting from 0, calls 1 to 101 take 0 to 100 and pass, and call
    // 102 takes 101 and checks the size. The counter then restarts at 0, so the check comes with
    // every 102nd line.
    const std::uint16_t taken = s.writeCounter++;
    if (taken > 100) {
        // The file is closed before a possible rename; a descriptor left open would follow the
        // renamed file and send new lines there.
        closeFile();
        s.writeCounter = 0;
        checkFileSizeAndRename();
    }
    std::string bytes = toUtf8(line);
    bytes += "\r\n";
    if (!s.fd) {
        // After a rotation the path is free. The open below has no O_CREAT, so the file has to be
        // created first.
        if (!pathExists(s.logPath)) prepareLogFile();
        s.fd = VL::Platform::openFile(s.logPath, O_WRONLY | O_APPEND | O_NOFOLLOW);
        if (!s.fd) return;
    }
    // This line is not tried again, but closing makes the next one start with a fresh open.
    if (!writeAll(s.fd.get(), bytes)) closeFile();
}

void Logger::closeFile() { _state->fd.reset(); }

// Creates the file if needed and keeps the contents of an existing one, as O_TRUNC is not given.
// The descriptor is not kept; appendToFile opens its own. Errors go to the debug output because
// callers hold the state mutex, which Log would need.
void Logger::prepareLogFile() {
    const std::string& path = _state->logPath;
    int error = 0;
    if (!VL::Platform::openFile(path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0644, &error)) {
        DbgPrintW(L"ERROR: We couldn't %s \"%s\". ErrorCode=%d.", L"create", fromUtf8(path), error);
    }
}

// --- Rotation --------------------------------------------------------------------------------

void Logger::setArchiving(bool on) {
    {
        // The flag is atomic, yet it is set under the mutex so that waitForArchiving can't miss
        // the change between its test and its sleep.
        std::lock_guard<std::mutex> lock(_state->archiveMutex);
        _state->archiving.store(on);
    }
    _state->archiveCv.notify_all();
}

// The caller holds the state mutex and has closed the log. The archiving flag allows one rotation
// at a time; until it clears, the log simply grows on past the limit.
void Logger::checkFileSizeAndRename() {
    State& s = *_state;
    if (s.archiving.load() || s.stopping) return;
    struct stat st {};
    // Only a regular file is rotated; lstat shows a symbolic link as a link, so it is left alone.
    if (::lstat(s.logPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // The limit itself is still allowed: with 5 MB, 5242880 bytes stay and 5242881 are rotated.
    if (s.sizeLimit == 0 || static_cast<std::uint64_t>(st.st_size) <= s.sizeLimit) return;

    // From here on, each early return has to clear the flag again, or no later rotation would
    // start.
    setArchiving(true);
    std::wstring suffix = localTimeText("_%Y_%m_%d_%H_%M_%S", localTimeOf(VL::Platform::Clock::current()));
    if (suffix.empty()) suffix = L"_old";
    // Two rotations within one second get distinct names instead of replacing each other.
    const std::string stem = toUtf8(s.stem);
    std::string chosen = toUtf8(suffix);
    for (int n = 1; n <= 1000; ++n) {
        // Both names must be free. With the stem "agent" they are "_agent<time>.log" and
        // "agent<time>.log.gz"; if either exists, "_1" is added to the time, then "_2". The
        // leading underscore and the ending keep the rotated log out of the purge.
        if (!pathExists(s.folder + "_" + stem + chosen + ".log") && !pathExists(s.folder + stem + chosen + ".log.gz")) {
            break;
        }
        chosen = toUtf8(suffix) + "_" + std::to_string(n);
    }
    ArchiveJob job;
    job.rotatedPath = s.folder + "_" + stem + chosen + ".log";
    job.archivePath = s.folder + stem + chosen + ".log.gz";

    int error = 0;
    job.fd = VL::Platform::openFile(s.logPath, O_RDONLY | O_NOFOLLOW, 0, &error);
    if (!job.fd) {
        DbgPrintW(L"ERROR: We couldn't rename (1) \"%s\" to \"%s\". ErrorCode=%d.", fromUtf8(s.logPath),
                  fromUtf8(job.rotatedPath), error);
        setArchiving(false);
        return;
    }
    // The descriptor stays on the file under its new name.
    if (::rename(s.logPath.c_str(), job.rotatedPath.c_str()) != 0) {
        // errno is saved first, since closing the descriptor may change it.
        error = errno;
        job.fd.reset();
        DbgPrintW(L"ERROR: We couldn't rename (3) \"%s\" to \"%s\". ErrorCode=%d.", fromUtf8(s.logPath),
                  fromUtf8(job.rotatedPath), error);
        setArchiving(false);
        return;
    }
    // The previous archiving thread has cleared the flag as its last step.
    if (s.archiver.joinable()) s.archiver.join();
    // Assigning to a std::thread that is still joinable would terminate the process, hence the
    // join before this.
    try {
        // Should the thread not start, the job and its descriptor end with the lambda.
        s.archiver = std::thread([this, job = std::move(job)]() mutable { aggregateLog(std::move(job)); });
    } catch (const std::system_error&) {
        // The rotated log stays in the folder uncompressed. The message goes through logOwnLocked
        // because the state mutex is held.
        setArchiving(false);
        logOwnLocked(kError, L"Logger::CheckFileSizeAndRename", __LINE__, L"Create aggregation thread failed.");
    }
}

// Runs on the archiver thread without the state mutex, so it can use Log; lines logged meanwhile
// go to the new file.
void Logger::aggregateLog(ArchiveJob job) {
    Log(kInfo, kSourceFile, L"AggregateLog", __LINE__, kGeneral, L"***** Aggregate Log Thread START >>>");
    if (!writeGzipArchive(std::move(job.fd), job.archivePath)) {
        // The rotated file is kept, so its lines are not lost.
        Log(kError, kSourceFile, L"AggregateLog", __LINE__, kGeneral,
            L"Aggregate log failed: the archive \"%s\" couldn't be written; \"%s\" is kept.",
            fromUtf8(job.archivePath), fromUtf8(job.rotatedPath));
    } else {
        // Up to six tries with two seconds between them, so about ten seconds at most. A file that
        // is already gone counts as removed.
        for (int attempt = 1; attempt <= 6; ++attempt) {
            if (::unlink(job.rotatedPath.c_str()) == 0 || errno == ENOENT) break;
            // Copied at once, because Log makes calls that can change errno.
            const int error = errno;
            Log(kError, kSourceFile, L"AggregateLog", __LINE__, kGeneral,
                L"Remove zipped log failed. ErrorCode=%d. We will try to do the same %d more time(s).", error,
                6 - attempt);
            if (attempt == 6) break;
            std::unique_lock<std::mutex> lock(_state->archiveMutex);
            // shutdown sets archiveStop and wakes this wait, so exit isn't held up; the rotated
            // log then stays beside its archive.
            if (_state->archiveCv.wait_for(lock, std::chrono::milliseconds(2000), [this] { return _state->archiveStop; })) {
                break;
            }
        }
    }
    Log(kInfo, kSourceFile, L"AggregateLog", __LINE__, kGeneral, L"Aggregate Log Thread END<<<");
    // Has to be the last step. checkFileSizeAndRename joins this thread while holding the state
    // mutex, so a Log call after the flag is cleared could block both threads for good.
    setArchiving(false);
}

// Returns true at once when nothing is being archived, and false when the timeout passes first.
bool Logger::waitForArchiving(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(_state->archiveMutex);
    return _state->archiveCv.wait_for(lock, timeout, [this] { return !_state->archiving.load(); });
}

// --- Purge -----------------------------------------------------------------------------------

void Logger::setLogPurge() {
    std::string folder;
    std::wstring stem;
    int keepDays = 0;
    {
        // Settings are copied under the state mutex and stored under purgeMutex, one after the
        // other, so the caller must hold neither.
        std::lock_guard<std::mutex> lock(_state->mutex);
        folder = _state->hasFolder ? _state->folder : std::string();
        stem = _state->stem;
        keepDays = _state->keepDays;
    }
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(_state->purgeMutex);
        State& s = *_state;
        s.purgeFolder = folder;
        s.purgeStem = stem;
        s.purgeKeepDays = keepDays;
        // The thread is started once. Later calls only replace the fields, which its next pass
        // reads; after shutdown, purgeStop prevents a new start.
        if (!s.purgeThread.joinable() && !s.purgeStop) {
            try {
                s.purgeThread = std::thread([this] { runPurge(); });
            } catch (const std::system_error&) {
                failed = true;
            }
        }
    }
    // Logged after purgeMutex is released, so the state mutex is not taken inside it.
    if (failed) Log(kError, kSourceFile, L"Logger::SetLogPurge", __LINE__, kGeneral, L"Create log purge thread failed.");
}

// The first pass runs right away, the next ones after waits of five minutes. The wait returns true
// as soon as purgeStop is set, which ends the thread.
void Logger::runPurge() {
    for (;;) {
        runPurgePass(VL::Platform::Clock::current());
        std::unique_lock<std::mutex> lock(_state->purgeMutex);
        if (_state->purgeCv.wait_for(lock, std::chrono::minutes(5), [this] { return _state->purgeStop; })) return;
    }
}

void Logger::runPurgePass(const VL::Platform::Clock& clock) {
    std::string folder;
    std::wstring stem;
    int keepDays = 0;
    {
        // The pass works on copies, so purgeMutex is free during the directory and file work.
        std::lock_guard<std::mutex> lock(_state->purgeMutex);
        folder = _state->purgeFolder;
        stem = _state->purgeStem;
        keepDays = _state->purgeKeepDays;
    }
    if (folder.empty() || stem.empty() || keepDays <= 0) return;

    std::tm tm = localTimeOf(clock);
    // The day may become zero or negative; mktime carries it into the month before. The 5th less
    // 14 days is -9, which is the 22nd of a 31-day month.
    tm.tm_mday -= keepDays;
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // -1 lets mktime find out whether daylight saving time applies on that earlier day, so the
    // result is local midnight there.
    tm.tm_isdst = -1;
    if (std::mktime(&tm) == static_cast<std::time_t>(-1)) return;
    // Written like the time in an archive name, with zero-padded fields from year to second, so
    // comparing texts compares times. With 14 days on the 20th, it is midnight of the 6th: an
    // archive from late on the 5th goes, one from the 6th stays.
    const std::wstring threshold = localTimeText("%Y_%m_%d_%H_%M_%S.gz", tm);
    if (threshold.empty()) return;
    Log(kInfo, kSourceFile, L"RunPurge", __LINE__, kGeneral, L"Log Purge scheduler: Keep Days %d, files, purge < %s",
        keepDays, threshold);

    // One listing of one folder serves both the search and the deletion.
    const std::string prefix = toUtf8(stem) + "_";
    // Names are collected first and files deleted after closedir, so the folder isn't changed by
    // this loop while it is being read.
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // The length test keeps prefix and ending from overlapping: for "agent_" a name needs
            // at least 6 + 3 = 9 characters.
            if (name.size() >= prefix.size() + 3 && name.compare(0, prefix.size(), prefix) == 0 &&
                name.compare(name.size() - 3, 3, ".gz") == 0) {
                names.push_back(name);
            }
        }
        ::closedir(dir);
    }
    for (const std::string& name : names) {
        // Without the prefix, the rest starts with the year, as the threshold does.
        const std::wstring part = fromUtf8(name.substr(prefix.size()));
        const bool older = lessUtf16(part, threshold);
        Log(kInfo, kSourceFile, L"RunPurge", __LINE__, kGeneral, L"Find: %s, compare file time (%s, %s) = %d",
            fromUtf8(name), threshold, part, older ? 1 : 0);
        if (older) ::unlink((folder + name).c_str());
    }
}

// --- Lifecycle -------------------------------------------------------------------------------

void Logger::shutdown() {
    std::thread purge;
    {
        std::lock_guard<std::mutex> lock(_state->purgeMutex);
        // Set under purgeMutex so that runPurge can't miss it between testing the flag and going
        // to sleep.
        _state->purgeStop = true;
        // Moved out so that the join below runs without purgeMutex, which the purge thread needs
        // to finish. A second shutdown finds an empty thread object and does nothing.
        purge = std::move(_state->purgeThread);
    }
    _state->purgeCv.notify_all();
    // A thread can't join itself, so if shutdown runs on the purge thread, it is detached instead;
    // destroying a joinable std::thread would terminate the process.
    if (purge.joinable() && purge.get_id() != std::this_thread::get_id()) purge.join();
    if (purge.joinable()) purge.detach();

    std::thread archiver;
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        // Keeps checkFileSizeAndRename from starting another archiver after this one is taken;
        // lines can still be appended.
        _state->stopping = true;
        archiver = std::move(_state->archiver);
    }
    {
        std::lock_guard<std::mutex> lock(_state->archiveMutex);
        _state->archiveStop = true;
    }
    _state->archiveCv.notify_all();
    // Joined without the state mutex, because the archiver logs before it ends. Compression under
    // way runs to its end; only the waits between removal tries are cut short.
    if (archiver.joinable() && archiver.get_id() != std::this_thread::get_id()) archiver.join();
    if (archiver.joinable()) archiver.detach();
}

void Logger::resetForTests() {
    // Both threads are stopped first, so neither sees half-reset state or logs into it.
    shutdown();
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        State& s = *_state;
        closeFile();
        s.writeCounter = 0;
        s.logFolder.clear();
        s.logFileName.clear();
        s.levelText.clear();
        s.maxSizeMegabytes = 5;
        s.keepDays = 14;
        s.level = -1;
        s.sizeLimit = 5ull << 20;
        s.utcMarker.clear();
        s.hasFolder = false;
        s.folder.clear();
        s.logPath.clear();
        s.stem.clear();
        // This and the two stop flags below undo shutdown, so that a later Init can start threads
        // again.
        s.stopping = false;
        // The stored level is -1 for "not set", while the threshold still lets INFO and above
        // through.
        _threshold.store(kInfo);
    }
    {
        std::lock_guard<std::mutex> lock(_state->archiveMutex);
        _state->archiveStop = false;
        _state->archiving.store(false);
    }
    {
        std::lock_guard<std::mutex> lock(_state->purgeMutex);
        _state->purgeStop = false;
        _state->purgeFolder.clear();
        _state->purgeStem.clear();
        _state->purgeKeepDays = 14;
    }
}
