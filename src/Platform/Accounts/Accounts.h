#pragma once
// Accounts from the passwd and group databases, in the form the agent
// shows them: the domain is the host name in capitals, root is
// "NT AUTHORITY\SYSTEM", every other account "HOST\user".

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace VL::Platform {

class Accounts {
public:
    static std::optional<std::wstring> userName(uid_t uid);
    static std::optional<std::wstring> groupName(gid_t gid);
    static std::optional<uid_t> uidOfName(const std::wstring& name);
    static std::optional<gid_t> gidOfName(const std::wstring& name);
    // Primary group and supplementary groups from the group database.
    static std::vector<gid_t> groupsOfUser(uid_t uid);
    static std::optional<std::wstring> homeOfUser(uid_t uid);

    // uid 0, or a member of the sudo or wheel group (by gid or by name).
    static bool isAdministrator(uid_t uid, const std::vector<gid_t>& groups);

    // UID_MIN of /etc/login.defs, 1000 when absent or unreadable.
    static uid_t uidMin();
    static uid_t parseUidMin(const std::string& loginDefs);

    // The host name up to its first dot, in capitals.
    static std::wstring domainName();
    // "NT AUTHORITY" for uid 0, else domainName().
    static std::wstring domainOfUid(uid_t uid);
    // "NT AUTHORITY\SYSTEM" for uid 0, "HOST\user" for others; an account
    // without a name gives "HOST\<uid>".
    static std::wstring qualifiedName(uid_t uid);
    // "SYSTEM" for uid 0, else the account name (the uid as text without one).
    static std::wstring accountName(uid_t uid);
};

}  // namespace VL::Platform
