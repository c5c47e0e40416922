/*
 * Holds the process-wide proxy selector pointer atomically; it is null until set and not deleted
 * here.
 */
#include "Keelhold/Transfer/ProxySelector.h"

namespace VL::Transfer {

namespace {
std::atomic<ProxySelector*> g_selector{nullptr};
}

void setActiveProxySelector(ProxySelector* selector) { g_selector.store(selector); }

ProxySelector* activeProxySelector() { return g_selector.load(); }

}  // namespace VL::Transfer
