/*
 * Checks the installer's address rules and its message texts with tables of inputs and expected
 * results. Addresses go through checkAddress as a whole, or through stripScheme and then
 * extractHost to show which host is taken. For the texts, languageRow turns a language code into
 * the row that getText reads.
 */
#include "Vettor/Actions/AddressCheck.h"
#include "Vettor/Actions/Texts.h"

#include <gtest/gtest.h>

namespace {

using namespace VL::Vettor;

TEST(AddressCheckTest, ResultsForNamesThatNeedNoNameServer) {
    struct Case {
        std::wstring address;
        int result;
    };
    const std::vector<Case> cases = {
        {L"localhost:8080", kAddressValid},
        {L"http://127.0.0.1:1", kAddressValid},
        {L"[::1]:65535", kAddressValid},
        {L"localhost:8080\\share", kBadPort},
        {L"localhost", kNoColon},
        {L"", kNoColon},
        {L"http://localhost", kBadPort},
        {L"localhost:65536", kBadPort},
        {L"localhost:00000000000000000000080", kAddressValid},
        {L"localhost:99999999999999999999999", kBadPort},
        {L"localhost:8.0", kBadPort},
        {L"localhost:1e3", kBadPort},
        {L":8080", kHostNotResolved},
        {L"[::1:8080", kHostNotResolved},
        {std::wstring(L"local\0host:80", 13), kHostNotResolved},
    };
    for (const auto& c : cases) EXPECT_EQ(checkAddress(c.address), c.result) << std::string(c.address.begin(), c.address.end());
}

TEST(AddressCheckTest, HostIsTakenFromTheAuthority) {
    struct Case {
        std::wstring address;
        std::wstring host;
    };
    const std::vector<Case> cases = {
        {L"https://server.example:443/path", L"server.example"},
        {L"HtTp://www.example.com:80", L"www.example.com"},
        {L"myserver.wwwa.com:80", L"myserver.wwwa.com"},
        {L"ftp://server:21", L"ftp"},
        {L"xhttp://server:80", L"xhttp"},
        {L"[2001:db8::1]:8080", L"2001:db8::1"},
        {L"http://[fe80::1]:80/x", L"fe80::1"},
        {L"server\\share:80", L"server"},
        {L"server/a:b", L"server"},
        {L"b\u00fccher.example:80", L"b\u00fccher.example"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extractHost(stripScheme(c.address)), c.host) << std::string(c.address.begin(), c.address.end());
}

TEST(TextsTest, RowsDifferOnlyInTheCaptionPrefix) {
    // Codes match exactly and in lower case; any other gives row 0. Czech is found as cs, although
    // its caption prefix is CZ.
    const std::vector<std::pair<std::wstring, int>> languages = {
        {L"de", 1}, {L"fr", 2}, {L"es", 3}, {L"it", 4}, {L"pl", 5}, {L"cs", 6},
        {L"en", 0}, {L"", 0},   {L"DE", 0}, {L"cz", 0}, {L"de-", 0},
    };
    for (const auto& [code, row] : languages) EXPECT_EQ(languageRow(code), row) << row;
    const std::vector<std::wstring> prefixes = {L"", L"DE:", L"FR:", L"ES:", L"IT:", L"PL:", L"CZ:"};
    for (int row = 0; row < kLanguageRows; ++row) {
        EXPECT_EQ(getText(row, kCaption), prefixes[row] + L"Corvane Velmora");
        for (int n = 1; n < kTextsPerRow; ++n) EXPECT_EQ(getText(row, n), getText(0, n));
    }
    EXPECT_EQ(getText(0, 20), L"Use HTTPS");
    // An index outside the table gives an empty text instead of a read past its end.
    EXPECT_EQ(getText(0, 21), L"");
    EXPECT_EQ(getText(7, 0), L"");
    EXPECT_EQ(getText(-1, 0), L"");
}

}  // namespace
