#include "Keelhold/Inventory/InventoryManager.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "Platform/Process/ExitCodes.h"
#include "VlAgentCommon/DBAdapter/Entities/ScanEntities.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Registry/InstallFolder.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Store/Stores.h"

extern char** environ;

namespace VL::Inventory {

using VL::DBAdapter::Entities::SettingsEntity;
using VL::Enums::LogLevel;

namespace {

constexpr const wchar_t* kSystemSid = L"S-1-5-18";
constexpr const wchar_t* kScannerName = L"Siftwell.exe";
// A finished scan is compacted whatever the size of its write-ahead log (no size condition).
constexpr unsigned long long kNoSizeLimit = 0;

// The system error code in a start failure text ("... (errno 2)"); EINVAL when it names none.
int errorOfFailure(const std::string& failure)
{
    const std::string marker = "(errno ";
    const auto at = failure.rfind(marker);
    if (at == std::string::npos) return EINVAL;
    try {
        const int code = std::stoi(failure.substr(at + marker.size()));
        return code != 0 ? code : EINVAL;
    } catch (const std::exception&) {
        return EINVAL;
    }
}

// The name of the Logger's level; a Logger without a level counts as INFO, which the scanner
// understands (the name of "no level" would end its start-up with a conversion error).
std::wstring levelName(int level)
{
    if (level < static_cast<int>(LogLevel::DEBUG) || level > static_cast<int>(LogLevel::ERROR)) return L"INFO";
    return VL::Enums::toWString(static_cast<LogLevel>(level));
}

// A quoted argument as the command-line splitter reads it back: backslashes before the closing
// quote are doubled, so a folder ending in "\" does not swallow the quote.
std::wstring quoted(const std::wstring& text)
{
    std::wstring out = L"\"" + text;
    std::size_t trailing = 0;
    while (trailing < text.size() && text[text.size() - 1 - trailing] == L'\\') ++trailing;
    out.append(trailing, L'\\');
    return out + L"\"";
}

std::vector<std::string> serviceEnvironment()
{
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
    return env;
}

std::string currentFolder()
{
    std::vector<char> buffer(4096);
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) return "/";
    return buffer.data();
}

}  // namespace

InventoryManager::InventoryManager() : InventoryManager(Timings()) {}

InventoryManager::InventoryManager(Timings timings) : _timings(timings) {}

InventoryManager::~InventoryManager() = default;

void InventoryManager::stop()
{
    // Stopped before the running flag is cleared: a task that sets the flag afterwards sees it.
    _stopped.store(true);
    _running.store(false);
}

std::wstring InventoryManager::commandLine() const
{
    if (_scanPath.find(L'"') != std::wstring::npos) return std::wstring();
    const Logger& logger = Logger::instance();
    std::wstring line = L"\"" + VL::installFolderPath() + L"vl_bin/" + kScannerName + L"\"";
    line += L" --loglevel " + levelName(logger.level()) + L" ";
    line += L" --logage " + std::to_wstring(logger.keepDays()) + L" --logsize " +
            std::to_wstring(logger.maxSizeMegabytes()) + L" ";
    if (!_scanPath.empty()) line += L" --scanpath " + quoted(_scanPath) + L" ";
    return line;
}

void InventoryManager::taskAction()
{
    bool idle = false;
    if (!_running.compare_exchange_strong(idle, true)) {
        VL_LOG(LogLevel::INFO, LogCategory::INVENTORY, L"An instance of Siftwell.exe is running. This task is abort.");
        return;
    }
    try {
        if (_stopped.load()) {
            VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"The service is stopping. No scan is started.");
        } else if (const std::wstring line = commandLine(); line.empty()) {
            // A quote would end the argument early and let the path add options of its own.
            VL_LOG(LogLevel::ERROR, LogCategory::GENERAL,
                   L"The scan path holds a double quote and is refused. No scan is started. Scan path: %s", _scanPath);
            _success.store(false);
        } else {
            _success.store(false);
            pid_t pid = 0;
            std::unique_ptr<VL::Platform::StartedProcess> process;
            const int error = startProcess(line, pid, process);
            VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Launch scan. Command: %s", line);
            if (error == 0) {
                std::optional<int> waitStatus;
                if (supervise(*process, waitStatus)) handleExit(waitStatus);
            }
        }
    } catch (const std::exception& e) {
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"The inventory scan failed with an exception: %S", e.what());
    } catch (...) {
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"The inventory scan failed with an unknown exception.");
    }
    _running.store(false);
}

