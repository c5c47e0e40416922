/*
 * Runs a queue that other threads fill and one worker loop empties. An immediate item is hashed
 * and recorded on the spot, while others are set aside until a process end item brings the trust
 * and rule they are recorded with. A locked file may go to the back of the queue with its retry
 * times. The stop item ends the loop, after which the remaining items get one last try without
 * retries. The queue is guarded by the mutex; the collected files are not, and belong to the
 * worker alone.
 */
#include "Keelhold/ProcessEvaluator/FileSystemManager.h"

#include <unistd.h>

#include <memory>
#include <thread>

#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Platform/Clock/Clock.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/StoreWriter.h"

namespace VL::ProcessEvaluator {

using VL::ProcessProvider::FileEvent;
namespace Process = VL::ProcessProvider::Process;

namespace {

std::int64_t nowSeconds() { return VL::Platform::Clock::current().nowSeconds(); }

// Widens byte by byte, which is right for ASCII such as hexadecimal digits but not for general
// UTF-8.
std::wstring widened(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Every hash is stored in upper case, so exact lookups find it.
std::wstring upperHex(std::wstring hash)
{
    for (auto& c : hash)
        if (c >= L'a' && c <= L'f') c = static_cast<wchar_t>(c - L'a' + L'A');
    return hash;
}

const wchar_t* trustText(std::int32_t trust)
{
    const wchar_t* text = nullptr;
    // Only these three values are cast to the enum; another number, such as 1, is logged as
    // <NULL>.
    if (trust == 0 || trust == 2 || trust == 3) text = VL::Enums::toWString(static_cast<VL::Enums::ExtendedTrust>(trust));
    return text ? text : L"<NULL>";
}

}  // namespace

void FileSystemManager::enqueue(const FileEvent& event)
{
    {
        // The lock ends before the notify, so the woken worker does not at once block on the
        // mutex.
        std::lock_guard lock(_mutex);
        _queue.push_back(event);
    }
    _ready.notify_one();
}

void FileSystemManager::pushFileEvent(const FileEvent& event)
{
    FileEvent copy = event;
    // The retry times are the collector's own bookkeeping. A cleared time means no failed attempt
    // yet, so a new event is neither paused nor given up early.
    copy.firstFailureTime = 0;
    copy.lastAttemptTime = 0;
    enqueue(copy);
}

void FileSystemManager::stop()
{
    FileEvent marker;
    marker.processId = FileEvent::STOP_ITEM;
    marker.requestType = -1;
    marker.extendedTrust = -1;
    enqueue(marker);
}

std::size_t FileSystemManager::queuedCount() const
{
    std::lock_guard lock(_mutex);
    return _queue.size();
}

FileEvent FileSystemManager::take()
{
    std::unique_lock lock(_mutex);
    // The condition is checked before sleeping and after each wake-up, so an item pushed earlier
    // is not missed and a spurious wake-up does no harm.
    _ready.wait(lock, [this] { return !_queue.empty(); });
    FileEvent item = std::move(_queue.front());
    _queue.pop_front();
    return item;
}

// Never waits, unlike take(), which would block the final drain for good once the queue is empty.
bool FileSystemManager::tryTake(FileEvent& event)
{
    std::lock_guard lock(_mutex);
    if (_queue.empty()) return false;
    event = std::move(_queue.front());
    _queue.pop_front();
    return true;
}

void FileSystemManager::fileEventWorker()
{
    VL_LOG(VL::Enums::LogLevel::DEBUG, LogCategory::MONITOR, L"Process file event queue start. >>>");
    for (;;) {
        FileEvent item = take();
        if (item.processId == FileEvent::STOP_ITEM) break;
        if (item.processId == FileEvent::DRIVER_REINIT_ITEM) {
            if (!_collectedFiles.empty()) {
                VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::MONITOR,
                       L"Interrupted trusted source modifications: We have %lld file system modifications which will be ignored, because of driver reinitialization.",
                       static_cast<long long>(_collectedFiles.size()));
            }
            // Otherwise the next process end would record these files with its own trust and rule.
            _collectedFiles.clear();
            continue;
        }
        // Only a requeued item has an attempt time. Without the pause, a locked file alone in the
        // queue would keep the worker spinning; items behind it wait as well.
        if (item.lastAttemptTime > 0 && nowSeconds() - item.lastAttemptTime <= RETRY_RECENT_SECONDS)
            std::this_thread::sleep_for(RETRY_PAUSE);
        if (item.requestType == FileEvent::PROCESS_END) {
            // The end of a process without trust 2 or more names no file: nothing to do.
            if (item.extendedTrust >= 2) finishSystemModifications(item);
        } else if (!item.immediate) {
            if (_collectedCount == 0)
                VL_LOG(VL::Enums::LogLevel::DEBUG, LogCategory::MONITOR, L"***** Collect file events >>>");
            // Kept unhashed, so the hash taken at the process end covers what was written until
            // then.
            _collectedFiles.push_back(item);
            ++_collectedCount;
        } else {
            // A locked file is requeued and yields an empty hash, so nothing is recorded in this
            // round.
            const std::wstring hash = processNode(item, true);
            if (!hash.empty()) recordIfTrusted(hash, item.extendedRuleUUID, item.extendedTrust);
        }
    }

