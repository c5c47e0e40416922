#pragma once
// The identity a process runs with: the Linux stand-in for an access token.
// A token is the effective uid, gid, supplementary groups and session of a
// process as /proc/<pid>/status and /proc/<pid>/stat show them.
//
// SIDs as text: uid 0 is LocalSystem "S-1-5-18", every other uid
// "S-1-22-1-<uid>", groups "S-1-22-2-<gid>". Administrators ("S-1-5-32-544")
// are uid 0 and the members of the sudo or wheel group.
// Kept from Windows: the SID texts and the Administrators test.
// Not kept: privileges, integrity levels, restricted tokens.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VL::Platform {

class Token {
public:
    static constexpr const wchar_t* LocalSystemSid = L"S-1-5-18";
    static constexpr const wchar_t* AdministratorsSid = L"S-1-5-32-544";

    // nullptr when the process does not exist or its status cannot be read.
    static std::shared_ptr<Token> ofProcess(pid_t pid);
    // As ofProcess(pid), with the session id its caller has already read (ProcessHandle).
    static std::shared_ptr<Token> ofProcess(pid_t pid, pid_t sessionId);
    static std::shared_ptr<Token> ofCurrentProcess();
    // A token for an account, groups from the group database (no session).
    static std::shared_ptr<Token> ofUser(uid_t uid);

    Token(uid_t uid, gid_t gid, std::vector<gid_t> groups, pid_t sessionId);

    uid_t uid() const { return _uid; }              // effective uid
    gid_t gid() const { return _gid; }              // effective gid
    const std::vector<gid_t>& groups() const { return _groups; }  // supplementary
    pid_t sessionId() const { return _sessionId; }  // session id (stat field 6), -1 unknown

    std::wstring userSid() const { return sidOfUid(_uid); }
    std::wstring primaryGroupSid() const { return sidOfGid(_gid); }
    // Primary group first, then the supplementary groups, no duplicates;
    // "S-1-5-32-544" is added when the token is an administrator.
    std::vector<std::wstring> groupSids() const;

    bool isLocalSystem() const { return _uid == 0; }
    bool isAdministrator() const;
    // True for system accounts: uid below UID_MIN of /etc/login.defs, except 0.
    bool isLocalOrNetworkService() const;

    static std::wstring sidOfUid(uid_t uid);
    static std::wstring sidOfGid(gid_t gid);
    // Parses "S-1-5-18" (uid 0) and "S-1-22-1-<uid>".
    static std::optional<uid_t> uidOfSid(const std::wstring& sid);
    static std::optional<gid_t> gidOfSid(const std::wstring& sid);

private:
    uid_t _uid;
    gid_t _gid;
    std::vector<gid_t> _groups;
    pid_t _sessionId;
};

}  // namespace VL::Platform
