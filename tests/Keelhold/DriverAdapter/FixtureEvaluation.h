#pragma once
// For tests that hold real starts: the real stand-in driver (machine-wide or on folders) and
// the real driver adapter, with an evaluation that judges only the files the test marked (a
// marker appended to a copy: the same content under any path, through the loader, in a memfd
// or in another mount namespace counts) and allows everything else at once, so whatever else
// the machine starts meanwhile never waits on the test. A file on a FUSE mount whose daemon is a
// user's is never read (its daemon could make the read wait, or serve other bytes than the
// kernel runs): it is judged by a marker in its path. It remembers what it judged of the
// marked files. The driver ends with the object, and with it every mark.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Keelhold/DriverAdapter/DriverAdapter.h"
#include "Keelhold/DriverAdapter/RunningDriver.h"
#include "Keelhold/ProcessProvider/VerdictEpoch.h"
#include "Platform/DeviceChannel/ScriptedDriverProcess.h"
#include "Platform/Environment/DescriptorRecord.h"
#include "Platform/Environment/MountProvenanceIndex.h"
#include "Platform/Text/Utf.h"
#include "support/Eventually.h"

namespace VL::Test {

class FixtureEvaluation {
public:
    enum class Verdict { Allow, Deny, Trust, AllowThisOpener, AllowBeforeForget };

    struct Judged {
        std::uint64_t pid = 0;
        dev_t device = 0;
        ino_t inode = 0;
        bool newProcess = false;
        bool blocked = false;
        bool userServed = false;  // judged by its path: a user's daemon serves the file
        bool readable = false;    // userServed: the descriptor given could be read through (not O_PATH)
        std::string marker;
        std::wstring imagePath;
    };

    // Files whose last bytes hold `marker` (markedCopy) get this verdict and are remembered;
    // Trust allows with extended trust 2 ("allow filtered system modifications"). Allow, and
    // everything unmarked, holds for any opener (the driver may cache it); AllowThisOpener is
    // an allow for this request alone, as a policy that differs between users gives it.
    // AllowBeforeForget is an allow for any opener decided just before the verdicts are forgotten
    // (a new policy arrives meanwhile): `beforeReply` runs between the decision and its reply.
    void mark(const std::string& marker, Verdict verdict) {
        std::lock_guard lock(_mutex);
        _markers.emplace_back(marker, verdict);
    }

