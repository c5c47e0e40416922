/*
 * Watches one key folder through an inotify descriptor of its own and reduces the raw events to a
 * single answer. consume empties the queue without blocking; wait alternates consume with poll
 * until something relevant turns up or the deadline passes. Both share _fd and _wd: a negative _fd
 * means the setup failed, a negative _wd beside an open _fd that the folder is gone.
 */
#include "Platform/Registry/KeyPath.h"
#include "Platform/Registry/Registry.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace VL::Platform::Registry {

namespace {
// IN_IGNORED is not asked for: the kernel sends it by itself when a watch ends.
constexpr std::uint32_t kSelfGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
constexpr std::uint32_t kEntryChange = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE;
}  // namespace

KeyWatch::KeyWatch(const std::wstring& key) {
    Result r;
    auto path = Detail::keyPath(key, r);
    if (!path) return;
    _fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (_fd < 0) return;
    _wd = ::inotify_add_watch(_fd, path->folder.c_str(), kEntryChange | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    // A missing key ends here too; closing the descriptor makes valid() false.
    if (_wd < 0) {
        ::close(_fd);
        _fd = -1;
    }
}

KeyWatch::~KeyWatch() {
    if (_fd >= 0) ::close(_fd);
}

KeyWatch::Event KeyWatch::consume() {
    if (_fd < 0) return Event::Failed;
    if (_wd < 0) return Event::Deleted;
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = ::read(_fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            return Event::Failed;
        }
        if (n == 0) break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event ev;
            std::memcpy(&ev, buffer + at, sizeof ev);
            const char* name = buffer + at + sizeof(inotify_event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
            // A moved folder counts as gone because the watch would follow it to its new place.
            // Deleted also outranks changes already seen in this call.
            if (ev.mask & kSelfGone) {
                _wd = -1;
                return Event::Deleted;
            }
            if (ev.mask & IN_Q_OVERFLOW) {
                changed = true;  // events were dropped: assume the worst
                continue;
            }
            if (!(ev.mask & kEntryChange) || ev.len == 0) continue;
            // Our lock, temporary and corrupt-copy files are no change; values.json and
            // subkey folders are.
            if ((ev.mask & IN_ISDIR) || std::strncmp(name, Detail::kValuesFile, ev.len) == 0) changed = true;
        }
    }
    return changed ? Event::Changed : Event::Timeout;
}

KeyWatch::Event KeyWatch::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        Event ev = consume();
        if (ev != Event::Timeout) return ev;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Event::Timeout;
        pollfd p{_fd, POLLIN, 0};
        // The cast above drops fractions of a millisecond; one more keeps poll from returning
        // early and spinning with 0. Irrelevant events and EINTR go round again with the time that
        // is left.
        int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, INT32_MAX)));
        if (rc < 0 && errno != EINTR) return Event::Failed;
    }
}

}  // namespace VL::Platform::Registry
