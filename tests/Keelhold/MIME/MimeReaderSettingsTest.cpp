// MimeReader::parseSettings: the properties part into the user's row.
#include "MimeReaderFixtures.h"

#include "Keelhold/Transfer/EncryptedValue.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Text/Hex.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/sha.h>

namespace {

using namespace VL::Test;
namespace Entities = VL::DBAdapter::Entities;
namespace Enums = VL::Enums;
namespace Registry = VL::Platform::Registry;

const std::wstring kPassphrase = L"qz4871#lop&vandal";

class MimeReaderSettingsTest : public MimeReaderTestBase {
protected:
    void SetUp() override
    {
        MimeReaderTestBase::SetUp();
        ASSERT_TRUE(Registry::createKey(VL::Transfer::kSecretsRegistryKey, Registry::KeyAccess::RootOnly));
        ASSERT_TRUE(Registry::writeValue(VL::Transfer::kSecretsRegistryKey, VL::Transfer::kValuePassphraseName,
                                         Registry::Value::string(kPassphrase)));
    }

    // Reads `part` as the only part of a reply into a copy of the user's row.
    bool parse(const ReplyPart& part, Entities::SettingsEntity& row)
    {
        row = _row;
        return initialize(reply({part})) && _reader.parseSettings(row);
    }

    // The usual properties with one field's value replaced.
    bool parseWith(const char* field, const std::string& value, Entities::SettingsEntity& row)
    {
        ReplyPart part = properties();
        part.set(field, value);
        return parse(part, row);
    }

