#include "SlowGroup.h"

#include "AllowedExecOpens.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "DriverLog.h"
#include "Platform/Environment/DescriptorRecord.h"
#include "bpf/KernelGate.h"
#include "HeldAnswer.h"
#include "Listener.h"
#include "Marking.h"
#include "MountWatch.h"
#include "OwnerMark.h"
#include "Platform/File/ExecutableImage.h"
#include "Platform/File/WakeFd.h"

namespace VlDriver {

namespace {

// Worker tasks (mostly closes) past which the reader stops reading: a daemon that stalls every
// close must not make the driver hold descriptors without end.
constexpr std::size_t MaxBacklog = 4096;
constexpr int PausedPollMs = 100;
// An exec's own open follows its verdict at once; one that never came is forgotten after this
// long, or when too many wait (as in PermissionReader).
// How long a mark made as a daemon's user may wait on that daemon.
constexpr std::chrono::milliseconds OwnerMarkPatience{5000};
// A failed mark is tried again after FirstRetry, doubling up to LastRetry.
constexpr std::chrono::seconds FirstRetry{1};
constexpr std::chrono::seconds LastRetry{60};

std::chrono::seconds retryAfter(int step) {
    return step >= 6 ? LastRetry : std::min<std::chrono::seconds>(FirstRetry * (1 << step), LastRetry);
}

}  // namespace

struct SlowGroup::Shared : std::enable_shared_from_this<SlowGroup::Shared> {
    struct Mount {
        dev_t device = 0;
        bool remote = false;
        bool readable = false;  // its files may be read: module opens held, images handed readable
    };

    // A mark to make, and how often it failed so far.
    struct Marking {
        VL::Platform::MountEntry mount;
        MountSource source;
        uid_t uid = 0;
        gid_t gid = 0;
        int failed = 0;
    };

    Shared(Kind kind, const Gate& gate, MarkHeldStarts& held) : kind(kind), gate(gate), held(held) {}

    const Kind kind;
    // Touched by the reader only while `stopping` is false: a reader left waiting on its file
    // system when the driver ends may wake after these are gone.
    const Gate& gate;
    MarkHeldStarts& held;
    Fd group;
    VL::Platform::WakeFd stopReader;
    VL::Platform::WakeFd wake;
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    std::condition_variable work;
    std::deque<std::function<void()>> tasks;
    Taken ready;
    std::map<int, Mount> mounts;  // by mount id
    std::set<dev_t> devices;
    int marking = 0;          // marks asked for and not yet tried
    bool elsewhere = false;   // a mount of another namespace was marked
    std::set<int> markedIds;  // the mounts whose mark was made
    std::multimap<std::chrono::steady_clock::time_point, Marking> retries;  // by when due
    std::uint64_t nextCheck = 0;
    int running = 0;  // threads not yet ended
    bool workerEnded = false;  // tasks posted from now on run on threads of their own
    std::condition_variable ended;

    // Reader thread only: the open the kernel asks for after a held exec, by (pid, file).
    std::shared_ptr<AllowedExecOpens> execOpens = std::make_shared<AllowedExecOpens>();

    std::atomic<std::uint64_t> events{0}, atOnce{0}, handedOver{0}, checks{0}, marked{0}, refused{0}, retried{0};

    bool readable(const MountSource& source) const {
        return kind == Kind::RootServed || VL::Platform::mayBeRead(source.provenance);
    }

