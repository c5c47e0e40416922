#pragma once
// The service's read-only view of other processes and the files they run.
// Handles: a process is a shared ProcessHandle (pidfd), a token a shared
// Token, a file an open descriptor that the caller owns and closes.
// Store-app packages: ProcessPackages.h.

#include "Keelhold/FileSignature/SignerInfo.h"
#include "Platform/File/UntrustedOpen.h"
#include "Platform/Process/ProcessHandle.h"
#include "Platform/Token/Token.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace VL::ProcessProvider::Process {

using ProcessHandlePtr = std::shared_ptr<VL::Platform::ProcessHandle>;
using TokenPtr = std::shared_ptr<VL::Platform::Token>;

constexpr std::size_t signerCacheCapacity = 5120;

// Token owners and SIDs.
bool getProcessSidString(const ProcessHandlePtr& process, std::wstring& sid);
bool getTokenUserSid(const TokenPtr& token, std::wstring& sid);
// 0 with the account's SID text in *sid; 87 for a null output; 0x80070534
// when no account has that name. "DOMAIN\name" and "name" are both accepted.
std::uint32_t getSidFromAccountName(const std::wstring& accountName, std::wstring* sid);
bool getProcessTokenAndHandle(pid_t pid, TokenPtr& token, ProcessHandlePtr& process);
void GetLogonFromToken(const TokenPtr& token, std::wstring& userName, std::wstring& domain);
void getFileProcessOwner(pid_t pid, std::wstring& userName, std::wstring& domain);

// SHA-1 of an open file in reads of up to 1 MiB: bytes read, or -2 (no
// buffer), -3 (no size: also anything but a regular file, which is never
// read), -4 (read failure, or the file shrank while it was read), -5 (not done
// by `giveUpAt`: the time is checked before each piece, and the read stops).
using HashClock = std::chrono::steady_clock;
constexpr std::int64_t HashGaveUp = -5;
std::int64_t hashFileContents(int fd, std::string& hash,
                              std::optional<HashClock::time_point> giveUpAt = std::nullopt);
// True for 40 hexadecimal digits: anything else is no hash at all.
bool isValidHash(const std::string& hash);
bool isValidHash(const std::wstring& hash);
// The hash and the signer of an open image, the hash given up at `giveUpAt` (no signer is
// read then). False when either fails.
bool readFromProcessFileHandle(int fd, std::string& hash, SignerInfo& signer,
                               std::optional<HashClock::time_point> giveUpAt = std::nullopt);
void cacheSignerInfo(const std::string& hash, const SignerInfo& signer);
// A copy from the cache, made the most recently used; false on a miss.
bool lookupSignerInfo(const std::string& hash, SignerInfo& signer);
std::size_t signerCacheSize();

// Process facts.
std::wstring getFileProcessCmdLineOrImagePath(const ProcessHandlePtr& process);
// The command line of the program a driver request is about. While the start is held inside
// execve, /proc still shows the image being replaced: the line is then read from the blocked
// call's own arguments. A request that is no exec (a module, a start judged after it ran) gets
// the process's own line. Empty when neither can be read: never the replaced image's line.
std::wstring getDriverRequestCommandLine(const ProcessHandlePtr& process);
std::wstring GetNtPathFromHandle(int fd);
std::wstring getProcessImage(const ProcessHandlePtr& process);

// Opening a file by NT or DOS path for reading, optionally as the token's
// user. The path may come from a process, the driver or the file system: the
// open never blocks (a FIFO in a file's place), follows no link on any level,
// and only a regular file is handed out; every fact is to be read from that
// descriptor. A file another process has open for writing is refused as a
// sharing violation.
bool getFileHandleEx(const std::wstring& path, const TokenPtr& token, bool impersonate, int& fd,
                     bool& sharingViolation);
// The image a process runs (/proc/<pid>/exe: the executed file whether its path
// was unlinked, renamed over or replaced since), optionally opened as the
// token's user. The caller checks that it is a regular file.
VL::Platform::UntrustedFile openRunningImage(pid_t pid, const TokenPtr& token, bool impersonate);
bool startsWithDevicePrefix(const std::wstring& path);
std::int32_t isManagedImage(const std::wstring& path, int fd);
bool hasExecutableExtension(const std::wstring& path);

// No debug privilege exists to take away: always 0.
std::uint32_t removeDebugPrivilege(pid_t pid);
std::uint32_t removeTokenPrivilege(const TokenPtr& token, std::uint64_t privilege);

}  // namespace VL::ProcessProvider::Process
