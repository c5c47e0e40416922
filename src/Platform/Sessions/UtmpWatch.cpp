#include "Platform/Sessions/UtmpWatch.h"

#include "Platform/File/OpenFile.h"
#include "Platform/Sessions/Sessions.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

namespace VL::Platform::Sessions {

namespace {

// How long the thread waits in one poll before it looks at the stop flag.
constexpr int PollSliceMs = 100;
// Writers of utmp take a record lock while they write; a reading waits this long for it
// (20 tries, 5 ms apart) and then reads anyway, so a writer that keeps its lock cannot stall us.
constexpr int LockTries = 20;
constexpr auto LockPause = std::chrono::milliseconds(5);

constexpr std::uint32_t FileEvents = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;

// The file opened for a reading, with a shared lock on it for the life of the object when it
// can be had in time. Open-file-description locks conflict with the writers' process locks but
// are not dropped when another descriptor of the same file closes (the reading opens its own).
class ReadLock {
public:
    explicit ReadLock(const std::filesystem::path& file) : _fd(openFile(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK))
    {
        // Only a regular file is read: anything else (a FIFO put there) could block the thread.
        struct stat info {};
        if (!_fd || ::fstat(_fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            _fd.reset();
            return;
        }
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        for (int attempt = 0; attempt < LockTries; ++attempt) {
            if (::fcntl(_fd.get(), F_OFD_SETLK, &lock) == 0) return;
            if (errno != EAGAIN && errno != EACCES && errno != EINTR) return;
            std::this_thread::sleep_for(LockPause);
        }
    }
    // False when there is no regular file to read: no users.
    bool readable() const { return _fd.valid(); }

private:
    UniqueFd _fd;   // closing it drops the lock
};

}  // namespace

UtmpWatch::UtmpWatch(std::filesystem::path utmpFile, Report logon, Report logoff)
    : _file(std::move(utmpFile)), _logon(std::move(logon)), _logoff(std::move(logoff))
{
}

UtmpWatch::~UtmpWatch() { stop(); }

bool UtmpWatch::start()
{
    if (_thread.joinable()) return false;
    UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify) return false;
    const std::filesystem::path folder = _file.parent_path().empty() ? "." : _file.parent_path();
    if (::inotify_add_watch(inotify.get(), folder.c_str(), FileEvents | IN_ONLYDIR) < 0) return false;
    // Watch first, read second: a change between the two is seen as an event.
    _inotify = std::move(inotify);
    _known = readEntries();
    _stop = false;
    _thread = std::thread([this] { run(); });
    return true;
}

void UtmpWatch::stop()
{
    _stop = true;
    if (_thread.joinable()) _thread.join();
    _inotify.reset();
}

void UtmpWatch::run()
{
    const std::string name = _file.filename().string();
    alignas(inotify_event) char buffer[16 * 1024];
    while (!_stop) {
        pollfd ready{_inotify.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, PollSliceMs);
        if (polled <= 0) continue;   // a slice without events, or EINTR
        bool changed = false;
        for (;;) {
            const ssize_t n = ::read(_inotify.get(), buffer, sizeof buffer);
            if (n <= 0) break;   // drained (EAGAIN) or failed: the next poll tells
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // A lost queue may have held our file's events.
                if (event->mask & IN_Q_OVERFLOW) changed = true;
                else if (event->len > 0 && name == event->name) changed = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (changed && !_stop) compareWith(readEntries());
    }
}

UtmpWatch::Entries UtmpWatch::readEntries() const
{
    const ReadLock lock(_file);
    Entries entries;
    if (!lock.readable()) return entries;
    for (LoginRecord& record : userProcesses(_file)) {
        if (record.user.empty()) continue;   // an entry without a user names nobody to report
        ++entries[Entry(std::move(record.user), std::move(record.line), record.pid, record.session, record.time)];
    }
    return entries;
}

void UtmpWatch::compareWith(const Entries& now)
{
    // Take the new state first: a report may take long (a logoff closes the user's programs).
    Entries before = std::move(_known);
    _known = now;
    std::set<std::wstring> usersBefore, usersNow;
    for (const auto& [entry, count] : before) usersBefore.insert(std::get<0>(entry));
    for (const auto& [entry, count] : now) {
        usersNow.insert(std::get<0>(entry));
        const auto old = before.find(entry);
        const int added = count - (old == before.end() ? 0 : old->second);
        for (int i = 0; i < added; ++i) {
            if (_logon) _logon(std::get<0>(entry));
        }
    }
    for (const std::wstring& user : usersBefore) {
        if (usersNow.count(user) == 0 && _logoff) _logoff(user);
    }
}

}  // namespace VL::Platform::Sessions