    std::uint64_t mask() const {
        return FAN_OPEN_EXEC_PERM | FAN_OPEN_PERM;
    }

    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex);
            if (!workerEnded) {
                tasks.push_back(std::move(task));
                work.notify_one();
                return;
            }
        }
        // The group was ended (its mounts are gone, or the driver ends), and a descriptor is let go
        // only now: closed on a thread of its own, never on the one that let go of it.
        std::thread(std::move(task)).detach();
    }

    std::size_t backlog() const {
        std::lock_guard lock(mutex);
        return tasks.size();
    }

    void threadEnded() {
        std::lock_guard lock(mutex);
        --running;
        ended.notify_all();
    }

    // The event's descriptor as a handle shared with the poll loop and the service's batch; when
    // the last holder lets go, the worker closes it.
    VL::Platform::SharedHandlePtr adopt(int fd) {
        struct Owner {
            VL::Platform::SharedHandlePtr handle;
        };
        auto inner = VL::Platform::SharedHandle::adopt(fd);
        VL::Platform::SharedHandle* raw = inner.get();
        auto self = shared_from_this();
        std::shared_ptr<Owner> owner(new Owner{std::move(inner)}, [self](Owner* gone) {
            self->post([handle = std::move(gone->handle)] { handle->close(); });
            delete gone;
        });
        return VL::Platform::SharedHandlePtr(owner, raw);
    }

    // The device and kind of the mount the descriptor was opened through; a mount not marked here
    // (a bind mount in another namespace) of a group with one file system is that one.
    Mount mountOf(int mountId) const {
        std::lock_guard lock(mutex);
        if (const auto it = mounts.find(mountId); it != mounts.end()) return it->second;
        if (devices.size() == 1 && !mounts.empty()) return mounts.begin()->second;
        return Mount{};
    }

    void answerNow(const VL::Platform::SharedHandlePtr& handle) {
        handle->use([&](int fd) -> std::uint32_t {
            answerHeld(group.get(), fd, false);
            return 0;
        });
        ++atOnce;
    }

    void handOver(PermissionEvent open, bool check) {
        std::lock_guard lock(mutex);
        // Ended meanwhile: nobody takes it any more.
        if (stopping) {
            answerNow(open.handle);
            return;
        }
        ++handedOver;
        if (check) {
            open.checkId = ++nextCheck;
            auto self = shared_from_this();
            tasks.push_back([self, id = open.checkId, handle = open.handle] { self->check(id, handle); });
            work.notify_one();
        }
        ready.opens.push_back(std::move(open));
        wake.signal();
    }

    void handle(const fanotify_event_metadata& event) {
        ++events;
        const auto image = adopt(event.fd);
        const auto pid = static_cast<std::uint32_t>(event.pid);
        // The driver's own opens wait on this very thread's answer.
        if (stopping || event.pid == ::getpid()) {
            answerNow(image);
            return;
        }
        const auto info = VL::Platform::readDescriptorRecord(event.fd).value_or(VL::Platform::DescriptorRecord{});
        const Mount mount = mountOf(info.mountId);
        PermissionEvent open;
        open.handle = image;
        open.group = group.get();
        open.pid = pid;
        open.exec = (event.mask & FAN_OPEN_EXEC_PERM) != 0;
        open.slow = true;
        open.remote = mount.remote;
        // A mount not known here is taken for one whose daemon is a user's.
        const bool neverRead = kind == Kind::UsersOwn && !mount.readable;
        // Through the descriptor's magic link: nothing is asked of the daemon.
        const auto pathOnly = [&] {
            const std::string link = "/proc/self/fd/" + std::to_string(event.fd);
            const int path = ::open(link.c_str(), O_PATH | O_CLOEXEC);
            if (path >= 0) open.pathOnly = VL::Platform::SharedHandle::adopt(path);
        };
        if (open.exec) {
            held.record(pid, mount.device, info.inode);
            open.pass = ExecPass{execOpens, pid, mount.device, info.inode};
            if (gate.allowAll() || !gate.sessionOpen()) {
                answerNow(image);
                return;
            }
            if (neverRead) pathOnly();
            handOver(std::move(open), false);
            return;
        }
        if (execOpens->follows(pid, mount.device, info.inode) || gate.allowAll() || !gate.sessionOpen() ||
            gate.isAgentOwn(pid)) {
            answerNow(image);
            return;
        }
        if (neverRead) {
            // The type the kernel keeps (no question to the daemon): only a file can be loaded.
            struct statx type {};
            if (::statx(event.fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &type) == 0 &&
                !S_ISREG(type.stx_mode)) {
                answerNow(image);
                return;
            }
            // Never read: whether it is a module, the process's facts tell.
            pathOnly();
            open.askLoader = true;
            handOver(std::move(open), false);
            return;
        }
        handOver(std::move(open), true);
    }

    void readerLoop() {
        alignas(fanotify_event_metadata) char buffer[16384];
        pollfd fds[2] = {{group.get(), POLLIN, 0}, {stopReader.get(), POLLIN, 0}};
        for (;;) {
            const bool paused = backlog() > MaxBacklog;
            fds[0].events = paused ? 0 : POLLIN;
            if (::poll(fds, 2, paused ? PausedPollMs : -1) < 0 && errno != EINTR) break;
            if ((fds[1].revents & POLLIN) != 0) break;
            if ((fds[0].revents & POLLIN) == 0) continue;
            for (;;) {
                // May wait: the kernel opens each event's descriptor on the file system.
                const ssize_t length = ::read(group.get(), buffer, sizeof buffer);
                if (length <= 0) break;  // EAGAIN: drained
                auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
                ssize_t left = length;
                for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                    if (event->vers != FANOTIFY_METADATA_VERSION || event->fd < 0) continue;
                    handle(*event);
                }
            }
        }
        threadEnded();
    }

    void workerLoop() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex);
                const auto due = [&] {
                    return !retries.empty() && retries.begin()->first <= std::chrono::steady_clock::now();
                };
                while (!stopping && tasks.empty() && !due()) {
                    if (retries.empty()) {
                        work.wait(lock);
                    } else {
                        work.wait_until(lock, retries.begin()->first);
                    }
                }
                // Stopping: what is left to close is closed first, no mark is tried again.
                if (tasks.empty() && stopping) {
                    retries.clear();
                    workerEnded = true;
                    break;
                }
                if (!tasks.empty()) {
                    task = std::move(tasks.front());
                    tasks.pop_front();
                } else {
                    auto again = std::move(retries.begin()->second);
                    retries.erase(retries.begin());
                    ++marking;
                    ++retried;
                    task = [self = shared_from_this(), again = std::move(again)]() mutable { self->mark(std::move(again)); };
                }
            }
            task();
        }
        threadEnded();
    }

    // Worker: whether the open file is one the service judges (a regular, loadable ELF file).
    void check(std::uint64_t id, const VL::Platform::SharedHandlePtr& handle) {
        ++checks;
        bool module = false;
        if (!stopping) {
            handle->use([&](int fd) -> std::uint32_t {
                struct stat info {};
                module = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && VL::Platform::isLoadableElf(fd);
                return 0;
            });
        }
        std::lock_guard lock(mutex);
        ready.checked.push_back(Checked{id, module});
        wake.signal();
    }

    // Worker: the mark, whose path lookup may ask the daemon or server. The mount is reached once
    // and marked through that descriptor, whose mount is checked: a user who moves their mount
    // point meanwhile gets no other file system into this group.
    void mark(Marking target) {
        const VL::Platform::MountEntry& mount = target.mount;
        const auto& reached = target.source.reached;
        std::string why;
        Fd own;
        if (!reached) own.reset(::open(mount.mountPoint.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        const int root = reached ? reached->get() : own.get();
        Marked done = Marked::No;
        if (root < 0) {
            why = "cannot reach it: " + describeErrno(errno);
        } else if (const auto info = VL::Platform::readDescriptorRecord(root); !info || info->mountId != mount.mountId) {
            why = "hidden under another mount";
        } else {
            done = markReached(group.get(), mask(), root, why);
            if (done == Marked::No && kind == Kind::UsersOwn) {
                // Without allow_other only the daemon's user may look at it.
                std::string asOwner;
                done = markAsOwner(group.get(), mask(), root, target.uid, target.gid, OwnerMarkPatience, asOwner);
                if (done == Marked::No) why += "; " + asOwner;
            }
        }
        if (done == Marked::No) {
            ++refused;
        } else {
            KernelGate::noteMarked(root, target.source.owner, target.source.ns);
            ++marked;
            if (target.failed > 0) {
                DriverLog::note("marked " + mount.mountPoint + " (" + mount.fsType + ") after " +
                                std::to_string(target.failed + 1) + " tries");
            }
        }
        const auto after = retryAfter(target.failed);
        // Once a step: the last one (60 s) is told once, not every minute.
        if (done == Marked::No && !stopping && (target.failed == 0 || retryAfter(target.failed - 1) != after)) {
            DriverLog::warn("cannot mark " + mount.mountPoint + " (" + mount.fsType + "): " + why + "; tried again in " +
                            std::to_string(after.count()) + " s, starts from it are judged after they began meanwhile");
        }
        std::lock_guard lock(mutex);
        --marking;
        if (done != Marked::No) {
            markedIds.insert(mount.mountId);
            elsewhere = elsewhere || reached != nullptr;
            return;
        }
        if (stopping) return;
        ++target.failed;
        retries.emplace(std::chrono::steady_clock::now() + after, std::move(target));
    }
};

SlowGroup::SlowGroup(Kind kind, std::string key, const Gate& gate, MarkHeldStarts& held)
    : _kind(kind), _key(std::move(key)), _shared(std::make_shared<Shared>(kind, gate, held)) {}

SlowGroup::~SlowGroup() { stop(std::chrono::milliseconds(0)); }

bool SlowGroup::start(std::string& error) {
    Shared& s = *_shared;
    // Unlimited: a held open is never dropped. No ignore marks are set here (nothing is cached
    // of a file system that may answer each reader differently).
    s.group.reset(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE,
                                O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK));
    s.stopReader = VL::Platform::WakeFd::make();
    s.wake = VL::Platform::WakeFd::make();
    if (!s.group.valid() || !s.stopReader.valid() || !s.wake.valid()) {
        error = "cannot make the fanotify group for " + _key + ": " + describeErrno(errno);
        return false;
    }
    s.running = 2;
    std::thread([shared = _shared] { shared->readerLoop(); }).detach();
    std::thread([shared = _shared] { shared->workerLoop(); }).detach();
    return true;
}

