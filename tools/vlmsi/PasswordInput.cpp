#include "PasswordInput.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace VL::Vlmsi {

namespace {

// Turns terminal echo off for its life; does nothing when standard input is no terminal.
class NoEcho {
public:
    NoEcho() {
        if (::tcgetattr(STDIN_FILENO, &_saved) != 0) return;
        termios quiet = _saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        _active = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~NoEcho() {
        if (_active) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &_saved);
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;

private:
    termios _saved{};
    bool _active = false;
};

// Longer input is not a password anyone types; reading stops there.
constexpr std::size_t kMaxLine = 4096;

}  // namespace

std::optional<std::string> readPasswordLine() {
    NoEcho quiet;
    std::string line;
    bool any = false;
    // Byte by byte, unbuffered: nothing of the password is left in a stdio buffer.
    while (line.size() < kMaxLine) {
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        any = true;
        if (c == '\n') break;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!any) return std::nullopt;
    return line;
}

}  // namespace VL::Vlmsi
