#include "Keelhold/Updater/Updater.h"

#include "Keelhold/Transfer/ServerUrls.h"
#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Store/StoreFixture.h"

namespace {

using namespace VL::Test;
using VL::Updater::Updater;
using VL::Updater::VirtualPolicy;

const std::wstring kHash = L"0123456789ABCDEF0123456789ABCDEF01234567";

class RecordingExchange : public VL::Updater::VirtualInventoryExchange {
public:
    bool exchange(const E::SettingsEntity& row, const std::wstring& url, const std::wstring& hash,
                  VirtualPolicy& out) override
    {
        users.push_back(row.UserUUID);
        urls.push_back(url);
        hashes.push_back(hash);
        out.rules.push_back(std::make_shared<E::PolicyRulesEntity>());
        out.lists.push_back(std::make_shared<E::ListsEntity>());
        out.hashLists.push_back(std::make_shared<E::HashListsEntity>());
        return answer;
    }
    bool answer = true;
    std::vector<std::wstring> users, urls, hashes;
};

class UpdaterTest : public StoreFixture {
protected:
    void SetUp() override
    {
        main = makeStore<VL::Store::MainStore>("main.db");
        E::SettingsEntity row;
        row.UserUUID = L"user-uuid";
        row.UserSID = L"S-1-22-1-1000";
        row.UserName = L"ann";
        row.MachineUUID = L"machine-uuid";
        row.ServerHost = L"http://127.0.0.1:9/vlserver/level-0/mime-api/";
        add(row);
        E::SettingsEntity noMachine = row;
        noMachine.UserUUID = L"no-machine";
        noMachine.UserSID = L"S-1-22-1-1001";
        noMachine.MachineUUID.clear();
        add(noMachine);
        E::SettingsEntity noHost = row;
        noHost.UserUUID = L"no-host";
        noHost.UserSID = L"S-1-22-1-1002";
        noHost.ServerHost.clear();
        add(noHost);
        setServerHost(L"http://127.0.0.1:9");
    }
    void add(const E::SettingsEntity& row)
    {
        VL::Store::MainStoreWriter w(*main);
        auto copy = std::make_unique<E::SettingsEntity>(row);
        ASSERT_GT(w.addOrUpdateEntity(copy), 0);
        ASSERT_TRUE(w.commit());
    }
    static void setServerHost(const std::wstring& host)
    {
        ASSERT_TRUE(VL::Platform::Registry::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey,
                                                       L"ServerHost", VL::Platform::Registry::Value::string(host)));
    }
    // The lists start full, so emptying them is seen.
    bool ask(const std::wstring& user, const std::wstring& hash)
    {
        VL::Store::MainStoreReader reader(*main, false);
        answer.rules.assign(2, std::make_shared<E::PolicyRulesEntity>());
        answer.lists.assign(2, std::make_shared<E::ListsEntity>());
        answer.certificateLists.assign(2, std::make_shared<E::CertificateListsEntity>());
        answer.hashLists.assign(2, std::make_shared<E::HashListsEntity>());
        answer.pathLists.assign(2, std::make_shared<E::PathListsEntity>());
        return Updater::sendVirtualInventory(reader, user, hash, answer.rules, answer.lists, answer.certificateLists,
                                             answer.hashLists, answer.pathLists);
    }
    std::size_t entries() const
    {
        return answer.rules.size() + answer.lists.size() + answer.certificateLists.size() + answer.hashLists.size() +
               answer.pathLists.size();
    }

    std::unique_ptr<VL::Store::MainStore> main;
    VirtualPolicy answer;
};

TEST_F(UpdaterTest, NoRequestIsMadeWithoutIdentityHashRowOrAddress)
{
    RecordingExchange exchange;
    VL::Updater::setVirtualInventoryExchange(&exchange);
    const struct {
        const char* name;
        std::wstring user;
        std::wstring hash;
        std::wstring serverHost;
    } cases[] = {
        {"empty identity", L"", kHash, L"http://127.0.0.1:9"},
        {"empty hash", L"user-uuid", L"", L"http://127.0.0.1:9"},
        {"not a hash", L"user-uuid", L"0123456789ABCDEF0123456789ABCDEF0123456G", L"http://127.0.0.1:9"},
        {"short hash", L"user-uuid", kHash.substr(1), L"http://127.0.0.1:9"},
        {"no Settings row", L"stranger", kHash, L"http://127.0.0.1:9"},
        {"no server address", L"no-host", kHash, L"http://127.0.0.1:9"},
        {"no machine UUID", L"no-machine", kHash, L"http://127.0.0.1:9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setServerHost(c.serverHost);
        EXPECT_FALSE(ask(c.user, c.hash));
        EXPECT_EQ(0u, entries());
    }
    EXPECT_TRUE(exchange.urls.empty());
    VL::Updater::setVirtualInventoryExchange(nullptr);
}

TEST_F(UpdaterTest, WithoutAServerExchangeTheQuestionIsNotSent)
{
    LogCapture log;
    EXPECT_FALSE(ask(L"user-uuid", kHash));
    EXPECT_EQ(0u, entries());
    EXPECT_TRUE(log.has(L"No server exchange is available: the one-file question for user \"ann\"", L"WARN"));
    EXPECT_FALSE(log.has(L"Trying to send virtual inventory"));
}

TEST_F(UpdaterTest, TheQuestionGoesToTheUsersVirtualInventoryAddress)
{
    EXPECT_EQ(L"http://127.0.0.1:9/vlserver/level-0/mime-api/", VL::Transfer::buildApiBaseUrl());
    RecordingExchange exchange;
    VL::Updater::setVirtualInventoryExchange(&exchange);
    LogCapture log;
    // Found by SID as well; the address carries the row's UUIDs.
    EXPECT_TRUE(ask(L"S-1-22-1-1000", kHash));
    EXPECT_EQ(3u, entries());
    ASSERT_EQ(1u, exchange.urls.size());
    EXPECT_EQ(L"http://127.0.0.1:9/vlserver/level-0/mime-api/machine-uuid/user-uuid/inventory/virtual"
              L"?noUnrelatedRules=true&active=false",   // no user context: inactive
              exchange.urls[0]);
    EXPECT_EQ(kHash, exchange.hashes[0]);
    EXPECT_EQ(L"user-uuid", exchange.users[0]);
    EXPECT_TRUE(log.has(L"Trying to send virtual inventory for user \"ann\" to url \"http://127.0.0.1:9/", L"INFO"));
    EXPECT_TRUE(log.has(L"Successfully got a virtual policy for user 'S-1-22-1-1000'.", L"INFO"));

    exchange.answer = false;
    EXPECT_FALSE(ask(L"user-uuid", kHash));
    EXPECT_EQ(0u, entries());
    VL::Updater::setVirtualInventoryExchange(nullptr);
}

}  // namespace
