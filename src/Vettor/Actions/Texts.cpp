/*
 * Holds the installer's texts and finds them by language row and text number. getLanguageRow turns
 * the system locale into a row, which callers pass to getText together with the number. Only the
 * caption differs between rows, through its prefix; the other numbers give the same English text
 * in each valid row.
 */
#include "Vettor/Actions/Texts.h"

#include "Platform/SystemFacts/SystemFacts.h"

#include <array>

namespace VL::Vettor {

namespace {

// The position is the text number, so entries must stay in step with TextId: entry 9 is
// kServerProblem. Adjacent literals join into one entry, so a lost comma would merge two texts and
// shift those after them. Numbers without a TextId name, such as 1 to 8, can still be shown
// through CustomActions::installerMessage.
const std::array<const wchar_t*, kTextsPerRow> kEnglish = {
    L"Corvane Velmora",
    L"Unable to install. This version of Setup only supports 64-bit Windows versions. You have a 32-bit "
    L"Windows version. Use the 'x86' version of Setup.",
    L"Unable to install. This version of Setup only supports 32-bit Windows versions. You have a 64-bit "
    L"Windows version. Use the 'x64' version of Setup.",
    L"Unable to install. Setup command prompt parameter not valid. The ProxyMode parameter only supports the "
    L"following values: http (default), socks, socks4, socks4a, socks5.",
    L"Unable to install. Setup command prompt parameter not valid. The ProxySystem parameter only supports the "
    L"following values: yes, no (default).",
    L"Unable to install. Setup command prompt parameter not valid. The LogLevel parameter only supports the "
    L"following values: debug, info (default), warn, error.",
    L"Unable to install. Setup command prompt parameter missing. Setup requires the server address and port. "
    L"Use the ServerHost parameter in the following format: ServerHost=<server_address>:<port>",
    L"Unable to install. Your Windows account does not have the privileges needed to install. Right-click the "
    L"Setup icon and select \"Run as administrator\" or log on Windows using an account with sufficient "
    L"privileges.",
    L"Unable to install. This version of Setup only supports Windows 2000 and later. Upgrade your Windows "
    L"version to use this software.",
    L"Unable to install. There seems to be a problem with the specified server. Verify the settings and your "
    L"network connection.",
    L"Unable to install. There seems to be a problem with the proxy settings. Verify the settings and your "
    L"network connection.",
    L"Unable to uninstall. There seems to be a problem with the server password. Verify your credentials.",
    L"Agent Installation",
    L"Agent Uninstallation",
    L"To install the agent on this endpoint, specify the location of your Corvane Velmora server.",
    L"To uninstall the agent from this endpoint, type your Corvane Velmora uninstallation password.",
    L"Install",
    L"Uninstall",
    L"Exit",
    L"Example:",
    L"Use HTTPS",
};

// Row by row: the language code and the caption's prefix (the other texts are not translated).
struct Language {
    const wchar_t* code;
    const wchar_t* prefix;
};
// The order fixes the numbers languageRow returns, and kLanguageRows must match the number of
// rows.
const std::array<Language, kLanguageRows> kLanguages = {{
    {L"", L""},
    {L"de", L"DE:"},
    {L"fr", L"FR:"},
    {L"es", L"ES:"},
    {L"it", L"IT:"},
    {L"pl", L"PL:"},
    {L"cs", L"CZ:"},
}};

}  // namespace

int languageRow(const std::wstring& language) {
    // Starts at 1 because row 0 is the answer when nothing matches; "en" and "DE" both end there.
    for (int row = 1; row < kLanguageRows; ++row)
        if (language == kLanguages[row].code) return row;
    return 0;
}

int getLanguageRow() { return languageRow(Platform::SystemFacts::systemLocale().language); }

std::wstring getText(int row, int n) {
    // Both indexes are tested first, since operator[] of std::array does not check its range.
    if (row < 0 || row >= kLanguageRows || !isTextNumber(n)) return {};
    // One side must be a std::wstring for + to join them; two bare pointers cannot be added.
    if (n == kCaption) return std::wstring(kLanguages[row].prefix) + kEnglish[kCaption];
    return kEnglish[n];
}

}  // namespace VL::Vettor
