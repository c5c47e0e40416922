/*
 * Looks up users and groups in the system databases and builds the Windows-style names from them.
 * The lookups by id or name all go through withEntry, which owns the buffer and passes a found
 * entry to a callback; the callers copy what they need there and return an empty optional when it
 * never ran. The naming functions build on these lookups and on the host name, and treat uid 0
 * apart.
 */
#include "Platform/Accounts/Accounts.h"

#include "Platform/SystemFacts/SystemFacts.h"
#include "Platform/Text/Utf.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <sstream>
#include <vector>

namespace VL::Platform {

namespace {

std::wstring wideOf(const char* text) { return Text::fromUtf8(text ? text : ""); }
std::string narrowOf(const std::wstring& text) { return Text::toUtf8(text); }

// Runs one reentrant passwd/group lookup, growing the buffer on ERANGE,
// and hands the entry to fn when one was found.
template <class Entry, class Lookup, class Fn>
bool withEntry(Lookup lookup, Fn fn)
{
    // The entry's strings point into this buffer, which ends with the call, so fn must copy what
    // it wants to keep.
    std::vector<char> buffer(16384);
    Entry entry{};
    Entry* result = nullptr;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int rc = lookup(&entry, buffer.data(), buffer.size(), &result);
        // The attempts use 16384, 65536, 262144 and 1048576 bytes; an entry that does not fit the
        // last counts as not found.
        if (rc == ERANGE) { buffer.resize(buffer.size() * 4); continue; }
        // A missing entry is no error to these functions: they return 0 and leave result null, so
        // both must be checked.
        if (rc != 0 || result == nullptr) return false;
        fn(entry);
        return true;
    }
    return false;
}

template <class Fn>
bool withPasswd(uid_t uid, Fn fn)
{
    return withEntry<passwd>([uid](passwd* e, char* b, std::size_t n, passwd** r) {
        return ::getpwuid_r(uid, e, b, n, r);
    }, fn);
}

template <class Fn>
bool withPasswdNamed(const char* name, Fn fn)
{
    return withEntry<passwd>([name](passwd* e, char* b, std::size_t n, passwd** r) {
        return ::getpwnam_r(name, e, b, n, r);
    }, fn);
}

template <class Fn>
bool withGroup(gid_t gid, Fn fn)
{
    return withEntry<group>([gid](group* e, char* b, std::size_t n, group** r) {
        return ::getgrgid_r(gid, e, b, n, r);
    }, fn);
}

template <class Fn>
bool withGroupNamed(const char* name, Fn fn)
{
    return withEntry<group>([name](group* e, char* b, std::size_t n, group** r) {
        return ::getgrnam_r(name, e, b, n, r);
    }, fn);
}

}  // namespace

std::optional<std::wstring> Accounts::userName(uid_t uid)
{
    std::optional<std::wstring> name;
    withPasswd(uid, [&](const passwd& pw) { name = wideOf(pw.pw_name); });
    return name;
}

std::optional<std::wstring> Accounts::homeOfUser(uid_t uid)
{
    std::optional<std::wstring> home;
    withPasswd(uid, [&](const passwd& pw) { home = wideOf(pw.pw_dir); });
    return home;
}

std::optional<std::wstring> Accounts::groupName(gid_t gid)
{
    std::optional<std::wstring> name;
    withGroup(gid, [&](const group& gr) { name = wideOf(gr.gr_name); });
    return name;
}

std::optional<uid_t> Accounts::uidOfName(const std::wstring& name)
{
    std::optional<uid_t> uid;
    withPasswdNamed(narrowOf(name).c_str(), [&](const passwd& pw) { uid = pw.pw_uid; });
    return uid;
}

std::optional<gid_t> Accounts::gidOfName(const std::wstring& name)
{
    std::optional<gid_t> gid;
    withGroupNamed(narrowOf(name).c_str(), [&](const group& gr) { gid = gr.gr_gid; });
    return gid;
}

// An unknown uid gives an empty list, a known one at least its primary group.
std::vector<gid_t> Accounts::groupsOfUser(uid_t uid)
{
    std::string name;
    gid_t primary = 0;
    if (!withPasswd(uid, [&](const passwd& pw) { name = pw.pw_name; primary = pw.pw_gid; }))
        return {};
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    for (int attempt = 0; attempt < 4; ++attempt) {
        // getgrouplist reads n as the room available and overwrites it with the number of groups,
        // so each attempt starts from a fresh copy of count.
        int n = count;
        if (::getgrouplist(name.c_str(), primary, groups.data(), &n) >= 0) {
            groups.resize(static_cast<std::size_t>(n));
            return groups;
        }
        // When n holds the number needed, the next attempt fits: for 200 groups, max(200, 128)
        // gives 200. Doubling makes the buffer grow even if n did not.
        count = std::max(n, count * 2);
        groups.resize(static_cast<std::size_t>(count));
    }
    return {primary};
}

// The caller's group list is compared by gid, and the member list of the group by user name, so
// either one is enough. A uid without a passwd entry can match by gid only, and a group that does
// not exist is passed over.
bool Accounts::isAdministrator(uid_t uid, const std::vector<gid_t>& groups)
{
    if (uid == 0) return true;
    std::string user;
    withPasswd(uid, [&](const passwd& pw) { user = pw.pw_name; });
    for (const char* adminGroup : {"sudo", "wheel"}) {
        bool member = false;
        withGroupNamed(adminGroup, [&](const group& gr) {
            if (std::find(groups.begin(), groups.end(), gr.gr_gid) != groups.end()) member = true;
            for (char** m = gr.gr_mem; m && *m && !member; ++m)
                if (!user.empty() && user == *m) member = true;
        });
        if (member) return true;
    }
    return false;
}

// The first usable UID_MIN line wins; a line with a bad value is skipped and the search goes on. A
// commented line such as "#UID_MIN 500" does not match, because its first word differs.
uid_t Accounts::parseUidMin(const std::string& loginDefs)
{
    std::istringstream in(loginDefs);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        if (!(words >> key) || key != "UID_MIN" || !(words >> value)) continue;
        char* end = nullptr;
        // Base 0 takes the prefix into account: 1000, 0x3E8 and 01750 all give 1000. The end check
        // below refuses trailing characters, as in "1000x".
        const unsigned long number = std::strtoul(value.c_str(), &end, 0);
        if (end && *end == '\0' && !value.empty() && number > 0 && number < 0x7FFFFFFFul)
            return static_cast<uid_t>(number);
    }
    return 1000;
}

uid_t Accounts::uidMin()
{
    std::ifstream in("/etc/login.defs");
    if (!in) return 1000;
    std::ostringstream text;
    text << in.rdbuf();
    return parseUidMin(text.str());
}

std::wstring Accounts::domainName()
{
    std::wstring name = SystemFacts::hostName();
    // Keeps the domain part of a qualified name from being empty.
    if (name.empty()) return L"LOCALHOST";
    for (auto& c : name) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return name;
}

std::wstring Accounts::domainOfUid(uid_t uid)
{
    return uid == 0 ? std::wstring(L"NT AUTHORITY") : domainName();
}

// Root is answered without a lookup, so its name does not depend on the passwd database.
std::wstring Accounts::accountName(uid_t uid)
{
    if (uid == 0) return L"SYSTEM";
    return userName(uid).value_or(std::to_wstring(uid));
}

// On a host named box, uid 1000 with the name build gives BOX\build, and uid 4321 without an entry
// gives BOX\4321.
std::wstring Accounts::qualifiedName(uid_t uid)
{
    return domainOfUid(uid) + L"\\" + accountName(uid);
}

}  // namespace VL::Platform
