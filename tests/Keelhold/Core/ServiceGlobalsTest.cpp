// The process-wide record: where the databases go, that its stores are the default stores,
// and that the road's components are bound to each other.
#include "Keelhold/Core/ServiceGlobals.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "Keelhold/MIME/CMimeEnvironment.h"
#include "Keelhold/MIME/MimeWriter.h"
#include "Keelhold/Transfer/ServerUrls.h"
#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Store/StoreReader.h"
#include "ProcessAgentRoot.h"

namespace Reg = VL::Platform::Registry;

// The program's one agent root, whose install folder the registry names before the record is first built.
class ServiceGlobalsTest : public ::testing::Test {
protected:
    void SetUp() override { VL::Test::ProcessAgentRoot::instance().reset(); }

    const std::filesystem::path install = VL::Test::ProcessAgentRoot::instance().install();
};

TEST_F(ServiceGlobalsTest, DatabasesLiveInTheInstallFolderAndAreTheDefaultStores)
{
    auto& globals = VL::Core::ServiceGlobals::instance();
    EXPECT_EQ(&globals, &VL::Core::ServiceGlobals::instance());
    EXPECT_TRUE(std::filesystem::is_directory(install / "vl_data"));

    // A second store of the same kind may not take the default slot.
    VL::Store::MainStore second(&globals.logger, &globals.storeLock, (install / "other.db").wstring());
    try {
        VL::Store::MainStore::setDefaultStore(&second);
        FAIL() << "a second default store was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Replacing the default store with another one is not allowed! Did you create a second global Store?");
    }

    // The default handles reach the record's own files.
    ASSERT_TRUE(globals.mainStore->initialize());
    ASSERT_TRUE(globals.monitorStore->initialize());
    {
        VL::Store::MainStoreReader reader;
        EXPECT_TRUE(reader.select<VL::DBAdapter::Entities::SettingsEntity>().empty());
    }
    EXPECT_TRUE(std::filesystem::exists(install / "vl_data" / "VlAgentMain.db"));
    EXPECT_TRUE(std::filesystem::exists(install / "vl_data" / "VlAgentMonitor.db"));
    globals.monitorStore->terminate();
    globals.mainStore->terminate();

    // The driver's services are bound to the service setup: a missing one is not opened.
    std::uint32_t type = 0;
    EXPECT_EQ(VL::Core::driverServices().queryStartType(L"VlDriver", type), -3);
    EXPECT_FALSE(globals.driverAdapter->isActive());
    EXPECT_FALSE(globals.processMonitor->isActive());
    EXPECT_NE(globals.systemInformation, nullptr);
}

TEST_F(ServiceGlobalsTest, OwnsTheActiveProxySelectorAndSetsTheMimeDefaults)
{
    auto& globals = VL::Core::ServiceGlobals::instance();
    ASSERT_NE(globals.proxySelector, nullptr);
    EXPECT_EQ(VL::Transfer::activeProxySelector(), globals.proxySelector.get());
    // Its search and the server addresses read the service's user contexts.
    EXPECT_EQ(VL::Transfer::userContextSource(), globals.userContexts.get());
    // Client information carries the machine facts.
    EXPECT_EQ(VL::MIME::systemInformationSource(), globals.systemInformation.get());
    // Built idle: the Scheduler starts its thread.
    EXPECT_FALSE(globals.proxySelector->searchPending());
    EXPECT_EQ(CMimeEnvironment::getDefaultCharset(), "UTF-8");
    EXPECT_FALSE(CMimeEnvironment::isAutoFolding());
}

TEST_F(ServiceGlobalsTest, OwnsAnIdleUiHandlerThatSharesTheManualUpdateEvent)
{
    auto& globals = VL::Core::ServiceGlobals::instance();
    ASSERT_NE(globals.uiHandler, nullptr);
    ASSERT_NE(globals.manualUpdate, nullptr);
    // Built clear and idle: the Core starts the handler's thread.
    EXPECT_FALSE(globals.manualUpdate->tryConsume());
    EXPECT_FALSE(globals.uiHandler->isRunning());
    EXPECT_FALSE(globals.uiHandler->messenger().isRunning());
    // The handler resets the very event the Scheduler waits on.
    globals.manualUpdate->set();
    globals.uiHandler->setManualUpdateDone();
    EXPECT_FALSE(globals.manualUpdate->tryConsume());
}
