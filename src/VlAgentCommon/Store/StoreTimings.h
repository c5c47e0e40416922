#pragma once
// The waits of a store, injectable so tests need not sit through them.
#include <chrono>

namespace VL::Store {

struct StoreTimings {
    // Pause between the tries to open a file that gives an SQLite error.
    std::chrono::milliseconds openRetryPause{3000};
    // Pause between the tries of a busy file (another connection writes it).
    std::chrono::milliseconds busyRetryPause{100};
    // Busy tries while opening a store before it gives up (about one minute).
    int openBusyTries = 600;
    // How long terminate waits for readers to end.
    std::chrono::milliseconds terminateReaderWait{10000};
};

// What maintainDB does with its connections, from the total readers, the size limit, whether a
// rebuild ran just before, and the file sizes read before the checkpoint.
enum class ReopenDecision { Reopen, OtherReaders, UnmetCondition };

inline ReopenDecision decideReopen(long long otherReaders, unsigned long long sizeLimit, bool rebuiltBefore,
                                   unsigned long long walSize, unsigned long long dbSize)
{
    if (otherReaders != 0) {
        return ReopenDecision::OtherReaders;
    }
    if (sizeLimit == 0) {
        return ReopenDecision::Reopen;
    }
    if (!rebuiltBefore) {
        return walSize > sizeLimit ? ReopenDecision::Reopen : ReopenDecision::UnmetCondition;
    }
    if (walSize < dbSize || walSize + dbSize > sizeLimit) {
        return ReopenDecision::Reopen;
    }
    return ReopenDecision::UnmetCondition;
}

}  // namespace VL::Store
