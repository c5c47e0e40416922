/*
 * Answers questions about processes, accounts and image files from Linux sources, in the Windows
 * terms the evaluator works with: SIDs, device paths and Windows error codes. Several queries read
 * by pid and then check isAlive on a process handle opened earlier, because a pid can pass to
 * another process once its owner has ended; the check has to come after the read. File queries
 * open the path or the running image, optionally as the user, and let only regular files through.
 * Failures come back as codes, false or empty text, often with a log line.
 */
#include "Keelhold/ProcessEvaluator/ProcessQueries.h"

#include "Keelhold/FileSignature/FilePaths.h"
#include "Keelhold/ProcessProvider/ImpersonateUser.h"
#include "Platform/Accounts/Accounts.h"
#include "Platform/Drives/DriveMapCache.h"
#include "Platform/File/ExecutableImage.h"
#include "Platform/File/UntrustedOpen.h"
#include "Platform/Process/FileSharing.h"
#include "Platform/Process/HeldExec.h"
#include "Platform/Process/ProcessFacts.h"
#include "Platform/Text/NoCase.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>

namespace VL::ProcessProvider::Process {

namespace {

constexpr std::uint32_t ErrorInvalidParameter = 87;
constexpr std::uint32_t ErrorPartialCopy = 299;
constexpr std::uint32_t NoneMappedResult = 0x80070534;
// The casts keep the bit pattern in a signed 32-bit value, so each status is negative and distinct
// from 0, which stands for success. In a log line with %d a sharing violation appears as
// -1073741757.
constexpr std::int32_t StatusSharingViolation = static_cast<std::int32_t>(0xC0000043);
constexpr std::int32_t StatusObjectNameNotFound = static_cast<std::int32_t>(0xC0000034);
constexpr std::int32_t StatusObjectPathNotFound = static_cast<std::int32_t>(0xC000003A);
constexpr std::int32_t StatusAccessDenied = static_cast<std::int32_t>(0xC0000022);
constexpr std::int32_t StatusFileIsADirectory = static_cast<std::int32_t>(0xC00000BA);
constexpr std::int32_t StatusObjectTypeMismatch = static_cast<std::int32_t>(0xC0000024);
constexpr std::int32_t StatusStoppedOnSymlink = static_cast<std::int32_t>(0x8000002D);
constexpr std::int32_t StatusUnsuccessful = static_cast<std::int32_t>(0xC0000001);

// Compares case exactly, so callers lower-case the text and pass lower-case tails. The size test
// comes first because the subtraction would wrap for a text shorter than the tail.
bool endsWith(const std::wstring& text, const std::wstring& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Goes from Linux path to drive path to device path. Both steps use the same map object, so a
// change of drives in between cannot mix two maps; a path that no drive covers gives nullopt.
std::optional<std::wstring> devicePathOf(const std::filesystem::path& linuxPath)
{
    const auto drives = VL::Platform::DriveMapCache::current();
    const auto dos = drives->toWindows(linuxPath);
    if (!dos) return std::nullopt;
    return drives->toDevicePath(*dos);
}

std::int32_t statusOfErrno(int error)
{
    switch (error) {
    case ENOENT: return StatusObjectNameNotFound;
    case ENOTDIR: return StatusObjectPathNotFound;
    case EACCES:
    case EPERM: return StatusAccessDenied;
    case EISDIR: return StatusFileIsADirectory;
    case ELOOP: return StatusStoppedOnSymlink;
    // An errno without a case of its own, such as EMFILE, also becomes a failure status, so a
    // failed open can never read as 0.
    default: return StatusUnsuccessful;
    }
}

// What an opened path turned out to be, as the status of the open: only a regular file is one
// to read.
std::int32_t statusOfOpened(const VL::Platform::UntrustedFile& file)
{
    switch (file.kind) {
    case VL::Platform::OpenedKind::Regular: return 0;
    case VL::Platform::OpenedKind::Directory: return StatusFileIsADirectory;
    case VL::Platform::OpenedKind::Special: return StatusObjectTypeMismatch;
    case VL::Platform::OpenedKind::Failed: break;
    }
    return statusOfErrno(file.error);
}

void logUnreadableLine(const ProcessHandlePtr& process)
{
    // A process that has ended has no line left to read, which is an ordinary race and not worth
    // an error; only a living one is logged.
    if (process->isAlive())
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::MONITOR, L"ReadProcessMemory Parameters failed, ErrorCode=%u",
               ErrorPartialCopy);
}

}  // namespace

bool getProcessSidString(const ProcessHandlePtr& process, std::wstring& sid)
{
    if (!process) return false;
    const auto token = VL::Platform::Token::ofProcess(process->pid());
    if (!token || !process->isAlive()) return false;
    sid = token->userSid();
    return true;
}

bool getTokenUserSid(const TokenPtr& token, std::wstring& sid)
{
    if (!token) return false;
    sid = token->userSid();
    return true;
}

// Handles the system account first, then the machine's own accounts. "system" and "NT
// AUTHORITY\SYSTEM" in any case give the LocalSystem SID, while another name under NT AUTHORITY
// gives 0x80070534. `sid` is written only when the result is 0.
std::uint32_t getSidFromAccountName(const std::wstring& accountName, std::wstring* sid)
{
    if (!sid) return ErrorInvalidParameter;
    std::wstring name = accountName;
    std::wstring domain;
    if (const auto slash = name.find(L'\\'); slash != std::wstring::npos) {
        domain = name.substr(0, slash);
        name = name.substr(slash + 1);
    }
    const std::wstring upperDomain = VL::Platform::Text::upperCase(domain);
    const bool systemName = VL::Platform::Text::lowerCase(name) == L"system";
    if (upperDomain == L"NT AUTHORITY" || (domain.empty() && systemName)) {
        if (!systemName) return NoneMappedResult;
        *sid = VL::Platform::Token::LocalSystemSid;
        return 0;
    }
    // Only the given domain is upper-cased here, so domainName() has to be in upper case for the
    // two to match. A name without a domain skips this test and is looked up as a local one.
    if (!domain.empty() && upperDomain != VL::Platform::Accounts::domainName()) return NoneMappedResult;
    if (name.empty()) return NoneMappedResult;
    // Users are tried before groups. Many Linux systems give each user a group of the same name,
    // and such a name must yield the user's SID.
    if (const auto uid = VL::Platform::Accounts::uidOfName(name)) {
        *sid = VL::Platform::Token::sidOfUid(*uid);
        return 0;
    }
    if (const auto gid = VL::Platform::Accounts::gidOfName(name)) {
        *sid = VL::Platform::Token::sidOfGid(*gid);
        return 0;
    }
    return NoneMappedResult;
}

// The two failures leave different results: a process that cannot be opened gives a null `process`
// and an untouched `token`, while an unreadable token gives a null `token` with `process` already
// set. Only true promises both.
bool getProcessTokenAndHandle(pid_t pid, TokenPtr& token, ProcessHandlePtr& process)
{
    process.reset();
    auto handle = VL::Platform::ProcessHandle::open(pid);
    if (!handle) return false;
    process = handle;
    token.reset();
    auto opened = VL::Platform::Token::ofProcess(pid);
    if (!opened || !handle->isAlive()) return false;
    token = std::move(opened);
    return true;
}

void GetLogonFromToken(const TokenPtr& token, std::wstring& userName, std::wstring& domain)
{
    if (!token) return;
    // A uid without a name in the account database leaves both outputs untouched. Uid 0 is exempt
    // from the lookup and is always given its names.
    if (token->uid() != 0 && !VL::Platform::Accounts::userName(token->uid())) {
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::GENERAL,
               L"Monitor produce an error while collecting ProcessInfo data. Error = NONE_MAPPED (LookupAccounSid is no available).");
        return;
    }
    userName = VL::Platform::Accounts::accountName(token->uid());
    domain = VL::Platform::Accounts::domainOfUid(token->uid());
}