void SlowGroup::mark(const VL::Platform::MountEntry& mount, MountSource source, uid_t daemonUid, gid_t daemonGid) {
    Shared& s = *_shared;
    {
        std::lock_guard lock(s.mutex);
        s.mounts[mount.mountId] = Shared::Mount{mount.device, isRemoteType(mount.fsType), s.readable(source)};
        s.devices.insert(mount.device);
        ++s.marking;
    }
    s.post([shared = _shared, target = Shared::Marking{mount, std::move(source), daemonUid, daemonGid, 0}]() mutable {
        shared->mark(std::move(target));
    });
}

bool SlowGroup::keep(const std::set<int>& live) {
    Shared& s = *_shared;
    std::lock_guard lock(s.mutex);
    for (auto it = s.retries.begin(); it != s.retries.end();) {
        const MountSource& source = it->second.source;
        const bool gone = source.reached ? source.alive.expired() : live.count(it->second.mount.mountId) == 0;
        it = gone ? s.retries.erase(it) : std::next(it);
    }
    if (s.marking > 0 || s.elsewhere || !s.retries.empty()) return true;
    for (int id : s.markedIds) {
        if (live.count(id) != 0) return true;
    }
    return false;
}

int SlowGroup::wakeFd() const { return _shared->wake.get(); }

