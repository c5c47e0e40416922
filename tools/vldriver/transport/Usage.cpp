/*
 * Supplies the command line's help text and two strict parsers for its numbers. Both parsers take
 * plain decimal digits and nothing else, report bad text by returning false, and write the result
 * only on success, so a caller's default survives a refused value. They differ in their range: a
 * byte count has a lower limit of 4096, a time in milliseconds must be positive and fit an int.
 */
#include "Usage.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace VlDriver {

// The pointer leads to a string literal, which lives as long as the program and must not be freed.
// The literal is raw: quotes, backslashes and line breaks are printed as they stand, so the
// columns here are the columns the user sees. A closing bracket directly followed by a double
// quote would end it early, so the text must not contain that pair. Limits and defaults quoted in
// it are plain words; a change to a parser below has to be repeated here by hand.
const char* usageText() {
    return R"(usage: vldriver [--socket PATH] [--control PATH] [--stdin] [--watch FOLDER]...
                [--deadline-ms N] [--log FILE] [--log-max-bytes N] [--allow-all] [--no-hold]
                [--namespaces-per-user N]

The stand-in for the kernel driver VlDriver: serves the driver device on a Unix socket (root
peers only), holds real program starts and module loads with fanotify and takes scripted
events for tests. Without --watch it holds every start of the machine: every file system a
program can run from is marked, new mounts included; starts the marks cannot see (a memfd, a
mount of another mount namespace) are judged after they began and ended when denied. An open
of a loadable ELF file (a shared object, or a program the loader maps) is a module of the
opening process and is held like a start; a denied one fails with EPERM. A start that reaches
its deadline without a verdict is allowed. While no session is open, and once the service gave
no verdict at all for a whole deadline while starts waited (until its next verdict), starts
are allowed at once. Program starts from a user's FUSE mount (its daemon not root's), or from
an overlay or bind over one in the user's own namespace, are held in a group of that user's own
and never read by the driver; module opens there are not held.
Warnings and errors go to standard error, to syslog (LOG_DAEMON, "vldriver", the socket
$VL_SYSLOG_SOCKET or /dev/log, never waited for) and to --log.
Prints one JSON line {"ready":true,...} once it serves. Ends on SIGTERM or SIGINT, on
{"op":"quit"}, or at the end of standard input with --stdin.

Options:
  --socket PATH     the device socket (default $VL_RUNTIME_DIR/VlDriver.sock); a socket that
                    another running vldriver serves is refused, a stale one replaced
  --control PATH    a Unix socket that takes scripted commands, one JSON object a line
  --stdin           scripted commands on standard input, replies on standard output
  --watch FOLDER    hold only the starts and modules below FOLDER (its whole subtree, through
                    a bind mount of the folder onto itself that ends with the driver),
                    repeatable; files that processes with open-file reporting (and the
                    processes they start) write or rename there are reported as file-open
                    and rename entries (without --watch: wherever they land)
  --deadline-ms N   allow a held start after N ms without verdict (default: the session's
                    own deadline, 10000 ms; at most 60000)
  --log FILE        append every WARN and ERROR line to FILE as well (absolute; made root's and
                    0600; never written through a link)
  --log-max-bytes N past N bytes (default 10485760, at least 4096) FILE becomes FILE.1 (an
                    older FILE.1 is replaced) and a new FILE starts
  --allow-all       answer every held start and module with allow at once, without a
                    session (the floor of a held start, for benchmarks)
  --no-hold         hold no real start and report no file: scripted events only (tests)
  --namespaces-per-user N
                    follow at most N mount namespaces of one user at once (default 256; root's
                    have a cap of 4096 of their own); starts in a user's further
                    namespaces are judged without their mounts (refused for a user who
                    refuses content without a hash), from their mounts after they began
  --help            this text

Scripted commands (one JSON object a line; each gets one JSON reply line with "ok"; a field
of the wrong type is an error reply; fields left out take defaults):
  {"op":"execute","pid":N,"echo":N,"image":"/linux/path","path":"NT path",
   "deviceNameLength":N,"isRemote":0|1,"module":0|1,"type":N,"count":N}
                    queue execution entries; the image must be a regular file
  {"op":"create"|"exit","pid":N,"parent":N}
                    a process creation or exit entry
  {"op":"fileOpen"|"renameSource"|"renameTarget","pid":N,"handle":N,"path":"...",
   "report":0|1,"force":true}
                    a file entry, queued when open-file reporting covers the pid (or force)
  {"op":"eventsLost","flag":N}   {"op":"bufferTooSmall","size":N}   {"op":"noop"}
  {"op":"entry","type":N, ...entry fields}
                    any non-execution request type, as given
  {"op":"raw","hex":"...","images":["/path",...]}
                    the next fetch answers exactly these bytes, with these images
  {"op":"verdicts"}                 the verdicts received and the starts expired
  {"op":"state"}                    the session, settings, reporting and hold state
  {"op":"wait","verdicts":N,"timeoutMs":N}
                    reply once N verdicts came or at the time-out ("ok" tells which)
  {"op":"quit"}                     end the driver
)";
}

// Reads a whole string as a size in bytes. "4096" is accepted, "4095" is below the minimum, and
// "10k" fails because text is left over after the digits.
bool parseByteCount(const std::string& text, std::uint64_t& value) {
    // strtoull itself would skip leading blanks and accept a sign, and it turns "-1" into the
    // largest unsigned value instead of an error. Asking for a digit first shuts out all of these,
    // and empty text as well.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    char* end = nullptr;
    // The fixed base 10 means a leading zero is not octal: "010000" is ten thousand. "0x2000"
    // stops at the x and is refused by the check on end.
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || parsed < 4096) return false;
    value = parsed;
    return true;
}

// The same steps as parseByteCount, but signed and for an int. "250" gives 250; "0" is refused, so
// a caller never gets a time-out of no length. The upper limit is just that of int: a tighter one
// is for the caller to apply.
bool parseMilliseconds(const std::string& text, int& value) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // errno alone is not enough where long has 64 bits: "3000000000" then parses without an error
    // and is caught by the comparison with INT_MAX. Where long is as narrow as int, errno reports
    // it instead.
    if (errno != 0 || end == nullptr || *end != '\0' || parsed <= 0 || parsed > INT_MAX) return false;
    // The range check above makes this cast lossless.
    value = static_cast<int>(parsed);
    return true;
}

}  // namespace VlDriver