void getFileProcessOwner(pid_t pid, std::wstring& userName, std::wstring& domain)
{
    const auto process = VL::Platform::ProcessHandle::open(pid);
    if (!process) {
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::GENERAL,
               L"OpenProcess for process owner failed for '%d'. Last ErrorCode=%d", static_cast<int>(pid),
               static_cast<int>(ErrorInvalidParameter));
        // The names are cleared only on this path. If the token cannot be read or its uid has no
        // name, they keep what the caller passed in, so a caller that reuses its strings must
        // empty them first.
        userName.clear();
        domain.clear();
        return;
    }
    const auto token = VL::Platform::Token::ofProcess(pid);
    if (!token || !process->isAlive()) return;
    GetLogonFromToken(token, userName, domain);
}

std::wstring getFileProcessCmdLineOrImagePath(const ProcessHandlePtr& process)
{
    if (!process) return {};
    const auto line = VL::Platform::ProcessFacts::commandLine(process->pid());
    if (!line || !process->isAlive()) {
        logUnreadableLine(process);
        return {};
    }
    return *line;
}

// During an exec the process can still show the command line of the program it is leaving, so the
// exec state is read first and picks the source: the process's own line outside an exec, the new
// program's arguments within one.
std::wstring getDriverRequestCommandLine(const ProcessHandlePtr& process)
{
    if (!process) return {};
    const VL::Platform::HeldExec held = VL::Platform::readHeldExec(process->pid());
    switch (held.state) {
    case VL::Platform::ExecState::NotInExec: return getFileProcessCmdLineOrImagePath(process);
    case VL::Platform::ExecState::InExec:
        // Arguments that could not be read, or a process that has ended, fall through to the empty
        // result below.
        if (held.arguments && process->isAlive()) return VL::Platform::ProcessFacts::joinArguments(*held.arguments);
        break;
    case VL::Platform::ExecState::Unknown: break;
    }
    // Never the line of the image the exec replaces.
    logUnreadableLine(process);
    return {};
}

