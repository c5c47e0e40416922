#pragma once
// Watches a utmp file for logons and logoffs. The file's folder is watched with inotify (the
// file may be made, rewritten, replaced by a rename or removed at any time; a missing file
// means no users). On each change the whole file is read again (whole records, the user name
// bounded by its field) and compared with the last reading:
//   logon(user)   once for every USER_PROCESS entry that is new (two sessions: two reports);
//   logoff(user)  when the last USER_PROCESS entry of that user is gone.
// The entries present when the watch starts are the starting point and are not reported.
// Reports come from the watch's own thread, one at a time, in the order the changes were read.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include "Platform/File/UniqueFd.h"

namespace VL::Platform::Sessions {

class UtmpWatch {
public:
    using Report = std::function<void(const std::wstring& user)>;

    UtmpWatch(std::filesystem::path utmpFile, Report logon, Report logoff);
    ~UtmpWatch();   // stop()
    UtmpWatch(const UtmpWatch&) = delete;
    UtmpWatch& operator=(const UtmpWatch&) = delete;

    // Watches the folder, reads the starting entries and starts the thread. False when the
    // folder cannot be watched (it is missing, say) or the watch runs already.
    bool start();
    // Ends the thread and joins it; a report under way finishes first. Not from a report.
    void stop();
    bool running() const { return _thread.joinable(); }

private:
    // One entry as the file holds it; two equal entries count twice.
    using Entry = std::tuple<std::wstring, std::wstring, pid_t, pid_t, std::int64_t>;   // user, line, pid, session, time
    using Entries = std::map<Entry, int>;

    void run();
    Entries readEntries() const;
    void compareWith(const Entries& now);

    std::filesystem::path _file;
    Report _logon;
    Report _logoff;
    UniqueFd _inotify;
    Entries _known;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

}  // namespace VL::Platform::Sessions
