#pragma once
// The machine's network adapters with their hardware and unicast addresses.
// The system source reads getifaddrs; tests give their own source.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace VL::Platform {

struct NetworkAddress {
    int family = 0;        // AF_INET or AF_INET6
    std::string text;      // standard text form, no scope ("10.0.0.1", "fe80::1")
};

struct NetworkAdapter {
    std::string name;
    bool loopback = false;
    std::vector<std::uint8_t> hardwareAddress;  // empty when the adapter has none
    std::vector<NetworkAddress> addresses;
};

class NetworkAdapterSource {
public:
    virtual ~NetworkAdapterSource() = default;
    // In the system's order (first appearance in getifaddrs).
    virtual std::vector<NetworkAdapter> adapters() const = 0;

    static std::shared_ptr<const NetworkAdapterSource> system();
};

class FixedNetworkAdapters : public NetworkAdapterSource {
public:
    explicit FixedNetworkAdapters(std::vector<NetworkAdapter> adapters) : _adapters(std::move(adapters)) {}
    std::vector<NetworkAdapter> adapters() const override { return _adapters; }

private:
    std::vector<NetworkAdapter> _adapters;
};

}  // namespace VL::Platform