std::wstring GetNtPathFromHandle(int fd)
{
    std::optional<std::wstring> name;
    // A descriptor without a path and a path outside the drive map end alike, in one warning and
    // an empty name.
    if (const auto path = VL::Platform::ProcessFacts::descriptorPath(fd)) name = devicePathOf(*path);
    if (!name) {
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR, L"GetNtPathFromHandle failed.");
        return {};
    }
    return *name;
}

std::wstring getProcessImage(const ProcessHandlePtr& process)
{
    if (!process) return {};
    std::optional<std::wstring> name;
    // The name is set only if the path was read, the process still lives and a drive covers the
    // path; otherwise the result is empty.
    if (const auto path = VL::Platform::ProcessFacts::imagePath(process->pid()); path && process->isAlive())
        name = devicePathOf(*path);
    if (!name) {
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR, L"getProcessImageFileName failed for PID=\"%d\", errorCode=%d",
               static_cast<int>(process->pid()), static_cast<int>(ErrorInvalidParameter));
        return {};
    }
    return *name;
}

bool startsWithDevicePrefix(const std::wstring& path)
{
    return VL::Platform::Text::startsWithNoCase(path, L"\\device");
}

// Resolves the path, opens it, checks its kind and then probes for writers; each step runs only if
// the one before succeeded. On true the caller owns `fd` and must close it. On false `fd` is -1,
// and `sharingViolation` tells a file in use from other failures, except for an empty path, which
// leaves the flag unset.
bool getFileHandleEx(const std::wstring& path, const TokenPtr& token, bool impersonate, int& fd,
                     bool& sharingViolation)
{
    fd = -1;
    if (path.empty()) return false;
    // Device paths and drive paths both go through the drive map.
    const auto resolved = resolveFilePath(path);
    VL::Platform::UntrustedFile opened;
    // This status stands when the path does not resolve, as nothing is opened then.
    std::int32_t status = StatusObjectPathNotFound;
    if (resolved) {
        {
            // The user's identity covers the open alone, so that the user's access rights decide
            // it. It ends with this block, and the sharing probe and the log run as the service
            // again.
            std::unique_ptr<ImpersonateUser> scope;
            if (impersonate) scope = std::make_unique<ImpersonateUser>(token);
            opened = VL::Platform::openUntrusted(*resolved);
        }
        status = statusOfOpened(opened);
    }
    // Here the file is already open. The changed status keeps the descriptor from being released
    // to the caller, and `opened` closes it on return.
    if (status == 0 && VL::Platform::probeWriteSharing(opened.fd.get()) == VL::Platform::SharingState::Violation)
        status = StatusSharingViolation;
    if (status == 0) {
        sharingViolation = false;
        fd = opened.fd.release();
        return true;
    }
    VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::GENERAL, L"MyNtCreateFile failed with code %d.", status);
    sharingViolation = status == StatusSharingViolation;
    return false;
}

