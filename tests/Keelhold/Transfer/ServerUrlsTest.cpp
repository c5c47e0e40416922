/*
 * Checks the URL builders of VL::Transfer by comparing complete strings. The base and connectivity
 * URLs are read from the registry, so their test writes the server host there first. The per-user
 * builders take a settings row and look up the user's activity in a globally registered context
 * source, which the test sets to a local manager and clears again before that manager is gone. The
 * last test covers the conversion of a wide URL to UTF-8.
 */
#include "Keelhold/Transfer/ServerUrls.h"

#include "Keelhold/UserContextManager/UserContextManager.h"
#include "Platform/Registry/Registry.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

namespace Reg = VL::Platform::Registry;
namespace T = VL::Transfer;
using VL::DBAdapter::Entities::SettingsEntity;

const std::wstring AgentKey = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent";

TEST(ServerUrls, BaseAndConnectivityUrlsFollowTheRegistryServerHost)
{
    // Has to exist before the first read: the checks right below expect that no ServerHost value
    // is there.
    VL::Test::PrivateRoot root;
    EXPECT_EQ(T::buildApiBaseUrl(), L"");   // no value at all
    EXPECT_EQ(T::buildConnectivityUrl(), L"");
    // Stands where per-user URLs have the machine and user UUIDs: 36 characters, a slash and 36
    // more make 73.
    const std::wstring zeros = L"00000000-0000-0000-0000-000000000000/00000000-0000-0000-0000-000000000000";
    ASSERT_EQ(zeros.size(), 73u);
    struct Case {
        std::wstring host, base;
    };
    // The host from the registry is used as it stands, so a closing slash leads to a double one.
    // An empty value gives an empty URL, just like a missing value.
    for (const Case& c : {Case{L"https://srv.example:8443", L"https://srv.example:8443/vlserver/level-0/mime-api/"},
                          Case{L"https://srv.example/", L"https://srv.example//vlserver/level-0/mime-api/"},
                          Case{L"", L""}}) {
        ASSERT_TRUE(Reg::writeValue(AgentKey, L"ServerHost", Reg::Value::string(c.host)));
        EXPECT_EQ(T::buildApiBaseUrl(), c.base);
        // Never marked inactive, though no user contexts are registered.
        EXPECT_EQ(T::buildConnectivityUrl(), c.base.empty() ? L"" : c.base + zeros);
    }
}

