#pragma once
// A private agent root with the three stores opened on real encrypted files in it, for
// benchmarks and whole-component tests. The stores close before the folder goes.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/StoreLock.h"
#include "VlAgentCommon/Store/Stores.h"
#include "support/TempDir.h"

namespace VL::Test {

class PrivateStores {
public:
    // Throws std::runtime_error naming the store that did not open.
    PrivateStores()
        : main(open<VL::Store::MainStore>("main.db")),
          scan(open<VL::Store::ScanStore>("scan.db")),
          monitor(open<VL::Store::MonitorStore>("monitor.db"))
    {
    }
    PrivateStores(const PrivateStores&) = delete;
    PrivateStores& operator=(const PrivateStores&) = delete;

    const std::filesystem::path& path() const { return root.path(); }

    PrivateRoot root;
    VL::Store::StoreLock lock;
    std::unique_ptr<VL::Store::MainStore> main;
    std::unique_ptr<VL::Store::ScanStore> scan;
    std::unique_ptr<VL::Store::MonitorStore> monitor;

private:
    template <class Store>
    std::unique_ptr<Store> open(const std::string& file)
    {
        auto store = std::make_unique<Store>(&::Logger::instance(), &lock,
                                             VL::Platform::Text::fromUtf8((root.path() / file).string()));
        if (!store->initialize()) throw std::runtime_error("The store " + file + " did not open.");
        return store;
    }
};

}  // namespace VL::Test