    VL_LOG(VL::Enums::LogLevel::INFO, LogCategory::MONITOR, L"Processing files that are still in the queue.");
    FileEvent item;
    // Items requeued behind the stop item end up here. With retry off, processNode puts nothing
    // back, so the drain does not feed itself.
    while (tryTake(item)) {
        if (item.processId < 0 || item.requestType == FileEvent::PROCESS_END) continue;
        // Items that are not immediate are hashed here too, and recorded with their own trust and
        // rule, as no process end will supply them.
        const std::wstring hash = processNode(item, false);
        if (!hash.empty()) recordIfTrusted(hash, item.extendedRuleUUID, item.extendedTrust);
    }
    if (!_collectedFiles.empty()) {
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::MONITOR,
               L"Interrupted trusted source modifications: We have %lld file system modifications which will be ignored, because the FileSystemManager was terminated.",
               static_cast<long long>(_collectedFiles.size()));
        _collectedFiles.clear();
    }
    VL_LOG(VL::Enums::LogLevel::DEBUG, LogCategory::MONITOR, L"Process file event queue END <<<");
}

std::wstring FileSystemManager::processNode(FileEvent& item, bool retry)
{
    int fd = -1;
    bool sharingViolation = false;
    if (Process::getFileHandleEx(item.path, nullptr, false, fd, sharingViolation)) {
        std::wstring hash;
        // A result of 0 leaves the hash empty, and the caller then records nothing.
        if (Process::isManagedImage(item.path, fd) != 0) {
            const std::int64_t waited = item.firstFailureTime > 0 ? nowSeconds() - item.firstFailureTime : 0;
            VL_LOG(VL::Enums::LogLevel::DEBUG, LogCategory::MONITOR, L"File event received: \"%s\". We had to wait %lld s.",
                   item.path, static_cast<long long>(waited));
            std::string text;
            SignerInfo signer;
            if (Process::readFromProcessFileHandle(fd, text, signer)) {
                hash = widened(text);
            } else {
                VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
                       L"fileEventWorker cannot read from new open file and this file needs to be ignored: \"%s\"",
                       item.path);
            }
        }
        ::close(fd);
        return hash;
    }
    // The file could not be opened, so its name is all there is to judge whether it is worth a
    // retry.
    if (sharingViolation && Process::hasExecutableExtension(item.path)) {
        const std::int64_t now = nowSeconds();
        // With a first failure at 1000, the file is still requeued at 601000 and given up from
        // 601001 on.
        if (!retry || (item.firstFailureTime > 0 && item.firstFailureTime + RETRY_HORIZON_SECONDS < now)) {
            const std::int64_t tried = item.firstFailureTime > 0 ? now - item.firstFailureTime : 0;
            VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::MONITOR, L"We couldn't open \"%s\" for %lld s, so we will ignore it.",
                   item.path, static_cast<long long>(tried));
            return {};
        }
        // Set once and carried along with the item, so repeated failures do not push the horizon
        // back.
        if (item.firstFailureTime <= 0) item.firstFailureTime = now;
        item.lastAttemptTime = now;
        // Must not go through pushFileEvent, which would clear both times and make the retries
        // endless.
        enqueue(item);
        return {};
    }
    VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
           L"fileEventWorker cannot read open file and this file needs to be ignored: \"%s\".", item.path);
    return {};
}