    // A copy of `source` with `marker` appended (the loader ignores trailing bytes).
    static bool markedCopy(const std::filesystem::path& source, const std::filesystem::path& target,
                           const std::string& marker) {
        std::ifstream in(source, std::ios::binary);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << in.rdbuf() << "\n" << marker << "\n";
        out.close();
        if (!out) return false;
        std::filesystem::permissions(target, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
        return true;
    }

    void beforeReply(std::function<void()> step) {
        std::lock_guard lock(_mutex);
        _beforeReply = std::move(step);
    }

    void operator()(const VL::ProcessProvider::ProcessEvent& e) {
        // Another agent on the machine (the one scripts/run.sh leaves running) reads the test's
        // files to judge or inventory them (its service, its scanner, its driver looking for what a
        // start makes the loader load): those opens are not the test's. The test's own driver never
        // asks about its own opens.
        if (isAnotherAgentsProgram(static_cast<pid_t>(e.processId))) {
            e.reply(e, false, VL::ProcessProvider::ReplyEvent{});
            return;
        }
        Judged judged;
        judged.pid = e.processId;
        judged.newProcess = e.newProcess;
        judged.imagePath = e.imagePath;
        std::string tail;
        if (e.fileHandle) {
            e.fileHandle->use([&](int fd) -> std::uint32_t {
                if (const auto mount = userServedMount(fd)) {
                    judged.userServed = true;
                    const int flags = ::fcntl(fd, F_GETFL);
                    judged.readable = flags >= 0 && (flags & O_PATH) == 0;
                    judged.device = mount->first;
                    judged.inode = mount->second;
                    tail = VL::Platform::Text::toUtf8(e.imagePath);
                    return 0;
                }
                struct stat info {};
                if (::fstat(fd, &info) != 0) return 1;
                judged.device = info.st_dev;
                judged.inode = info.st_ino;
                char bytes[128];
                const off_t from = info.st_size > 128 ? info.st_size - 128 : 0;
                const ssize_t n = ::pread(fd, bytes, sizeof bytes, from);
                if (n > 0) tail.assign(bytes, static_cast<std::size_t>(n));
                return 0;
            });
        }
        Verdict verdict = Verdict::Allow;
        {
            std::lock_guard lock(_mutex);
            for (const auto& [marker, given] : _markers) {
                if (tail.find(marker) == std::string::npos) continue;
                judged.marker = marker;
                verdict = given;
            }
            judged.blocked = verdict == Verdict::Deny;
            if (!judged.marker.empty()) _judged.push_back(judged);
        }
        VL::ProcessProvider::ReplyEvent details;
        details.holdsForAnyOpener = verdict == Verdict::Allow || verdict == Verdict::AllowBeforeForget;
        details.verdictEpoch = VL::ProcessProvider::VerdictEpoch::current();
        if (verdict == Verdict::AllowBeforeForget) {
            std::function<void()> step;
            {
                std::lock_guard lock(_mutex);
                step = _beforeReply;
            }
            if (step) step();
        }
        if (verdict == Verdict::Trust) {
            details.processId = static_cast<std::uint32_t>(e.processId);
            details.extendedTrust = 2;
            details.extendedRuleUUID = L"fixture-trust";
            details.executableHash = L"1111111111111111111111111111111111111111";
        }
        e.reply(e, judged.blocked, details);
    }

    // The requests for files of `marker`, in the order they were judged.
    std::vector<Judged> judgedOf(const std::string& marker) {
        std::lock_guard lock(_mutex);
        std::vector<Judged> found;
        for (const auto& j : _judged) {
            if (j.marker == marker) found.push_back(j);
        }
        return found;
    }

private:
    static bool isAnotherAgentsProgram(pid_t pid) {
        if (pid <= 0 || pid == ::getpid()) return false;
        std::error_code error;
        const auto image = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        return !error && (image.parent_path().filename() == "vl_bin" || image.filename() == "vldriver");
    }

    // For a descriptor on a mount a user controls (their FUSE daemon serves it): the mount's
    // device and the file's inode, from the kernel's records (the file system is not asked).
    static std::optional<std::pair<dev_t, ino_t>> userServedMount(int fd) {
        const auto record = VL::Platform::readDescriptorRecord(fd);
        const auto origin = VL::Platform::MountProvenanceIndex::shared().originOf(fd);
        if (!record || !origin.mount || origin.provenance != VL::Platform::MountProvenance::UserControlled)
            return std::nullopt;
        return std::make_pair(origin.mount->device, static_cast<ino_t>(record->inode));
    }

    std::mutex _mutex;
    std::vector<std::pair<std::string, Verdict>> _markers;
    std::vector<Judged> _judged;
    std::function<void()> _beforeReply;
};

// The driver and the adapter serving it, with the fixture evaluation.
class HoldingAgent {
public:
    HoldingAgent(const std::vector<std::string>& driverArgs, ScriptedDriverProcess::Hold hold)
        : driver(driverArgs, hold),
          adapter([this](const VL::ProcessProvider::ProcessEvent& e) { evaluation(e); },
                  [this](const VL::ProcessProvider::FileEvent& e) {
                      std::lock_guard lock(_filesMutex);
                      _files.push_back(e);
                  },
                  {}, runningDriverServices()) {
        if (!driver.ready() || !adapter.initialize()) return;
        _thread = std::thread([this] { adapter.run(); });
        _running = eventually([&] { return adapter.isActive(); });
    }
    ~HoldingAgent() {
        if (_thread.joinable()) {
            adapter.stopDriver();
            _thread.join();
        }
        adapter.stop();
    }
    HoldingAgent(const HoldingAgent&) = delete;
    HoldingAgent& operator=(const HoldingAgent&) = delete;

    bool running() const { return _running; }
    nlohmann::json state() { return driver.command({{"op", "state"}}); }
    // The file items the adapter handed to the trusted-source collector.
    std::vector<VL::ProcessProvider::FileEvent> files() {
        std::lock_guard lock(_filesMutex);
        return _files;
    }

    FixtureEvaluation evaluation;
    ScriptedDriverProcess driver;
    VL::DriverAdapter::DriverAdapter adapter;

private:
    std::thread _thread;
    bool _running = false;
    std::mutex _filesMutex;
    std::vector<VL::ProcessProvider::FileEvent> _files;
};

}  // namespace VL::Test
