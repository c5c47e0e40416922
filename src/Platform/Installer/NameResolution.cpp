/*
 * Asks the system resolver whether a name has an address for TCP and keeps only the yes or no.
 */
#include "Platform/Installer/NameResolution.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace VL::Platform::Installer {

bool resolvesForTcp(const std::string& utf8Name) {
    // c_str() is read up to the first zero, so "a\0b" would otherwise be looked up as "a".
    if (utf8Name.empty() || utf8Name.find('\0') != std::string::npos) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_IDN;
    addrinfo* found = nullptr;
    if (::getaddrinfo(utf8Name.c_str(), nullptr, &hints, &found) != 0) return false;
    ::freeaddrinfo(found);
    return true;
}

}  // namespace VL::Platform::Installer