void FileSystemManager::finishSystemModifications(const FileEvent& endItem)
{
    VL_LOG(VL::Enums::LogLevel::DEBUG, LogCategory::MONITOR, L"***** Collect file events END, <<<");
    if (_collectedCount != 0)
        VL_LOG(VL::Enums::LogLevel::DEBUG, LogCategory::MONITOR, L"***** Collect file events END, count=%d, <<<",
               _collectedCount);
    while (!_collectedFiles.empty()) {
        FileEvent item = std::move(_collectedFiles.front());
        _collectedFiles.pop_front();
        // No retry here: a requeued item would lose the tie to this process end, whose trust and
        // rule it needs. A file still locked now is logged and dropped.
        const std::wstring hash = processNode(item, false);
        if (!hash.empty()) recordIfTrusted(hash, endItem.extendedRuleUUID, endItem.extendedTrust);
    }
    // At zero, the next collected file logs the start of a new collection.
    _collectedCount = 0;
}

bool FileSystemManager::isRecordable(const std::wstring& hash, const std::wstring& ruleUuid, std::int32_t trust)
{
    return Process::isValidHash(hash) && !ruleUuid.empty() && (trust == 2 || trust == 3);
}

void FileSystemManager::recordIfTrusted(const std::wstring& hash, const std::wstring& ruleUuid, std::int32_t trust)
{
    // Drops low trust silently. A trust of 4 passes this test and gets the WARN line in
    // logTrustedFile instead.
    if (trust < 2) return;
    logTrustedFile(hash, ruleUuid, trust);
}

void FileSystemManager::logTrustedFile(const std::wstring& hash, const std::wstring& ruleUuid, std::int32_t trust)
{
    // Checked here as well because this method is public and can be called without
    // recordIfTrusted.
    if (!isRecordable(hash, ruleUuid, trust)) {
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
               L"Not adding Trusted File Hash=\"%s\", Rule=\"%s\", Trust=%d: a hash, a rule and a trust of 2 or 3 are needed.",
               hash, ruleUuid, trust);
        return;
    }
    const std::wstring stored = upperHex(hash);
    auto entity = std::make_unique<VL::DBAdapter::Entities::TrustedHashesEntity>();
    entity->Hash = stored;
    entity->PolicyRuleUUID = ruleUuid;
    entity->ExtendedTrust = static_cast<VL::Enums::ExtendedTrust>(trust);
    VL::Store::MonitorStoreWriter writer;
    int result = 0;
    // Commits only when the writer reports at least one row. The result is 1 when both steps
    // succeed; a failure shows only in the log line, not to the caller.
    if (writer.addOrUpdateEntity(entity) >= 1) result = writer.commit() ? 1 : 0;
    VL_LOG(VL::Enums::LogLevel::INFO, LogCategory::MONITOR,
           L"Adding Trusted File Hash=\"%s\", Rule=\"%s\", Trust=\"%s\". Result=%d", stored, ruleUuid, trustText(trust), result);
}

}  // namespace VL::ProcessEvaluator
