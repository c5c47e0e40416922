#pragma once
// What the installer's address checks ask of the network: whether a host name (UTF-8,
// international names through IDNA) or an address literal resolves to any address for TCP
// streams, of either family. No socket library needs starting on Linux.
#include <string>

namespace VL::Platform::Installer {

// False for an empty name, a name holding a zero character, or one the resolver does not know.
bool resolvesForTcp(const std::string& utf8Name);

}  // namespace VL::Platform::Installer
