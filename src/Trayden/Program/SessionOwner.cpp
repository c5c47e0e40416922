/*
 * Finds who is logged in on a display by asking two sources in turn. The utmp entries come first,
 * matched by their line or, failing that, by the DISPLAY of their login process; the logind
 * records are read only when no entry matched. The first match wins, and its user name is returned
 * in qualified form.
 */
#include "Trayden/Program/SessionOwner.h"

#include <fstream>
#include <map>
#include <system_error>

#include "Platform/Accounts/Accounts.h"
#include "Platform/Process/SessionEnvironment.h"
#include "Platform/Sessions/Sessions.h"
#include "Platform/Text/Utf.h"

namespace VL::Tray {

namespace {

using Accounts = VL::Platform::Accounts;

// ":0" and ":0.0" are one display.
std::string displayOnly(const std::string& display)
{
    // The dot is looked for after the last colon, so dots in a host name survive: "a.b:0.1"
    // becomes "a.b:0". Text without a colon, such as "tty2", is returned whole.
    const auto colon = display.rfind(':');
    if (colon == std::string::npos) return display;
    const auto dot = display.find('.', colon);
    return dot == std::string::npos ? display : display.substr(0, dot);
}

// A name without a known uid still gets an answer, put together from the domain name and the name
// as given.
std::wstring qualified(const std::wstring& user)
{
    const auto uid = Accounts::uidOfName(user);
    if (uid) return Accounts::qualifiedName(*uid);
    return Accounts::domainName() + L"\\" + user;
}

// NAME=value lines of a logind session record (at most 64 KiB read).
std::map<std::string, std::string> recordOf(const std::filesystem::path& file)
{
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    std::string line;
    std::size_t read = 0;
    while (read < 65536 && std::getline(in, line)) {
        read += line.size() + 1;
        const auto eq = line.find('=');
        // Split at the first "=", so a value may hold more of them. A line without a name is
        // skipped, and emplace keeps the first value of a repeated name.
        if (eq != std::string::npos && eq > 0) values.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return values;
}

}  // namespace

std::optional<std::wstring> displaySessionUser(const std::string& display, const std::filesystem::path& utmpFile,
                                               const std::filesystem::path& logindSessions)
{
    const std::string wanted = displayOnly(display);
    if (wanted.empty()) return std::nullopt;
    for (const auto& record : VL::Platform::Sessions::userProcesses(utmpFile)) {
        if (record.user.empty()) continue;
        bool onDisplay = displayOnly(VL::Platform::Text::toUtf8(record.line)) == wanted;
        // The process environment is read only when the line itself does not name the display.
        if (!onDisplay) {
            const auto environment = VL::Platform::readProcessEnvironment(record.pid);
            const auto it = environment.find("DISPLAY");
            onDisplay = it != environment.end() && displayOnly(it->second) == wanted;
        }
        if (onDisplay) return qualified(record.user);
    }
    // With the error code, a missing or unreadable folder ends the loop instead of throwing, and
    // the result is nullopt.
    std::error_code error;
    for (std::filesystem::directory_iterator it(logindSessions, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        const auto values = recordOf(it->path());
        const auto shown = values.find("DISPLAY");
        const auto user = values.find("USER");
        const auto active = values.find("ACTIVE");
        if (shown == values.end() || user == values.end() || displayOnly(shown->second) != wanted) continue;
        // Only an explicit "0" rules a session out; a record without ACTIVE is still accepted.
        if (active != values.end() && active->second == "0") continue;
        return qualified(VL::Platform::Text::fromUtf8(user->second));
    }
    return std::nullopt;
}

}  // namespace VL::Tray