    // A "#CR#" value of `plain` for the test user, as the server makes it.
    std::string encrypted(const std::string& plain) const
    {
        const std::string password = toUtf8(_row.MachineUUID + kPassphrase + _row.UserUUID);
        const std::uint8_t salt[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
        const std::uint8_t iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
        CryptoPP::byte key[16];
        CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA1>().DeriveKey(
            key, sizeof key, 0, reinterpret_cast<const CryptoPP::byte*>(password.data()), password.size(), salt,
            sizeof salt, 1000);
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cbc(key, sizeof key, iv);
        std::string cipher;
        CryptoPP::StringSource(plain, true, new CryptoPP::StreamTransformationFilter(cbc, new CryptoPP::StringSink(cipher)));
        using VL::Platform::Text::toHex;
        return "#CR#" + toHex(iv, sizeof iv) + "#" + toHex(salt, sizeof salt) + "#1000#" +
               toHex(reinterpret_cast<const std::uint8_t*>(cipher.data()), cipher.size());
    }
};

TEST_F(MimeReaderSettingsTest, FillsEveryColumn)
{
    Entities::SettingsEntity row;
    ASSERT_TRUE(parse(properties(), row));
    EXPECT_EQ(row.ServerUUID, L"5e7e7e7e-0000-4000-8000-000000000001");
    EXPECT_EQ(row.ServerVersion, L"2.4.1");
    EXPECT_EQ(row.PolicyUUID, L"9a9a9a9a-0000-4000-8000-000000000002");
    EXPECT_EQ(row.PolicyDescription, L"B\u00fcro policy");
    EXPECT_EQ(row.PolicyIsUserSpecific, 1);
    EXPECT_EQ(row.RequestedLockdownMode, Enums::ClientLockdownMode::Enabled);
    EXPECT_EQ(row.ReportLockdownAsPolicyRuleUUID, L"10101010-0000-4000-8000-000000000003");
    EXPECT_EQ(row.PrimaryServerEndpointURI, L"https://server.example:8443/vlmx");
    EXPECT_EQ(row.RequiresSecureConnection, 1);
    EXPECT_EQ(row.ProxyAddress, L"proxy.example:3128");
    EXPECT_EQ(row.ProxyProtocol, L"http");
    EXPECT_EQ(row.ProxyUseSystemSettings, 0);
    EXPECT_EQ(row.ProxyAuthUser, L"alice");
    EXPECT_EQ(row.ProxyAuthPassword, L"plain-Pa55word");
    EXPECT_EQ(row.OnlineValidationIntervalSeconds, 60);
    EXPECT_EQ(row.PollingIntervalSeconds, 300);
    EXPECT_EQ(row.MinimumReportingIntervalSeconds, 30);
    EXPECT_EQ(row.SendReportsFor, Enums::SendReportsFor::DeniedEvents);
    EXPECT_EQ(row.SelectedRulesForReporting, (std::vector<std::wstring>{L"r1", L"r2"}));
    EXPECT_EQ(row.DoNotReportPathsStartingWith, (std::vector<std::wstring>{L"C:\\Temp\\", L"D:\\B\u00fcro\\"}));
    EXPECT_EQ(row.DisplaySystemTrayMenu, 1);
    EXPECT_EQ(row.DisplayNotifications, 0);
    EXPECT_EQ(row.InventoryScanIntervalSeconds, 86400);
    EXPECT_EQ(row.InventoryScanFirstTime, parseDateTime("Fri, 15 Jul 2016 10:00:01 UTC"));
    EXPECT_GT(row.InventoryScanFirstTime, 0);
    EXPECT_EQ(row.LogLevel, Enums::LogLevel::WARN);
    EXPECT_EQ(row.LogMaxSizeMegabytes, 5);
    EXPECT_EQ(row.LogMinAgeDays, 14);
    EXPECT_EQ(row.DisablePreemptiveKernelModeAccessPrevention, 0);
    // Identity columns are the row's own.
    EXPECT_EQ(row.UserUUID, _row.UserUUID);
    EXPECT_EQ(row.SettingsID, _row.SettingsID);
}

TEST_F(MimeReaderSettingsTest, RefusesMissingOrInvalidRequiredValues)
{
    struct Case {
        const char* field;
        const char* value;  // nullptr: the field is left out
    };
    const Case cases[] = {
        {"Server-UUID", nullptr},
        {"Server-Version", nullptr},
        {"Policy-UUID", nullptr},
        {"Policy-Is-User-Specific", nullptr},
        {"Policy-Is-User-Specific", "Yes"},
        {"Requested-Lockdown-Mode", "<<NULL>>"},
        {"Requested-Lockdown-Mode", ""},
        {"Report-Lockdown-As-Policy-Rule-UUID", nullptr},
        {"Requires-Secure-Connection", "true"},  // texts are case-sensitive
        {"Proxy-Protocol", nullptr},
        {"Proxy-Auth-Password", nullptr},
        {"Online-Validation-Interval-Seconds", "0"},
        {"Polling-Interval-Seconds", "0"},
        {"Polling-Interval-Seconds", "-1"},
        {"Polling-Interval-Seconds", "abc"},
        {"Polling-Interval-Seconds", "99999999999"},
        {"Polling-Interval-Seconds", nullptr},
        {"Minimum-Reporting-Interval-Seconds", nullptr},
        {"Send-Reports-For", "Some-Events"},
        {"Display-System-Tray-Menu", nullptr},
        {"Display-Notifications", nullptr},
        {"Inventory-Scan-Interval-Seconds", "0"},
        {"Inventory-Scan-Interval-First-Time", "not a date"},
        {"Inventory-Scan-Interval-First-Time", nullptr},
        {"Log-Level", "TRACE"},
        {"Log-Max-Size-Megabytes", "0"},
        {"Log-Min-Age-Days", "0"},
        {"Disable-Preemptive-Kernel-Mode-Access-Prevention", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " = " + (c.value ? c.value : "(missing)"));
        ReplyPart part = properties();
        if (c.value) {
            part.set(c.field, c.value);
        } else {
            part.erase(c.field);
        }
        Entities::SettingsEntity row;
        EXPECT_FALSE(parse(part, row));
    }
}

TEST_F(MimeReaderSettingsTest, ReadsLenientValuesAsTheServerSendsThem)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> fields;  // nullptr value: left out
        void (*check)(const Entities::SettingsEntity&);
    };
    const Case cases[] = {
        {"reporting interval 0", {{"Minimum-Reporting-Interval-Seconds", "0"}},
         [](const Entities::SettingsEntity& r) { EXPECT_EQ(r.MinimumReportingIntervalSeconds, 0); }},
        {"reporting interval -5", {{"Minimum-Reporting-Interval-Seconds", "-5"}},
         [](const Entities::SettingsEntity& r) { EXPECT_EQ(r.MinimumReportingIntervalSeconds, -5); }},
        {"a unit letter after the digits", {{"Polling-Interval-Seconds", "90s"}},
         [](const Entities::SettingsEntity& r) { EXPECT_EQ(r.PollingIntervalSeconds, 90); }},
        {"no log level", {{"Log-Level", nullptr}},
         [](const Entities::SettingsEntity& r) { EXPECT_EQ(r.LogLevel, Enums::LogLevel::Undefined); }},
        {"an unreadable system-settings switch is ignored", {{"Proxy-Use-System-Settings", "Maybe"}},
         [](const Entities::SettingsEntity& r) { EXPECT_EQ(r.ProxyUseSystemSettings, -1); }},
        {"no system-settings switch", {{"Proxy-Use-System-Settings", nullptr}},
         [](const Entities::SettingsEntity& r) { EXPECT_EQ(r.ProxyUseSystemSettings, -1); }},
        {"empty pieces of the selected rules are kept", {{"Selected-Rules-For-Reporting", "a;;b"}},
         [](const Entities::SettingsEntity& r) {
             EXPECT_EQ(r.SelectedRulesForReporting, (std::vector<std::wstring>{L"a", L"", L"b"}));
         }},
        {"no description", {{"Policy-Description", nullptr}},
         [](const Entities::SettingsEntity& r) { EXPECT_EQ(r.PolicyDescription, L""); }},
        {"no user: no password, even when one is sent", {{"Proxy-Auth-User", nullptr}},
         [](const Entities::SettingsEntity& r) {
             EXPECT_EQ(r.ProxyAuthUser, L"");
             EXPECT_EQ(r.ProxyAuthPassword, L"");
         }},
        {"no proxy address: the proxy columns stay cleared",
         {{"Proxy-Address", nullptr}, {"Proxy-Protocol", nullptr}},
         [](const Entities::SettingsEntity& r) {
             EXPECT_EQ(r.ProxyAddress, L"");
             EXPECT_EQ(r.ProxyProtocol, L"");
             EXPECT_EQ(r.ProxyAuthUser, L"");
             EXPECT_EQ(r.ProxyAuthPassword, L"");
             EXPECT_EQ(r.ProxyUseSystemSettings, -1);
         }},
        {"a wide field takes each byte as one character", {{"Server-Version", "2.4\xe9"}},
         [](const Entities::SettingsEntity& r) { EXPECT_EQ(r.ServerVersion, L"2.4\u00e9"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyPart part = properties();
        for (const auto& [field, value] : c.fields) {
            if (value) {
                part.set(field, value);
            } else {
                part.erase(field);
            }
        }
        // Columns the server supplies again start from a stale row: clearing must show.
        _row.ProxyAddress = L"old-proxy:1";
        _row.ProxyProtocol = L"socks5";
        _row.ProxyAuthUser = L"old-user";
        _row.ProxyAuthPassword = L"old-password";
        _row.ProxyUseSystemSettings = 1;
        _row.PolicyDescription = L"old";
        Entities::SettingsEntity row;
        ASSERT_TRUE(parse(part, row));
        c.check(row);
    }
}

TEST_F(MimeReaderSettingsTest, StoresOnlyUsableEndpointAddresses)
{
    struct Case {
        std::string value;
        std::wstring stored;
        bool warned;
    };
    const Case cases[] = {
        {"https://a.example/x", L"https://a.example/x", false},
        {"HTTP://a.example:80", L"HTTP://a.example:80", false},
        {"", L"", false},
        {"ftp://a.example", L"", true},
        {"https://", L"", true},
        {"https://a.example/x y", L"", true},
        {"https://a.example/\x01", L"", true},
        {"https://a.example/\r\n\tx", L"", true},
        {"https://a.example/\xc2\x85", L"", true},
        {"a.example", L"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Entities::SettingsEntity row;
        ASSERT_TRUE(parseWith("Primary-Server-Endpoint-URI", c.value, row));
        EXPECT_EQ(row.PrimaryServerEndpointURI, c.stored);
        EXPECT_EQ(hasLog(L"'Primary-Server-Endpoint-URI' is not an http(s) address", L"WARN"), c.warned);
        _log.take();
    }
}

TEST_F(MimeReaderSettingsTest, ContentTypeWithAParameterIsNoPropertiesPart)
{
    ReplyPart part = properties();
    part.set("Content-Type", "application/x-vlmx-properties; charset=UTF-8");
    Entities::SettingsEntity row;
    EXPECT_FALSE(parse(part, row));
    EXPECT_TRUE(hasLog(L"Couldn't find the application/x-vlmx-properties block in the MIME file.", L"ERROR"));
    EXPECT_EQ(row, _row);
}

TEST_F(MimeReaderSettingsTest, DecryptsThePasswordOrKeepsWhatCannotBeDecrypted)
{
    const std::string good = encrypted("s3cr3t-\xc3\xa4");
    struct Case {
        const char* name;
        std::string sent;
        bool withPassphrase;
        std::wstring stored;
        bool warned;
    };
    const Case cases[] = {
        {"encrypted", good, true, L"s3cr3t-\u00e4", false},
        {"plain", "plain", true, L"plain", false},
        {"malformed", "#CR#zz#00#1#00", true, L"#CR#zz#00#1#00", true},
        {"no passphrase on this machine", good, false, fromUtf8(good), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.withPassphrase) {
            ASSERT_TRUE(Registry::deleteValue(VL::Transfer::kSecretsRegistryKey, VL::Transfer::kValuePassphraseName));
        }
        Entities::SettingsEntity row;
        ASSERT_TRUE(parseWith("Proxy-Auth-Password", c.sent, row));
        EXPECT_EQ(row.ProxyAuthPassword, c.stored);
        EXPECT_EQ(hasLog(L"Couldn't decrypt the value of 'Proxy-Auth-Password'", L"WARN"), c.warned);
        _log.take();
    }
}

TEST_F(MimeReaderSettingsTest, LogsHoldNoPassword)
{
    ReplyPart part = properties();
    part.set("Proxy-Address", "http://bob:hunter2@proxy.example:3128");
    part.set("Proxy-Auth-Password", encrypted("pl41n-secret"));
    Entities::SettingsEntity row;
    ASSERT_TRUE(parse(part, row));
    ASSERT_EQ(row.ProxyAuthPassword, L"pl41n-secret");
    EXPECT_TRUE(hasLog(L"- Proxy-Auth-Password: <redacted>.", L"DEBUG"));
    EXPECT_TRUE(hasLog(L"- Proxy-Address: http://<redacted>@proxy.example:3128.", L"DEBUG"));

    // A failing parse after the password logs its fields too.
    part.set("Proxy-Auth-Password", "plain-Pa55word").set("Polling-Interval-Seconds", "x");
    EXPECT_FALSE(parse(part, row));

    const std::wstring cipher = fromUtf8(encrypted("pl41n-secret")).substr(4, 20);
    for (const std::wstring& line : _log.take()) {
        for (const std::wstring secret : {L"pl41n-secret", L"plain-Pa55word", L"hunter2"}) {
            EXPECT_EQ(line.find(secret), std::wstring::npos) << toUtf8(line);
        }
        EXPECT_EQ(line.find(cipher), std::wstring::npos) << toUtf8(line);
    }
}

TEST_F(MimeReaderSettingsTest, DebugLinesShowTheValueDecodedAsUtf8)
{
    const struct {
        const char* sent;
        std::wstring shown;
    } cases[] = {
        {"Richtlinie f\xc3\xbcr J\xc3\xb6rg", L"Richtlinie f\u00fcr J\u00f6rg"},
        {"\xe2\x82\xac \xf0\x9f\x94\x92 policy", L"\u20ac \U0001F512 policy"},
        {"Caf\xe9 (not UTF-8)", L"Caf\ufffd (not UTF-8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        Entities::SettingsEntity row;
        ASSERT_TRUE(parseWith("Policy-Description", c.sent, row));
        EXPECT_TRUE(hasLog(L"- Policy-Description: " + c.shown + L".", L"DEBUG"));
        for (const std::wstring& line : _log.take()) {
            EXPECT_EQ(line.find(L"\u00c3"), std::wstring::npos) << "widened byte by byte: " << toUtf8(line);
        }
    }
}

}  // namespace