SlowGroup::Taken SlowGroup::take() {
    Shared& s = *_shared;
    std::lock_guard lock(s.mutex);
    s.wake.drain();
    return std::exchange(s.ready, {});
}

bool SlowGroup::stop(std::chrono::milliseconds grace) {
    Shared& s = *_shared;
    std::unique_lock lock(s.mutex);
    if (!s.stopping.exchange(true)) {
        // Under the lock: the worker tests `stopping` under it before it waits.
        if (s.stopReader.valid()) s.stopReader.signal();
        s.work.notify_all();
    }
    return s.ended.wait_for(lock, grace, [&] { return s.running == 0; });
}

nlohmann::json SlowGroup::stateJson() const {
    const Shared& s = *_shared;
    std::set<int> markedIds;
    std::size_t retrying = 0;
    {
        std::lock_guard lock(s.mutex);
        markedIds = s.markedIds;
        retrying = s.retries.size();
    }
    return {{"key", _key},
            {"markedMounts", markedIds},
            {"kind", _kind == Kind::UsersOwn ? "usersOwn" : "rootServed"},
            {"marked", s.marked.load()},
            {"refused", s.refused.load()},
            {"retried", s.retried.load()},
            {"retrying", retrying},
            {"events", s.events.load()},
            {"atOnce", s.atOnce.load()},
            {"handedOver", s.handedOver.load()},
            {"checks", s.checks.load()},
            {"backlog", s.backlog()}};
}

}  // namespace VlDriver
