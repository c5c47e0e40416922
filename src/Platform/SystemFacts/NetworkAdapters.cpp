/*
 * Turns the flat list of getifaddrs, where one adapter can have several entries, into one record
 * per adapter name. Each named entry finds its record in the result by name, or starts a new one,
 * and then adds a loopback flag, a hardware address or a text address to it. The source holds no
 * state, so a call of adapters() reads the system afresh, and system() can hand the same instance
 * to its callers.
 */
#include "Platform/SystemFacts/NetworkAdapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace VL::Platform {

namespace {

class SystemNetworkAdapters : public NetworkAdapterSource {
public:
    std::vector<NetworkAdapter> adapters() const override
    {
        std::vector<NetworkAdapter> result;
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return result;
        for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_name) continue;
            // An adapter with a link-layer, an IPv4 and an IPv6 entry comes up three times; the
            // search by name merges the three into one record.
            auto it = std::find_if(result.begin(), result.end(),
                                   [&](const NetworkAdapter& a) { return a.name == entry->ifa_name; });
            if (it == result.end()) {
                NetworkAdapter adapter;
                adapter.name = entry->ifa_name;
                result.push_back(std::move(adapter));
                // push_back may have moved the elements, so the iterator is taken anew.
                it = result.end() - 1;
            }
            if (entry->ifa_flags & IFF_LOOPBACK) it->loopback = true;
            const sockaddr* address = entry->ifa_addr;
            // By now the adapter is recorded and its loopback flag set, so an adapter without an
            // address still appears in the result.
            if (!address) continue;
            if (address->sa_family == AF_PACKET) {
                const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
                // The reported length is cut to the array's size, so the copy stays inside
                // sll_addr; a length of 0 leaves the hardware address empty.
                const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
                it->hardwareAddress.assign(link->sll_addr, link->sll_addr + length);
            } else if (address->sa_family == AF_INET || address->sa_family == AF_INET6) {
                char text[INET6_ADDRSTRLEN] = {};
                const void* raw = address->sa_family == AF_INET
                                      ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                                      : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
                if (::inet_ntop(address->sa_family, raw, text, sizeof text))
                    it->addresses.push_back({address->sa_family, text});
            }
        }
        ::freeifaddrs(list);
        return result;
    }
};

}  // namespace

std::shared_ptr<const NetworkAdapterSource> NetworkAdapterSource::system()
{
    static const auto source = std::make_shared<SystemNetworkAdapters>();
    return source;
}

}  // namespace VL::Platform
