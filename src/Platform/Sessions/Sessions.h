#pragma once
// Logon facts of accounts and sessions, in place of the logon-session data Windows keeps:
// - a session's logon time is the time of its utmp USER_PROCESS entry (the entry whose
//   session id or login-process pid is the session id; the login process leads the session);
// - an account's last logon is its record in the lastlog file (indexed by uid);
// - a local account belongs to no DNS domain.
// Files default to the system's (Locations); tests pass fixtures.
// Kept from Windows: the times in seconds since 1970, 0 for "never logged on".
// Not kept: logons that wrote no utmp entry (services, cron) have no logon time.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace VL::Platform {

class Token;

namespace Sessions {

// One USER_PROCESS entry of a utmp file.
struct LoginRecord {
    pid_t pid = 0;             // the login process
    pid_t session = 0;         // the session id the writer stored (0 when none)
    std::wstring user;
    std::wstring line;         // terminal ("pts/0", ":0")
    std::int64_t time = 0;     // seconds since 1970
};

// Every USER_PROCESS entry in file order; nullopt (error set to errno) when the file cannot
// be read, or is no regular file. A missing file is a machine that keeps no utmp: no entries,
// no error. A cut-off last record is ignored.
std::optional<std::vector<LoginRecord>> readUserProcesses(const std::filesystem::path& utmpFile, int* error = nullptr);
// The same, empty when the file cannot be read.
std::vector<LoginRecord> userProcesses(const std::filesystem::path& utmpFile);

// The logon time of the session, -1 when the session is unknown (< 1) or has no entry.
// When several entries name the session, the latest one counts.
std::int64_t sessionLogonTime(pid_t sessionId, const std::filesystem::path& utmpFile);
std::int64_t sessionLogonTime(pid_t sessionId);   // the system's utmp file

// The account's last logon from a lastlog file: seconds since 1970, 0 when the account never
// logged on (no record, a hole of the sparse file or a zero time); nullopt when the file
// cannot be read.
std::optional<std::int64_t> lastLogon(uid_t uid, const std::filesystem::path& lastlogFile);
std::optional<std::int64_t> lastLogon(uid_t uid);  // the system's lastlog file

// The DNS domain of the token's logon session: empty, since the accounts are local, for a
// session of the utmp file and for a process without one alike; nullopt (error set to errno)
// when the token names a session and the utmp file cannot be read.
std::optional<std::wstring> logonDnsDomain(const Token& token, const std::filesystem::path& utmpFile,
                                           int* error = nullptr);
std::optional<std::wstring> logonDnsDomain(const Token& token, int* error = nullptr);  // the system's utmp file

}  // namespace Sessions
}  // namespace VL::Platform
