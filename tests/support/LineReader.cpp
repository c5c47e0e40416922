/*
 * Takes a line from the caller's buffer when a full one is already there, and otherwise polls the
 * descriptor and appends what arrives.
 */
#include "support/LineReader.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace VL::Test {

std::string readLine(int fd, std::string& buffer, int timeoutMs)
{
    // Fixed once for the whole call, so output that trickles in without a newline cannot extend
    // the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto newline = buffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // An unfinished last line stays in `buffer`.
        if (n <= 0) return {};
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace VL::Test