int InventoryManager::startProcess(const std::wstring& commandLine, pid_t& processId,
                                   std::unique_ptr<VL::Platform::StartedProcess>& process)
{
    process.reset();
    processId = 0;
    VL::Platform::StartRequest request;
    request.commandLine = commandLine;
    request.environment = serviceEnvironment();
    request.workingDirectory = currentFolder();
    std::string failure;
    auto started = VL::Platform::startProcess(request, failure);
    if (started && started->resume(failure)) {
        processId = started->pid();
        process = std::move(started);
        VL_LOG(LogLevel::INFO, LogCategory::INVENTORY, L"Siftwell was sussessfully started.");
        return 0;
    }
    const int error = errorOfFailure(failure);
    VL_LOG(LogLevel::ERROR, LogCategory::INVENTORY, L"Siftwell was NOT started. ErrorCode=%d.", error);
    VL_LOG(LogLevel::DEBUG, LogCategory::INVENTORY, L"%S", failure);
    return error;
}

bool InventoryManager::supervise(VL::Platform::StartedProcess& process, std::optional<int>& waitStatus)
{
    const int stepMs = static_cast<int>(_timings.supervisionStep.count());
    for (;;) {
        waitStatus = process.waitExit(stepMs);
        if (waitStatus) return true;
        if (!process.handle()->isAlive()) {
            // Ended right after the wait: reap it now (nothing when its status cannot be had).
            waitStatus = process.waitExit(0);
            return true;
        }
        if (!_running.load() || _stopped.load()) {
            process.kill();
            VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"The scan was stopped. Siftwell.exe is killed.");
            return false;
        }
    }
}

void InventoryManager::handleExit(const std::optional<int>& waitStatus)
{
    std::int32_t code = -1;
    const bool read = waitStatus && VL::Platform::fromWaitStatus(*waitStatus, code);
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"Siftwell.exe is terminated. Exit code = %d.", code);
    _running.store(false);
    if (!read) {
        // No status at all, or the scanner died by a signal (its number is the error code).
        const unsigned error = waitStatus && WIFSIGNALED(*waitStatus) ? static_cast<unsigned>(WTERMSIG(*waitStatus))
                                                                      : static_cast<unsigned>(ECHILD);
        VL_LOG(LogLevel::WARN, LogCategory::GENERAL, L"Scan finished failed. Error Code = %u.", error);
    } else if (code == kScanCompleted) {
        _success.store(true);
        updateLastScanStamp(VL::Platform::Clock::current().nowSeconds());
        compactScanStore();
    } else if (code == kScanInterrupted) {
        VL_LOG(LogLevel::WARN, LogCategory::GENERAL, L"Siftwell.exe is INTERRUPTED. No success");
    } else {
        VL_LOG(LogLevel::WARN, LogCategory::GENERAL, L"Siftwell.exe is failed at startup.");
    }
}

void InventoryManager::compactScanStore()
{
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"Trying to free disk space occupied by Scan DB.");
    auto& store = VL::Store::ScanStore::defaultStore();
    bool result = false;
    for (int attempt = 1; attempt <= _timings.compactionTries; ++attempt) {
        bool otherReaders = false;
        bool unmetCondition = false;
        result = store.maintainDB(kNoSizeLimit, false, otherReaders, unmetCondition);
        if (result || !otherReaders) break;
        if (attempt < _timings.compactionTries) std::this_thread::sleep_for(_timings.compactionPause);
    }
    // Without a reopening the service would go on reading the scan data of before.
    if (!result) store.advanceVersion();
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"Finished maintaining Scan DB. Result = %d.", result ? 1 : 0);
}

bool InventoryManager::updateLastScanStamp(std::int64_t time)
{
    VL_LOG(LogLevel::DEBUG, LogCategory::SCHEDULER, L"Last inventory scan is finished at (%d)", time);
    VL::Store::MainStoreWriter writer;
    const auto row = writer.uncommittedReader().selectSettingsEntityByUUIDOrSID(kSystemSid);
    if (!row) return true;
    auto copy = std::make_unique<SettingsEntity>(*row);
    copy->LastInventoryScan = time;
    if (writer.addOrUpdateEntity(copy) > 0) writer.commit();
    return true;
}

}  // namespace VL::Inventory