// The identity is dropped only when the function returns, after the image has been opened.
VL::Platform::UntrustedFile openRunningImage(pid_t pid, const TokenPtr& token, bool impersonate)
{
    std::unique_ptr<ImpersonateUser> scope;
    if (impersonate) scope = std::make_unique<ImpersonateUser>(token);
    return VL::Platform::openProcessImage(pid);
}

// Returns 2 for a package manifest, 1 for an executable image and 0 for another file. Negative
// values are failures: -10 without a descriptor, -3 when fstat fails and -4 when the content
// cannot be read.
std::int32_t isManagedImage(const std::wstring& path, int fd)
{
    const std::wstring lower = VL::Platform::Text::lowerCase(path);
    // The name decides before the descriptor is looked at, so "C:\App\AppxManifest.xml" gives 2
    // even with fd -1.
    if (endsWith(lower, L"\\appxmanifest.xml") || endsWith(lower, L"\\appxmetadata\\appxbundlemanifest.xml")) return 2;
    if (fd < 0) return -10;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return -3;
    // A FIFO or a device is never an image, and is never read.
    if (!S_ISREG(info.st_mode) || info.st_size < 2) return 0;
    // Linux runs ELF images and "#!" scripts as well as the DOS-signed images.
    int error = 0;
    const auto kind = VL::Platform::executableKind(fd, &error);
    // A read error must be told apart from a file that is no image, so it is tested before the
    // kind is used.
    if (error != 0) return -4;
    return kind != VL::Platform::ExecutableKind::None ? 1 : 0;
}

bool hasExecutableExtension(const std::wstring& path)
{
    // Lower-cased once for all the tests below, so "SETUP.EXE" matches ".exe".
    const std::wstring lower = VL::Platform::Text::lowerCase(path);
    for (const wchar_t* tail : {L".exe", L".dll", L".scr", L".com", L".bin", L"\\appxmanifest.xml",
                                L"\\appxmetadata\\appxbundlemanifest.xml"})
        if (endsWith(lower, tail)) return true;
    // Linux programs and libraries: no extension at all, shared objects and shell scripts.
    const std::size_t name = lower.find_last_of(L"\\/");
    // The folders are cut off so that only a dot in the file name counts: "C:\v1.2\run" leaves
    // "run" and passes. A path that ends in a separator leaves an empty name, which does not count
    // as a program without extension.
    const std::wstring last = name == std::wstring::npos ? lower : lower.substr(name + 1);
    if (!last.empty() && last.find(L'.') == std::wstring::npos) return true;
    return endsWith(lower, L".so") || endsWith(lower, L".sh");
}

std::uint32_t removeDebugPrivilege(pid_t pid)
{
    (void)pid;
    return 0;
}

std::uint32_t removeTokenPrivilege(const TokenPtr& token, std::uint64_t privilege)
{
    (void)token;
    (void)privilege;
    return 0;
}

}  // namespace VL::ProcessProvider::Process
