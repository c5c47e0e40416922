/*
 * Counts what the walk passes and reports it as log lines. The start and end of a root log at
 * once, while visits to folders and files log only when the interval has run out.
 */
#include "Siftwell/Scan/ScanProgress.h"

#include "Platform/Clock/Clock.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::Scan {

using VL::Enums::LogLevel;

// The application count is not touched, because it belongs to the walker and is only read here.
// The time of the last line stays as well.
void ScanProgress::reset()
{
    _root.clear();
    _folder.clear();
    _folders = _files = 0;
}

void ScanProgress::rootBegins(const std::filesystem::path& root)
{
    _root = root;
    _folder = root;
    logNow(false);
}

void ScanProgress::rootEnds()
{
    logNow(true);
}

void ScanProgress::folderVisited(const std::filesystem::path& folder)
{
    ++_folders;
    _folder = folder;
    logWhenDue();
}

void ScanProgress::fileVisited()
{
    ++_files;
    logWhenDue();
}

void ScanProgress::logWhenDue()
{
    // With an interval of 10 seconds and a line at 12:00:00, a visit at 12:00:09 stays silent and
    // one at 12:00:10 logs.
    const auto now = VL::Platform::Clock::current().now();
    // A clock set back counts as due, so the lines never stop.
    if (now - _lastLine >= _interval || now < _lastLine) logNow(false);
}

void ScanProgress::logNow(bool ended)
{
    // Lines for a root's start or end restart the interval too, so a timed line does not follow
    // right behind them.
    _lastLine = VL::Platform::Clock::current().now();
    const auto folders = static_cast<unsigned long long>(_folders);
    const auto files = static_cast<unsigned long long>(_files);
    const auto applications = static_cast<unsigned long long>(_applications.load());
    if (ended)
        VL_LOG(LogLevel::INFO, LogCategory::GENERAL,
               L"- Inventory has walked '%S': %llu folders and %llu files visited, %llu applications recorded.",
               _root.string(), folders, files, applications);
    else
        VL_LOG(LogLevel::INFO, LogCategory::GENERAL,
               L"- Inventory walks '%S' (in '%S'): %llu folders and %llu files visited, %llu applications recorded.",
               _root.string(), _folder.string(), folders, files, applications);
}

}  // namespace VL::Scan