// Every per-user builder over rows with and without a closing "/", missing columns and users
// in each activity state.
TEST(ServerUrls, PerUserBuilders)
{
    // Sets up the activity states: logged on, added and set active, and added only. The first two
    // count as active; S-idle does not, nor does a SID the manager has never seen.
    VL::UserContextManager::UserContextManager contexts;
    contexts.logOn(L"S-on");
    contexts.addUser(L"S-running");
    contexts.setUserActive(L"S-running", true);
    contexts.addUser(L"S-idle");
    T::setUserContextSource(&contexts);

    SettingsEntity row;
    row.ServerHost = L"https://srv/api";
    row.MachineUUID = L"m";
    row.UserUUID = L"u";
    row.UserSID = L"S-on";
    row.PrimaryServerEndpointURI = L"https://new/api";
    // Changes a copy, so each variant differs from `row` in the named columns only.
    const auto with = [&row](const std::function<void(SettingsEntity&)>& change) {
        SettingsEntity copy = row;
        change(copy);
        return copy;
    };
    const SettingsEntity slash = with([](SettingsEntity& r) {
        r.ServerHost += L"/";
        r.PrimaryServerEndpointURI += L"/";
    });
    const SettingsEntity running = with([](SettingsEntity& r) { r.UserSID = L"S-running"; });
    const SettingsEntity idle = with([](SettingsEntity& r) { r.UserSID = L"S-idle"; });
    const SettingsEntity unknown = with([](SettingsEntity& r) { r.UserSID = L"S-unknown"; });
    const SettingsEntity noHost = with([](SettingsEntity& r) { r.ServerHost.clear(); });
    const SettingsEntity noMachine = with([](SettingsEntity& r) { r.MachineUUID.clear(); });
    const SettingsEntity noUser = with([](SettingsEntity& r) { r.UserUUID.clear(); });
    const SettingsEntity noEndpoint = with([](SettingsEntity& r) { r.PrimaryServerEndpointURI.clear(); });

    using Builder = std::wstring (*)(const SettingsEntity&);
    struct Case {
        const char* name;
        Builder build;
        // A reference, so the rows above must outlive the table.
        const SettingsEntity& row;
        std::wstring url;
    };
    // An inactive user gets active=false, joined with "?" or, where the virtual inventory URL
    // already has a query, with "&". Unlike the registry base, a closing slash on the row's host
    // or endpoint is not doubled. Re-registration starts from PrimaryServerEndpointURI instead of
    // ServerHost.
    const Case cases[] = {
        {"user url", T::buildUserUrl, row, L"https://srv/api/m/u"},
        {"user url, host with /", T::buildUserUrl, slash, L"https://srv/api/m/u"},
        {"registration", T::buildRegistrationUrl, row, L"https://srv/api/m/u/client"},
        {"registration, host with /", T::buildRegistrationUrl, slash, L"https://srv/api/m/u/client"},
        {"resource", T::buildUserResourceUrl, row, L"https://srv/api/m/u"},
        {"resource, running", T::buildUserResourceUrl, running, L"https://srv/api/m/u"},
        {"resource, idle", T::buildUserResourceUrl, idle, L"https://srv/api/m/u?active=false"},
        {"resource, no context", T::buildUserResourceUrl, unknown, L"https://srv/api/m/u?active=false"},
        {"client info", T::buildClientInfoUrl, idle, L"https://srv/api/m/u?active=false"},
        {"reports", T::buildReportsUrl, row, L"https://srv/api/m/u/reports"},
        {"reports, idle", T::buildReportsUrl, idle, L"https://srv/api/m/u/reports?active=false"},
        {"virtual", T::buildVirtualInventoryUrl, row, L"https://srv/api/m/u/inventory/virtual?noUnrelatedRules=true"},
        {"virtual, idle", T::buildVirtualInventoryUrl, idle,
         L"https://srv/api/m/u/inventory/virtual?noUnrelatedRules=true&active=false"},
        {"re-registration, endpoint without /", T::buildReRegistrationUrl, row, L"https://new/api/m/u/client"},
        {"re-registration, endpoint with /", T::buildReRegistrationUrl, slash, L"https://new/api/m/u/client"},
        {"re-registration, idle", T::buildReRegistrationUrl, idle, L"https://new/api/m/u/client?active=false"},
        {"re-registration, no endpoint", T::buildReRegistrationUrl, noEndpoint, L""},
        {"re-registration, no machine", T::buildReRegistrationUrl, noMachine, L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.build(c.row), c.url) << c.name;
    }
    // A missing column empties every builder that checks them.
    for (Builder build : {T::buildRegistrationUrl, T::buildUserResourceUrl, T::buildClientInfoUrl, T::buildReportsUrl,
                          T::buildVirtualInventoryUrl, T::buildReRegistrationUrl}) {
        // buildReRegistrationUrl is expected to be empty without a ServerHost too, although the
        // host does not appear in its URL.
        for (const SettingsEntity* r : {&noHost, &noMachine, &noUser}) {
            EXPECT_EQ(build(*r), L"") << r->ServerHost << "|" << r->MachineUUID << "|" << r->UserUUID;
        }
    }
    // Without a registered manager nobody counts as active.
    T::setUserContextSource(nullptr);
    // The same row gave a URL without the parameter while the manager was registered.
    EXPECT_EQ(T::buildUserResourceUrl(row), L"https://srv/api/m/u?active=false");
}

TEST(ServerUrls, NarrowedAsUtf8)
{
    // The characters cover the longer UTF-8 forms: U+00E4 takes two bytes, U+20AC three and
    // U+1F600 four.
    EXPECT_EQ(T::narrowUrl(L"http://h/\u00e4\u20ac/\U0001F600"), "http://h/\xc3\xa4\xe2\x82\xac/\xf0\x9f\x98\x80");
    EXPECT_EQ(T::narrowUrl(L""), "");
}

}  // namespace
