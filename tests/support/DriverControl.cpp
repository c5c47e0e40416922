/*
 * Sends one JSON command as a line over a Unix stream socket and parses the line that comes back,
 * with a new connection for each call.
 */
#include "support/DriverControl.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/LineReader.h"

namespace VL::Test {

nlohmann::json driverCommand(const std::filesystem::path& control, const nlohmann::json& command) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the copy stops one byte short, so the path stays terminated.
    std::strncpy(address.sun_path, control.c_str(), sizeof address.sun_path - 1);
    nlohmann::json reply;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string line = command.dump() + "\n";
        if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            std::string buffer;
            // Exceptions are off: text that is not JSON gives a discarded value.
            reply = nlohmann::json::parse(readLine(fd, buffer, 10000), nullptr, false);
        }
    }
    if (fd >= 0) ::close(fd);
    return reply;
}

}  // namespace VL::Test
