#include "LoadFinder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "FdTarget.h"
#include "Listener.h"
#include "MountWatch.h"
#include "Platform/File/ExecutableImage.h"
#include "Platform/Process/HeldExec.h"

namespace VlDriver {

namespace {

// Paths looked up for one start past this many refuse it: a search that long is no start's own.
constexpr std::size_t MaxLookups = 4096;
constexpr std::size_t MaxHeads = 4096;
constexpr std::size_t MaxCalls = 65536;

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::int64_t nanoseconds(const timespec& time) { return time.tv_sec * 1000000000ll + time.tv_nsec; }

// The process's descriptor a path names through /dev/fd or /proc/self/fd (a memfd the loader
// is to open); -1 when it names none.
int descriptorPath(const std::string& path) {
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
        const std::string start(prefix);
        if (path.compare(0, start.size(), start) != 0) continue;
        const std::string number = path.substr(start.size());
        if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) return -1;
        return std::stoi(number);
    }
    return -1;
}

// The loader takes these for "not here" and looks on; anything else may hide a file.
bool notThere(int error) { return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG; }

}  // namespace

std::optional<ProgramHead> LoadFinder::knownHead(const LoadRequest& request) {
    const Identity identity{request.info.st_dev, request.info.st_ino, request.info.st_size,
                            nanoseconds(request.info.st_mtim), nanoseconds(request.info.st_ctim)};
    std::lock_guard lock(_mutex);
    if (const auto known = _heads.find(identity); known != _heads.end()) return known->second;
    return std::nullopt;
}

std::optional<ProgramHead> LoadFinder::heldHead(const LoadRequest& request) {
    const Identity identity{request.info.st_dev, request.info.st_ino, request.info.st_size,
                            nanoseconds(request.info.st_mtim), nanoseconds(request.info.st_ctim)};
    if (auto known = knownHead(request)) return known;
    // A FUSE or network file is never read for this: a loader there started under another name
    // is not told from a program (its program is still held when the loader opens it).
    if (!request.image || request.slow) return std::nullopt;
    ProgramHead head;
    if (request.image->use([&](int fd) -> std::uint32_t {
            head = ProgramHead::read(fd);
            return 0;
        }) != 0) {
        return std::nullopt;
    }
    std::lock_guard lock(_mutex);
    if (_heads.size() >= MaxHeads) _heads.clear();
    _heads.emplace(identity, head);
    return head;
}

