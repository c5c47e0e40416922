/*
 * Sorts a process into service, interactive or other from its /proc files and the utmp file. The
 * cgroup text is judged first and can settle the answer alone; otherwise a login session has to be
 * shown, by a session scope or by a utmp entry of the owner, before the environment is searched
 * for a display. A fact that cannot be read leads to Other, so a failure never makes a process
 * count as interactive. The text checks keep no state and need no live process.
 */
#include "Platform/Sessions/ProcessSession.h"

#include "Platform/Accounts/Accounts.h"
#include "Platform/File/OpenFile.h"
#include "Platform/Locations/Locations.h"
#include "Platform/Sessions/SessionFacts.h"
#include "Platform/Sessions/Sessions.h"
#include "Platform/Token/Token.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace VL::Platform::Sessions {

namespace {

// Well above what a cgroup listing needs; an environment may be cut, the display variables
// usually come early and a cut one only means "no display".
constexpr std::size_t MaxCgroupBytes = 64 * 1024;
constexpr std::size_t MaxEnvironBytes = 1024 * 1024;

// /proc files report no size, so read until the end or the cap.
std::optional<std::string> readProcFile(const std::filesystem::path& path, std::size_t maxBytes)
{
    const UniqueFd fd = openFile(path, O_RDONLY | O_CLOEXEC);
    if (!fd) return std::nullopt;
    std::string bytes;
    char buffer[8192];
    while (bytes.size() < maxBytes) {
        // Asking for no more than what is left keeps the result within maxBytes. Text cut at the
        // cap is returned like whole text, while a read error discards what was collected.
        const std::size_t want = std::min(sizeof buffer, maxBytes - bytes.size());
        const ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

bool isSessionScope(std::string_view segment)
{
    constexpr std::string_view prefix = "session-", suffix = ".scope";
    // The strict comparison demands an id between the two parts: "session-.scope" has 14
    // characters and fails, "session-2.scope" has 15 and passes. It also keeps the suffix position
    // below from wrapping around on short segments.
    return segment.size() > prefix.size() + suffix.size() && segment.substr(0, prefix.size()) == prefix &&
           segment.substr(segment.size() - suffix.size()) == suffix;
}

bool inSessionScope(std::string_view path)
{
    const std::size_t slice = path.find("/user.slice/");
    if (slice == std::string_view::npos) return false;
    // Only the leading slash is skipped, so the walk goes over whole segments: for
    // "/user.slice/user-1000.slice/session-2.scope" it tests "user.slice", "user-1000.slice" and
    // then the scope, which matches.
    std::string_view rest = path.substr(slice + 1);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        if (isSessionScope(rest.substr(0, slash))) return true;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return false;
}

// Whether the owner of the process has a USER_PROCESS entry in the utmp file.
bool ownerLoggedIn(pid_t pid, const std::filesystem::path& utmpFile)
{
    // The link is the account name, not the session: one login of the owner anywhere is enough. An
    // unreadable utmp file gives no records and so false.
    const auto token = Token::ofProcess(pid);
    if (!token) return false;
    const auto name = Accounts::userName(token->uid());
    if (!name || name->empty()) return false;
    for (const LoginRecord& record : userProcesses(utmpFile)) {
        if (record.user == *name) return true;
    }
    return false;
}

}  // namespace

CgroupPlace cgroupPlace(std::string_view cgroupText)
{
    bool session = false;
    while (!cgroupText.empty()) {
        const std::size_t end = cgroupText.find('\n');
        std::string_view line = cgroupText.substr(0, end);
        cgroupText.remove_prefix(end == std::string_view::npos ? cgroupText.size() : end + 1);
        // The path is everything after the second colon (it may hold colons itself).
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        // A line without two colons holds no path. In "0::/system.slice/cron.service" the colons
        // are at 1 and 2, so the path starts at 3.
        if (second == std::string_view::npos) continue;
        const std::string_view path = line.substr(second + 1);
        if (path.find("/system.slice/") != std::string_view::npos) return CgroupPlace::Service;
        // Only remembered, not returned, because a later line may still name a service path, which
        // has to win.
        if (inSessionScope(path)) session = true;
    }
    return session ? CgroupPlace::SessionScope : CgroupPlace::Elsewhere;
}

bool namesDisplay(std::string_view environText)
{
    while (!environText.empty()) {
        const std::size_t end = environText.find('\0');
        const std::string_view entry = environText.substr(0, end);
        environText.remove_prefix(end == std::string_view::npos ? environText.size() : end + 1);
        for (const std::string_view name : {std::string_view("DISPLAY="), std::string_view("WAYLAND_DISPLAY=")}) {
            // The size test refuses a bare "DISPLAY=" and accepts "DISPLAY=:0". Comparing from the
            // start of the entry keeps a variable such as "OLD_DISPLAY" from matching.
            if (entry.size() > name.size() && entry.substr(0, name.size()) == name) return true;
        }
    }
    return false;
}

ProcessSession classifyProcess(pid_t pid, const std::filesystem::path& utmpFile)
{
    if (pid <= 0) return ProcessSession::Other;
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    const auto cgroups = readProcFile(proc / "cgroup", MaxCgroupBytes);
    if (!cgroups) return ProcessSession::Other;
    const CgroupPlace place = cgroupPlace(*cgroups);
    // Decided before the display test, so a service that has DISPLAY set still counts as a
    // service.
    if (place == CgroupPlace::Service) return ProcessSession::Service;
    // Programs outside a session scope, such as those started by the user manager, get a second
    // chance through utmp. The lookup is skipped when the scope already proves the session.
    if (place != CgroupPlace::SessionScope && !ownerLoggedIn(pid, utmpFile)) return ProcessSession::Other;
    const auto environ = readProcFile(proc / "environ", MaxEnvironBytes);
    return environ && namesDisplay(*environ) ? ProcessSession::Interactive : ProcessSession::Other;
}

ProcessSession classifyProcess(pid_t pid) { return classifyProcess(pid, Locations::utmpFile()); }

}  // namespace VL::Platform::Sessions
