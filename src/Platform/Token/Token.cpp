/*
 * Describes whom a process or user acts as: a user id, a group id, further groups and a session
 * id. A token is built from /proc status text, from system calls for the current process, or from
 * the account data for a user. The group and administrator queries work on those stored ids, and
 * the static functions translate ids to SID strings and back. A session id of -1 means that none
 * is known.
 */
#include "Platform/Token/Token.h"

#include "Platform/Accounts/Accounts.h"
#include "Platform/File/UniqueFd.h"
#include "Platform/Process/ProcStat.h"

#include <fcntl.h>
#include <cerrno>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace VL::Platform {

namespace {

// The numbers of one status line after its key, in order: "Uid:\t0\t1000\t1000\t1000".
std::vector<unsigned long> numbersOf(std::string_view line)
{
    std::vector<unsigned long> numbers;
    std::size_t i = line.find(':');
    if (i == std::string_view::npos) return numbers;
    for (++i; i < line.size();) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // Blanks at the end of the line would otherwise reach from_chars as an empty number.
        if (i == line.size()) break;
        unsigned long value = 0;
        const auto [end, error] = std::from_chars(line.data() + i, line.data() + line.size(), value);
        // Text that isn't a number, or one too large, ends the reading; the numbers before it are
        // kept.
        if (error != std::errc()) break;
        numbers.push_back(value);
        i = static_cast<std::size_t>(end - line.data());
    }
    return numbers;
}

std::optional<unsigned long> numberAfter(const std::wstring& sid, const std::wstring& prefix)
{
    // A sid that is just the prefix is refused too, so at least one digit follows.
    if (sid.size() <= prefix.size() || sid.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    unsigned long value = 0;
    for (std::size_t i = prefix.size(); i < sid.size(); ++i) {
        const wchar_t c = sid[i];
        if (c < L'0' || c > L'9') return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - L'0');
        // Checked after each digit, so a long run of digits is refused before a 64-bit value can
        // overflow. The largest id accepted is 4294967294; the next one is -1 as a uid_t or gid_t,
        // which system calls use for "no id".
        if (value > 0xFFFFFFFEul) return std::nullopt;
    }
    return value;
}

// /proc/<pid>/status whole, in reads of one buffer (it is about 1.5 KiB).
bool readProcStatus(pid_t pid, std::string& text)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A signal interrupted the read before any data came; it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

Token::Token(uid_t uid, gid_t gid, std::vector<gid_t> groups, pid_t sessionId)
    : _uid(uid), _gid(gid), _groups(std::move(groups)), _sessionId(sessionId)
{
}

std::shared_ptr<Token> Token::ofProcess(pid_t pid)
{
    if (pid <= 0) return nullptr;
    // The session id isn't taken from the status text, so -1 holds its place until the stat data
    // is read below. If that read fails, the token is still returned, with -1.
    auto token = ofProcess(pid, -1);
    if (!token) return nullptr;
    const auto stat = ProcStat::read(pid);
    token->_sessionId = stat ? stat->sessionId : -1;
    return token;
}

std::shared_ptr<Token> Token::ofProcess(pid_t pid, pid_t sessionId)
{
    if (pid <= 0) return nullptr;
    std::string text;
    if (!readProcStatus(pid, text)) return nullptr;
    // The second number of the Uid:/Gid: lines is the effective id, what the process acts as.
    bool haveUid = false, haveGid = false;
    unsigned long uid = 0, gid = 0;
    std::vector<gid_t> groups;
    // Takes one line off the front per round; a last line without a newline empties rest and ends
    // the loop.
    for (std::string_view rest(text); !rest.empty();) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with("Uid:") || line.starts_with("Gid:")) {
            const auto ids = numbersOf(line);
            // A line with too few numbers leaves its flag unset, so the check after the loop
            // refuses the token.
            if (ids.size() < 2) continue;
            (line[0] == 'U' ? uid : gid) = ids[1];
            (line[0] == 'U' ? haveUid : haveGid) = true;
        } else if (line.starts_with("Groups:")) {
            for (unsigned long g : numbersOf(line)) groups.push_back(static_cast<gid_t>(g));
        }
    }
    // Without this check a missing Uid: line would leave uid at 0, and the token would pass for
    // root.
    if (!haveUid || !haveGid) return nullptr;
    return std::make_shared<Token>(static_cast<uid_t>(uid), static_cast<gid_t>(gid), std::move(groups), sessionId);
}

std::shared_ptr<Token> Token::ofCurrentProcess()
{
    // The status file is the first choice; if it can't be read, the same effective ids, groups and
    // session come from system calls.
    if (auto token = ofProcess(::getpid())) return token;
    // With a size of 0, getgroups returns the number of groups and writes nothing. A failure gives
    // -1, which the max below turns into an empty list.
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(n, 0)));
    if (n > 0 && ::getgroups(n, groups.data()) < 0) groups.clear();
    return std::make_shared<Token>(::geteuid(), ::getegid(), std::move(groups), ::getsid(0));
}

std::shared_ptr<Token> Token::ofUser(uid_t uid)
{
    auto groups = Accounts::groupsOfUser(uid);
    if (groups.empty()) return nullptr;
    // The first group in the list is taken as the primary one. It is copied out before the list is
    // moved away.
    const gid_t primary = groups.front();
    return std::make_shared<Token>(uid, primary, std::move(groups), -1);
}

std::vector<std::wstring> Token::groupSids() const
{
    // The primary group comes first. It may also be among the further groups, so the loop skips a
    // SID that is already there.
    std::vector<std::wstring> sids{sidOfGid(_gid)};
    for (gid_t g : _groups) {
        auto sid = sidOfGid(g);
        if (std::find(sids.begin(), sids.end(), sid) == sids.end()) sids.push_back(std::move(sid));
    }
    if (isAdministrator()) sids.emplace_back(AdministratorsSid);
    return sids;
}

bool Token::isAdministrator() const
{
    // The primary group need not be listed among the further groups, so it is added to a copy
    // before the check.
    std::vector<gid_t> all = _groups;
    all.push_back(_gid);
    return Accounts::isAdministrator(_uid, all);
}

bool Token::isLocalOrNetworkService() const
{
    // True for ids from 1 to just below uidMin(); 0 is left out because sidOfUid maps it to
    // LocalSystemSid.
    return _uid != 0 && _uid < Accounts::uidMin();
}

std::wstring Token::sidOfUid(uid_t uid)
{
    if (uid == 0) return LocalSystemSid;
    // The user id is the last part of the SID: 1000 becomes S-1-22-1-1000. Groups use S-1-22-2-
    // instead, so a user and a group with the same number stay apart.
    return L"S-1-22-1-" + std::to_wstring(uid);
}

std::wstring Token::sidOfGid(gid_t gid)
{
    return L"S-1-22-2-" + std::to_wstring(gid);
}

std::optional<uid_t> Token::uidOfSid(const std::wstring& sid)
{
    // The counterpart of the special case in sidOfUid; LocalSystemSid has no id to parse.
    if (sid == LocalSystemSid) return 0;
    auto n = numberAfter(sid, L"S-1-22-1-");
    if (!n) return std::nullopt;
    return static_cast<uid_t>(*n);
}

std::optional<gid_t> Token::gidOfSid(const std::wstring& sid)
{
    // Group 0 has no special SID, so S-1-22-2-0 is parsed like the others. A user's SID fails on
    // the prefix and gives nullopt.
    auto n = numberAfter(sid, L"S-1-22-2-");
    if (!n) return std::nullopt;
    return static_cast<gid_t>(*n);
}

}  // namespace VL::Platform
