/*
 * Checks that the API base URL is the ServerHost registry value followed by a fixed path, and that
 * it stays empty when that value is missing or empty.
 */
#include "Keelhold/Transfer/ApiUrls.h"

#include "Platform/Registry/Registry.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace Reg = VL::Platform::Registry;

TEST(ApiUrls, BaseUrlIsTheServerHostWithTheApiPath)
{
    VL::Test::PrivateRoot root;
    const std::wstring key = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent";
    EXPECT_EQ(VL::Transfer::buildApiBaseUrl(), L"");   // no value at all
    struct Case {
        std::wstring host;
        std::wstring url;
    };
    // The second row overwrites the first host, so the URL must follow the current value.
    for (const Case& c : {Case{L"https://srv.example:8443", L"https://srv.example:8443/vlserver/level-0/mime-api/"},
                          Case{L"", L""}}) {
        ASSERT_TRUE(Reg::writeValue(key, L"ServerHost", Reg::Value::string(c.host)));
        EXPECT_EQ(VL::Transfer::buildApiBaseUrl(), c.url) << c.host.size();
    }
}
