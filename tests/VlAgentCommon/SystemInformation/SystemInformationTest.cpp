/*
 * Checks what collect() gathers about a machine, with fixed adapters in place of the real network
 * and with registry values and environment variables set by the test. Adapter lists go through
 * filtering, sorting and a length limit before they reach the address fields. The same object is
 * collected into repeatedly, so later results must replace earlier ones. The locale and
 * environment helpers are tested apart from it.
 */
#include "VlAgentCommon/SystemInformation/SystemInformation.h"

#include "Platform/Registry/Registry.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

using VL::Platform::FixedNetworkAdapters;
using VL::Platform::NetworkAdapter;

namespace {

NetworkAdapter adapter(std::vector<std::uint8_t> mac, std::vector<std::pair<int, std::string>> addresses,
                       bool loopback = false)
{
    NetworkAdapter a;
    a.loopback = loopback;
    a.hardwareAddress = std::move(mac);
    for (auto& [family, text] : addresses) a.addresses.push_back({family, text});
    return a;
}

}  // namespace

TEST(SystemInformation, AdaptersGiveMacAndSortedAddresses)
{
    // Addresses in fe80::/10, which reaches up to febf, are left out, as are the Teredo address in
    // 2001:0::/32 and those of the loopback adapter; fec0::5 lies just outside the range and
    // stays. The adapter without a hardware address adds nothing to the MAC list but still
    // contributes 10.0.0.3.
    FixedNetworkAdapters adapters({
        adapter({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e},
                {{AF_INET6, "fe80::1"}, {AF_INET, "192.168.1.20"}, {AF_INET6, "fec0::5"},
                 {AF_INET6, "2001:0:4136:e378::1"}, {AF_INET6, "fe9f::2"}, {AF_INET6, "feb0::3"},
                 {AF_INET6, "fea0::4"}, {AF_INET6, "2a01:4f8::7"}}),
        adapter({0, 0, 0, 0, 0, 0}, {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}}, true),
        adapter({}, {{AF_INET, "10.0.0.3"}}),
        adapter({0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03}, {{AF_INET, "10.0.0.10"}}),
    });
    EXPECT_EQ(VL::SystemInformation::macAddresses(adapters), L"001A2B3C4D5E;ABCDEF010203");

    VL::SystemInformation info;
    info.collect(adapters);
    const std::vector<std::wstring> expected{L"10.0.0.10", L"10.0.0.3", L"192.168.1.20", L"2a01:4f8::7",
                                             L"fec0::5"};
    EXPECT_EQ(info.ipAddresses, expected);
    EXPECT_EQ(info.ipAddressText, L"10.0.0.10;10.0.0.3;192.168.1.20;2a01:4f8::7;fec0::5");
}

TEST(SystemInformation, NoAdaptersGiveEmptyFields)
{
    FixedNetworkAdapters none({});
    VL::SystemInformation info;
    info.collect(none);
    EXPECT_TRUE(info.macAddressList.empty());
    EXPECT_TRUE(info.ipAddresses.empty());
    EXPECT_TRUE(info.ipAddressText.empty());
}

TEST(SystemInformation, AddressTextStopsAtTheLastWholeAddress)
{
    // 100 addresses of 14 characters: 14 + 15 * (n - 1) <= 1022 holds up to n = 68.
    std::vector<std::pair<int, std::string>> many;
    for (int i = 0; i < 100; ++i) many.push_back({AF_INET, "10.100." + std::to_string(100 + i) + ".100"});
    FixedNetworkAdapters adapters({adapter({1, 2, 3, 4, 5, 6}, many)});
    VL::SystemInformation info;
    info.collect(adapters);
    // The list is cut together with the text. 68 addresses take 14 + 15 * 67 = 1019 characters,
    // and one more would need 1034.
    EXPECT_EQ(info.ipAddresses.size(), 68u);
    EXPECT_LE(info.ipAddressText.size(), VL::SystemInformation::MaxAddressText);
    EXPECT_EQ(info.ipAddresses.front(), L"10.100.100.100");
}

TEST(SystemInformation, RegistryVersionValuesWin)
{
    VL::Test::PrivateRoot root;
    namespace Reg = VL::Platform::Registry;
    const std::wstring key = L"HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion";
    ASSERT_TRUE(Reg::writeValue(key, L"CurrentVersion", Reg::Value::string(L"6.1")));
    ASSERT_TRUE(Reg::writeValue(key, L"ProductName", Reg::Value::string(L"Test OS")));
    FixedNetworkAdapters none({});
    VL::SystemInformation info;
    info.collect(none);
    EXPECT_EQ(info.osVersion, L"6.1");
    EXPECT_EQ(info.osName, L"Test OS");

    // The numeric major version takes precedence over the CurrentVersion string as soon as it
    // exists, even without a minor one. A minor version of 0 is still a value, so it turns "10"
    // into "10.0".
    ASSERT_TRUE(Reg::writeValue(key, L"CurrentMajorVersionNumber", Reg::Value::dword(10)));
    info.collect(none);
    EXPECT_EQ(info.osVersion, L"10");
    ASSERT_TRUE(Reg::writeValue(key, L"CurrentMinorVersionNumber", Reg::Value::dword(0)));
    info.collect(none);
    EXPECT_EQ(info.osVersion, L"10.0");
}

TEST(SystemInformation, LocaleAndEnvironment)
{
    {
        // The encoding suffix is dropped and the underscore becomes a hyphen. The block ends the
        // override before the next case sets its own.
        VL::Test::ScopedEnv all("LC_ALL", "en_US.UTF-8");
        EXPECT_EQ(getLocaleName(), L"en-US");
    }
    {
        // LC_ALL takes precedence over LANG, so it has to be out of the way here. Without a region
        // the hyphen is still written, giving "fr-".
        VL::Test::ScopedEnv all("LC_ALL", nullptr);
        VL::Test::ScopedEnv lang("LANG", "fr");
        EXPECT_EQ(getLocaleName(), L"fr-");
    }
    VL::Test::ScopedEnv proxy("HTTP_PROXY", "http://127.0.0.1:3128");
    std::wstring value = L"old";
    getEnvironmentValue(L"HTTP_PROXY", value);
    EXPECT_EQ(value, L"http://127.0.0.1:3128");
    // A variable that is not set clears the output; the value of the previous call does not
    // remain.
    getEnvironmentValue(L"VL_SURELY_NOT_SET_VARIABLE", value);
    EXPECT_EQ(value, L"");
}
