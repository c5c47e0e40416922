#pragma once
// The trusted-source collector: files that processes with extended trust write become trusted
// hashes (the monitor store's TrustedHashes rows), so they may run afterwards.
//
// Items come from the driver adapter's thread (pushFileEvent) and are handled on the
// collector's own thread (fileEventWorker), in order. A file opened by a trust-2 process is
// hashed and recorded at once with that process's trust and rule; files reported while a
// trust-3 process runs are collected and recorded when that process ends. A file that another
// process still holds open for writing is retried, at least a second apart, for at most
// RETRY_HORIZON_SECONDS after its first failure.
//
// A hash is recorded only when it is 40 hexadecimal digits, the rule UUID is not empty and
// the trust is 2 or 3; anything else is skipped with a WARN line, never a crash.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "Keelhold/ProcessProvider/FileEvent.h"

namespace VL::ProcessEvaluator {

class FileSystemManager {
public:
    // How long a locked file is retried after its first failure, in seconds (about 6.9 days).
    static constexpr std::int64_t RETRY_HORIZON_SECONDS = 600000;
    // A retried item tried less than this many seconds ago waits RETRY_PAUSE first.
    static constexpr std::int64_t RETRY_RECENT_SECONDS = 1000;
    static constexpr std::chrono::milliseconds RETRY_PAUSE{1000};

    // Queues a copy with both retry times cleared and wakes the collector.
    void pushFileEvent(const VL::ProcessProvider::FileEvent& event);
    // Queues the stop item; the collector finishes what is queued before it and returns.
    void stop();
    // The collector thread's body; returns after the stop item.
    void fileEventWorker();

    // The file's hash, or empty when it was not hashed (not an image, unreadable, or locked:
    // with `retry` a locked file goes back to the queue until the horizon has passed).
    std::wstring processNode(VL::ProcessProvider::FileEvent& item, bool retry);
    // Records every collected file with the ending process's trust and rule.
    void finishSystemModifications(const VL::ProcessProvider::FileEvent& endItem);

    // Whether the three values make a TrustedHashes row.
    static bool isRecordable(const std::wstring& hash, const std::wstring& ruleUuid, std::int32_t trust);
    // One TrustedHashes row through a writer of the default monitor store (throws
    // std::runtime_error when none is set). Values that are not recordable are skipped (WARN).
    static void logTrustedFile(const std::wstring& hash, const std::wstring& ruleUuid, std::int32_t trust);

    std::size_t queuedCount() const;

private:
    void enqueue(const VL::ProcessProvider::FileEvent& event);
    VL::ProcessProvider::FileEvent take();
    bool tryTake(VL::ProcessProvider::FileEvent& event);
    // The caller's check before logTrustedFile: a trusted process's file that cannot be
    // recorded is logged, a file of a process without trust is simply dropped.
    static void recordIfTrusted(const std::wstring& hash, const std::wstring& ruleUuid, std::int32_t trust);

    mutable std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<VL::ProcessProvider::FileEvent> _queue;
    // Collector thread only.
    std::int32_t _collectedCount = 0;
    std::deque<VL::ProcessProvider::FileEvent> _collectedFiles;
};

}  // namespace VL::ProcessEvaluator