LoadFinder::Opened LoadFinder::open(std::uint32_t pid, ProcessView::Found& found, ProcessView::Walk walk,
                                    FoundObject& object) {
    const auto mount = _mounts.lookup(pid, found.mountId, found.device);
    // A memfd lies on a mount no table shows; it is memory, read without waiting.
    const bool memory = !mount && fdTarget(found.fd.get()).rfind("/memfd:", 0) == 0;
    if (mount) {
        object.slow = roleOf(*mount) == MountRole::Slow;
        object.remote = isRemoteType(mount->fsType);
    }
    if ((!mount && !memory) || (mount && mount->servedByUserDaemon())) {
        // Never read: judged by its path.
        object.pathOnly = true;
        object.slow = true;
        object.fd = std::move(found.fd);
        return Opened::Object;
    }
    if (object.slow && walk == ProcessView::Walk::CachedOnly) return Opened::Wait;
    Fd fd(::open(("/proc/self/fd/" + std::to_string(found.fd.get())).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) return errno == ENOENT ? Opened::Skip : Opened::Failed;
    if (!S_ISREG(info.st_mode)) return Opened::Skip;
    // What the loader would read of it: a head that cannot be read is not taken for one it rejects.
    unsigned char head[1];
    if (info.st_size > 0 && ::pread(fd.get(), head, sizeof head, 0) < 0) return Opened::Failed;
    if (!VL::Platform::isLoadableElf(fd.get())) return Opened::Skip;
    object.fd = std::move(fd);
    return Opened::Object;
}

bool LoadFinder::settled(const LoadRequest& request) {
    if (request.slow) return false;
    const auto head = knownHead(request);
    if (!head) return false;
    VL::Platform::HeldExecQuery query;
    query.arguments = false;
    const auto held = VL::Platform::readHeldExec(static_cast<pid_t>(request.pid), query);
    if (held.state != VL::Platform::ExecState::InExec) return false;
    std::lock_guard lock(_mutex);
    const auto it = _calls.find(request.pid);
    if (it == _calls.end() || it->second.call != held.call || !it->second.clean || it->second.steps.empty()) return false;
    Call& call = it->second;
    if (head->loaderLike) {
        // Mapped for the program held before; after scripts only, started directly (their "#!"
        // lines give it arguments of its own).
        const Step& last = call.steps.back();
        return last.read && last.head.kind == ProgramHead::Kind::Elf;
    }
    std::string path;
    request.image->use([&](int fd) -> std::uint32_t {
        path = fdTarget(fd);
        return 0;
    });
    call.steps.push_back(Step{request.info.st_dev, request.info.st_ino, true, *head, path});
    return true;
}

LoadOutcome LoadFinder::find(const LoadRequest& request, ProcessView::Walk walk) {
    LoadOutcome out;
    const auto head = heldHead(request);
    const bool loaderLike = head && head->loaderLike;
    VL::Platform::HeldExecQuery query;
    query.arguments = loaderLike;
    query.environment = true;
    query.environmentNames = {"LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH"};
    query.program = loaderLike;
    // All an exec that can succeed may pass: padding cannot push a name past what is read.
    query.budget = VL::Platform::MaxExecStackBytes;
    auto held = VL::Platform::readHeldExec(static_cast<pid_t>(request.pid), query);
    // The event may come before its thread sleeps: a thread still running shows no call yet.
    for (int again = 0; again < 25 && held.state == VL::Platform::ExecState::NotInExec; ++again) {
        ::usleep(200);
        held = VL::Platform::readHeldExec(static_cast<pid_t>(request.pid), query);
    }
    if (held.state == VL::Platform::ExecState::Unknown && ::access(("/proc/" + std::to_string(request.pid)).c_str(), F_OK) == 0) {
        // Alive, yet its call cannot be read (another calling convention, a thread the driver
        // cannot tell): what it names is unknown.
        out.refuse = true;
        out.why = "its held exec call cannot be read";
        return out;
    }
    // Gone, or not in an exec: nothing more to judge of it.
    if (held.state != VL::Platform::ExecState::InExec) return out;
    if (!held.complete) {
        // The kernel has copied these strings already: a page that fails now was made to fail.
        out.refuse = true;
        out.why = "its environment or arguments cannot be read whole";
        return out;
    }

    std::string imagePath;
    if (request.image) {
        request.image->use([&](int fd) -> std::uint32_t {
            imagePath = fdTarget(fd);
            return 0;
        });
    }
    std::optional<LoaderArguments> loader;
    std::string origin;  // the main program's folder, for $ORIGIN
    if (!loaderLike) {
        std::lock_guard lock(_mutex);
        if (_calls.size() >= MaxCalls && _calls.count(request.pid) == 0) _calls.clear();
        Call& call = _calls[request.pid];
        if (call.call != held.call) call = Call{held.call, {}};
        call.steps.push_back(Step{request.info.st_dev, request.info.st_ino, head.has_value(), head.value_or(ProgramHead{}),
                                  imagePath});
        origin = folderOf(imagePath);
    } else {
        std::vector<Step> steps;
        {
            std::lock_guard lock(_mutex);
            if (const auto it = _calls.find(request.pid); it != _calls.end() && it->second.call == held.call) {
                steps = it->second.steps;
            }
        }
        if (!steps.empty() && steps.back().read && steps.back().head.kind == ProgramHead::Kind::Elf) {
            // The kernel maps the loader for the program held just before.
            origin = folderOf(steps.back().path);
        } else {
            std::vector<std::string> argv = held.arguments.value_or(std::vector<std::string>{});
            bool known = true;
            for (const Step& step : steps) known = known && step.read && step.head.kind == ProgramHead::Kind::Script;
            // The path a script's interpreter is handed, as the kernel writes it.
            std::string name = held.path.value_or(std::string());
            if (held.directoryFd != AT_FDCWD && (name.empty() || name[0] != '/')) {
                name = "/dev/fd/" + std::to_string(held.directoryFd) + (name.empty() ? "" : "/" + name);
            }
            for (std::size_t i = 0; known && i < steps.size(); ++i) {
                const ProgramHead& script = steps[i].head;
                std::vector<std::string> next{script.interpreter};
                if (!script.argument.empty()) next.push_back(script.argument);
                next.push_back(name);
                if (!argv.empty()) next.insert(next.end(), argv.begin() + 1, argv.end());
                argv = std::move(next);
                name = script.interpreter;
            }
            loader = LoaderArguments::parse(argv);
        }
    }

    const LoaderNames loads = LoaderNames::of(held.environment.value_or(std::vector<std::string>{}), loader ? &*loader : nullptr);
    if (loads.tooMany) {
        out.refuse = true;
        out.why = "it names more than " + std::to_string(LoaderNames::MaxNames) + " objects for the loader";
        return out;
    }
    if (loads.names.empty()) {
        std::lock_guard lock(_mutex);
        if (const auto it = _calls.find(request.pid); it != _calls.end() && it->second.call == held.call) {
            it->second.clean = true;
        }
        return out;
    }

    ProcessView view(request.pid);
    if (!view.valid()) return out;
    std::set<std::pair<dev_t, ino_t>> seen;
    std::size_t lookups = 0;
    const std::vector<std::string> folders = loads.searchFolders();
    for (const auto& name : loads.names) {
        if (origin.empty() && loader && !loader->programs.empty()) {
            // A direct start of the loader: $ORIGIN is its program's folder.
            auto program = view.find(loader->programs.front(), walk);
            origin = program.fd.valid() ? folderOf(fdTarget(program.fd.get())) : folderOf(loader->programs.front());
        }
        std::vector<std::string> candidates;
        if (name.name.find('/') != std::string::npos) {
            candidates = expandLoaderTokens(name.name, origin);
        } else {
            for (const auto& folder : folders) {
                for (auto& path : expandLoaderTokens(folder + "/" + name.name, origin)) candidates.push_back(std::move(path));
            }
        }
        for (const auto& candidate : candidates) {
            if (++lookups > MaxLookups) {
                out.refuse = true;
                out.why = "it makes the loader look up more than " + std::to_string(MaxLookups) + " paths";
                return out;
            }
            const int descriptor = descriptorPath(candidate);
            ProcessView::Found found = descriptor >= 0 ? view.descriptor(descriptor) : view.find(candidate, walk);
            if (found.error == EAGAIN) {
                out.needsWait = true;
                return out;
            }
            if (found.error == ESRCH) return out;  // gone
            if (descriptor < 0 && found.error != 0 && !notThere(found.error)) {
                // It may exist where the driver cannot look (a user's FUSE mount without
                // allow_other, a file system that fails): it would go unjudged.
                out.refuse = true;
                out.why = "the loader is to open " + candidate + ", which cannot be looked up: " + describeErrno(found.error);
                return out;
            }
            if (found.error == EXDEV || found.error == ELOOP) {
                // The loader may reach what the driver cannot follow: a path through a /proc
                // link, or one out of a folder whose place is unknown.
                out.refuse = true;
                out.why = "the loader is to open " + candidate + ", which the driver cannot follow as the process would";
                return out;
            }
            if (!found.fd.valid() || !S_ISREG(found.mode) || !seen.emplace(found.device, found.inode).second) continue;
            FoundObject object;
            object.kind = name.kind;
            switch (open(request.pid, found, walk, object)) {
                case Opened::Skip:
                    continue;
                case Opened::Failed:
                    out.refuse = true;
                    out.why = "the loader is to open " + candidate + ", which cannot be opened or read";
                    return out;
                case Opened::Wait:
                    out.needsWait = true;
                    return out;
                case Opened::Object:
                    break;
            }
            if (out.objects.size() == MaxObjects) {
                out.refuse = true;
                out.why = "it makes the loader load more than " + std::to_string(MaxObjects) + " objects";
                return out;
            }
            out.objects.push_back(std::move(object));
        }
    }
    return out;
}

}  // namespace VlDriver
