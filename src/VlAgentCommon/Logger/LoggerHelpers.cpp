// Small pieces of the Logger: time prefix, thread id, escaping, program stem, files and folders.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "Platform/Clock/Clock.h"
#include "Platform/Format/Format.h"
#include "Platform/Thread/ThreadId.h"
#include "VlAgentCommon/Logger/LoggerState.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::LoggerDetail {

unsigned currentThreadId() {
    return VL::Platform::currentThreadId();
}

// Splits the clock's microseconds since the epoch into whole seconds, which go through the local
// time zone, and a fraction that is added back unchanged. Throws std::runtime_error when the local
// time can't be computed.
std::wstring timePrefix() {
    using namespace std::chrono;
    const system_clock::time_point now = VL::Platform::Clock::current().now();
    const std::int64_t micros = duration_cast<microseconds>(now.time_since_epoch()).count();
    std::int64_t seconds = micros / 1000000;
    std::int64_t fraction = micros % 1000000;
    // Division rounds toward zero, so a time before 1970 leaves a negative fraction: -1
    // microsecond gives 0 s and -1, corrected here to -1 s and 999999.
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!localtime_r(&t, &local)) throw std::runtime_error("The local time couldn't be computed.");
    const boost::posix_time::ptime stamp(
        boost::gregorian::date(static_cast<unsigned short>(local.tm_year + 1900),
                               static_cast<unsigned short>(local.tm_mon + 1),
                               static_cast<unsigned short>(local.tm_mday)),
        boost::posix_time::hours(local.tm_hour) + boost::posix_time::minutes(local.tm_min) +
            boost::posix_time::seconds(local.tm_sec) + boost::posix_time::microseconds(fraction));
    return L"[" + boost::posix_time::to_simple_wstring(stamp) + L"]";
}

namespace {

// Characters that break or reorder a line on a reader's screen or are not characters at all:
// line and paragraph separators, zero-width and direction marks, bidirectional embeddings and
// isolates, the byte-order mark, surrogates and values past Unicode.
bool invisibleOrBreaking(wchar_t c) {
    // Where wchar_t is signed, a negative value becomes a huge unsigned one, so the last test
    // catches it too.
    const auto u = static_cast<std::uint32_t>(c);
    return (u >= 0x200b && u <= 0x200f) || (u >= 0x2028 && u <= 0x202e) || (u >= 0x2060 && u <= 0x2069) ||
           u == 0xfeff || (u >= 0xd800 && u <= 0xdfff) || u > 0x10ffff;
}

}  // namespace

std::wstring escapeControls(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (const wchar_t c : text) {
        if (c == L'\n') {
            out += L"\\n";
        } else if (c == L'\r') {
            out += L"\\r";
        } else if ((c >= 0 && c < 0x20) || (c >= 0x7f && c < 0xa0)) {
            wchar_t hex[8];
            VL::Platform::formatWide(hex, 8, L"\\x%02X", static_cast<unsigned>(c));
            out += hex;
        } else if (invisibleOrBreaking(c)) {
            wchar_t hex[16];
            VL::Platform::formatWide(hex, 16, L"\\u{%X}", static_cast<unsigned>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::wstring programStem() {
    char buffer[4096];
    // readlink adds no terminator, so the string below is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return L"";
    std::string path(buffer, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // Only the last dot counts: "tool.v2.bin" gives "tool.v2", and a name without a dot stays
    // whole.
    if (dot != std::string::npos) name.erase(dot);
    return fromUtf8(name);
}

// Loops because write may accept only part of the bytes; done marks where the next call goes on.
// Empty input succeeds without a call.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Walks the path part by part, so "/a//b" checks "/a/" and then "/a/b/". An empty text comes down
// to checking the current folder.
bool createFolder(const std::string& folder) {
    std::string built;
    std::size_t pos = 0;
    if (!folder.empty() && folder[0] == '/') {
        built = "/";
        pos = 1;
    }
    while (pos < folder.size()) {
        std::size_t next = folder.find('/', pos);
        if (next == std::string::npos) next = folder.size();
        const std::string part = folder.substr(pos, next - pos);
        pos = next + 1;
        // Doubled and trailing slashes give empty parts, which add nothing.
        if (part.empty()) continue;
        built += part;
        built += '/';
        struct stat st {};
        if (::stat(built.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return false;
            }
            continue;
        }
        // EEXIST is accepted because another process may create the folder between stat and mkdir.
        // The check after the loop still makes sure that the result is a folder.
        if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    if (::stat(built.empty() ? "." : built.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

}  // namespace VL::LoggerDetail
