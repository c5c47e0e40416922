/*
 * Keeps a service's status, socket and lock files side by side in one folder and answers whether
 * its supervisor lives. The lock carries that answer: tryAcquireLock takes a lock that lasts while
 * a copy of its descriptor stays open, and supervisorAlive asks about it without taking it. Status
 * travels as JSON that writeStatus renames into place, so readStatus sees a whole record or none.
 * That record also serves supervisorAlive when the caller may not open the lock file.
 * ensureServicesDir has to succeed before locks or status files can be created.
 */
#include "Platform/Service/ServiceFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/File/UniqueFd.h"
#include "Platform/File/WriteAll.h"
#include "Platform/Locations/Locations.h"
#include "Platform/Process/ProcessHandle.h"
#include "Platform/Text/Utf.h"

namespace VL::Platform::Service::Files {

namespace {

// Folds ASCII letters so that "Spooler" and "SPOOLER" share the same files, as registry key names
// ignore case on Windows. Other letters stay as they are.
std::string fileStem(const std::wstring& name) {
    std::wstring lower;
    for (wchar_t c : name) lower.push_back(c < 0x80 ? static_cast<wchar_t>(std::towlower(c)) : c);
    return Text::toUtf8(lower);
}

std::filesystem::path withSuffix(const std::wstring& name, const char* suffix) {
    return servicesDir() / (fileStem(name) + suffix);
}

}  // namespace

bool validName(const std::wstring& name) {
    if (name.empty() || name.size() > 256 || name == L"." || name == L"..") return false;
    for (wchar_t c : name) {
        // The name becomes both a file name and a registry key: a slash would lead out of the
        // services folder and a backslash into a deeper key.
        if (c < 0x20 || c == 0x7f || c == L'/' || c == L'\\') return false;
    }
    return true;
}

std::filesystem::path servicesDir() { return Locations::runtimeDir() / "services"; }
std::filesystem::path statusPath(const std::wstring& name) { return withSuffix(name, ".status"); }
std::filesystem::path socketPath(const std::wstring& name) { return withSuffix(name, ".sock"); }
std::filesystem::path lockPath(const std::wstring& name) { return withSuffix(name, ".lock"); }

bool ensureServicesDir() {
    std::error_code ec;
    const auto dir = servicesDir();
    std::filesystem::create_directories(dir.parent_path(), ec);
    // 0755 whatever the umask, so every user can read the status files.
    if (::mkdir(dir.c_str(), 0755) == 0) ::chmod(dir.c_str(), 0755);
    // The answer rests on the folder being there, so losing a race to another creator still counts
    // as success.
    return std::filesystem::is_directory(dir, ec);
}

bool writeStatus(const std::wstring& name, const StatusRecord& record) {
    const ServiceStatus& s = record.status;
    const nlohmann::json j = {{"serviceType", s.serviceType},
                              {"currentState", s.currentState},
                              {"controlsAccepted", s.controlsAccepted},
                              {"win32ExitCode", s.win32ExitCode},
                              {"serviceSpecificExitCode", s.serviceSpecificExitCode},
                              {"checkPoint", s.checkPoint},
                              {"waitHint", s.waitHint},
                              {"processId", s.processId},
                              {"supervisorPid", record.supervisorPid},
                              {"supervisorStartTicks", record.supervisorStartTicks}};
    const auto path = statusPath(name);
    auto temp = path;
    // The temporary file sits in the same folder, hence on the same file system, where a rename
    // replaces the target in one step. Readers never meet a half-written record.
    temp += ".tmp";
    const std::string text = j.dump() + "\n";
    {
        // Readable by everyone whatever the umask: any user may query a service's status.
        UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        // On failure the old status file stays in place, and the next write truncates whatever the
        // temporary file holds.
        if (!out || ::fchmod(out.get(), 0644) != 0 || !writeAll(out.get(), text.data(), text.size())) return false;
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    return !ec;
}

std::optional<StatusRecord> readStatus(const std::wstring& name) {
    std::ifstream in(statusPath(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream all;
    all << in.rdbuf();
    // With exceptions turned off, broken JSON yields a discarded value, which is not an object and
    // so fails the next test.
    const auto j = nlohmann::json::parse(all.str(), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    StatusRecord r;
    try {
        r.status.serviceType = j.at("serviceType").get<std::uint32_t>();
        r.status.currentState = j.at("currentState").get<std::uint32_t>();
        r.status.controlsAccepted = j.at("controlsAccepted").get<std::uint32_t>();
        r.status.win32ExitCode = j.at("win32ExitCode").get<std::uint32_t>();
        r.status.serviceSpecificExitCode = j.at("serviceSpecificExitCode").get<std::uint32_t>();
        r.status.checkPoint = j.at("checkPoint").get<std::uint32_t>();
        r.status.waitHint = j.at("waitHint").get<std::uint32_t>();
        r.status.processId = j.at("processId").get<pid_t>();
        r.supervisorPid = j.at("supervisorPid").get<pid_t>();
        // Absent in files of an older supervisor.
        r.supervisorStartTicks = j.value("supervisorStartTicks", std::uint64_t{0});
    } catch (const nlohmann::json::exception&) {
        // Reached when a required field is missing or is not a number; a partly filled record is
        // never returned.
        return std::nullopt;
    }
    return r;
}

void removeStatus(const std::wstring& name) {
    std::error_code ec;
    std::filesystem::remove(statusPath(name), ec);
}

// The caller owns the returned descriptor and keeps the lock by keeping it open. -1 means either
// that the file could not be opened or that the lock is taken; start() tells the two apart with
// supervisorAlive.
int tryAcquireLock(const std::wstring& name) {
    const int fd = ::open(lockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // Zeroed start and length make the lock cover the whole file, and open file description locks
    // require l_pid to be 0.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // This kind of lock belongs to the open file and is inherited across fork and exec. A classic
    // POSIX lock would stay with this process and vanish as soon as it closed any descriptor of
    // the file.
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool supervisorAlive(const std::wstring& name) {
    const int fd = ::open(lockPath(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // The lock file has mode 0600, so another user gets EACCES although a supervisor may be
        // running; other errors, such as a missing file, mean there is none.
        if (errno != EACCES) return false;
        const auto record = readStatus(name);
        // The start time guards against a reused process id: a new process with the same number
        // started at another time. A record without start ticks reads as not alive.
        return record && record->supervisorPid > 0 && record->supervisorStartTicks != 0 &&
               ProcessHandle::readStartTime(record->supervisorPid) == record->supervisorStartTicks;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_OFD_GETLK places nothing, so a read-only descriptor is enough. It sets l_type to F_UNLCK
    // when a write lock could be had, meaning that nobody holds one.
    const bool held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

}  // namespace VL::Platform::Service::Files
