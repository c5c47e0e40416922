#pragma once
// The Logger's private state, shared by its implementation files.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/File/UniqueFd.h"
#include "VlAgentCommon/Logger/Logger.h"

struct Logger::State {
    // Held while one line is written to the file and mirrored, and while settings change.
    std::mutex mutex;
    std::uint16_t writeCounter = 0;
    VL::Platform::UniqueFd fd;

    // Applied settings.
    std::wstring logFolder;
    std::wstring logFileName;
    std::wstring levelText;
    int maxSizeMegabytes = 5;
    int keepDays = 14;
    int level = -1;              // -1 until a level text was applied
    std::uint64_t sizeLimit = 5ull << 20;

    std::wstring utcMarker;
    bool hasFolder = false;
    std::string folder;          // as used for paths, always ending in "/"
    std::string logPath;
    std::wstring stem;
    bool stopping = false;       // no rotation once shut down

    // Archiving: one thread at a time.
    std::atomic<bool> archiving{false};
    std::thread archiver;
    std::mutex archiveMutex;
    std::condition_variable archiveCv;
    bool archiveStop = false;

    // Purge settings and thread.
    std::mutex purgeMutex;
    std::condition_variable purgeCv;
    std::string purgeFolder;
    std::wstring purgeStem;
    int purgeKeepDays = 14;
    bool purgeStop = false;
    std::thread purgeThread;
};

namespace VL::LoggerDetail {

// One archiving job: the rotated file (open for reading) and the archive to write.
struct ArchiveJob {
    VL::Platform::UniqueFd fd;
    std::string rotatedPath;
    std::string archivePath;
};

// Writes the gzip archive of everything readable from fd, which it closes. False on any
// failure (the archive is then removed).
bool writeGzipArchive(VL::Platform::UniqueFd fd, const std::string& archivePath);

// Builds the debugger output's statics.
void touchDebugOutput();

// The current thread's id as logged.
unsigned currentThreadId();

// Local time of the process-wide clock as "[YYYY-Mon-DD HH:MM:SS.ffffff]".
std::wstring timePrefix();

// Control characters (C0, DEL, C1) and the characters that break, hide or reorder a line as
// visible escapes ("\n", "\x1B", "\u{2028}"), so a text cannot start or fake a log line.
std::wstring escapeControls(const std::wstring& text);

// The program file's name up to its last ".".
std::wstring programStem();

// Writes all bytes, retrying after interruptions; false on any other failure.
bool writeAll(int fd, const std::string& bytes);

// Creates the folder and every missing parent with mode 0755; false with errno set on failure.
bool createFolder(const std::string& folder);

}  // namespace VL::LoggerDetail
