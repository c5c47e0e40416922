/*
 * Splits a typed address into host and port and checks the parts in a fixed order, so the first
 * failure picks the code returned. checkAddress chains the other functions, which share no state.
 * The name lookup comes last, so an address with a bad port costs no lookup.
 */
#include "Vettor/Actions/AddressCheck.h"

#include "Platform/Installer/NameResolution.h"
#include "Platform/Text/NoCase.h"
#include "Platform/Text/Utf.h"

#include <cwchar>

namespace VL::Vettor {

namespace {
constexpr unsigned kMaxPort = 65535;
}

std::wstring stripScheme(const std::wstring& address) {
    for (const wchar_t* scheme : {L"http://", L"https://"}) {
        if (Platform::Text::startsWithNoCase(address, scheme)) return address.substr(std::wcslen(scheme));
    }
    return address;
}

std::wstring extractHost(const std::wstring& stripped) {
    std::wstring authority = stripped.substr(0, stripped.find_first_of(L"/\\"));
    if (!authority.empty() && authority[0] == L'[') {
        const auto close = authority.find(L']');
        if (close == std::wstring::npos) return {};
        return authority.substr(1, close - 1);
    }
    // Searching from the right keeps earlier colons in the host: "::1:443" gives "::1".
    const auto colon = authority.rfind(L':');
    if (colon != std::wstring::npos) authority.resize(colon);
    return authority;
}

std::optional<unsigned> portOf(const std::wstring& address) {
    const auto colon = address.rfind(L':');
    if (colon == std::wstring::npos) return std::nullopt;
    const std::wstring digits = address.substr(colon + 1);
    if (digits.empty()) return std::nullopt;
    unsigned port = 0;
    for (wchar_t c : digits) {
        if (c < L'0' || c > L'9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - L'0');
        // Tested after each digit, so port is at most 65535 before the next multiplication and
        // cannot wrap, however long the input.
        if (port > kMaxPort) return std::nullopt;
    }
    // "0" and "000" end here; other leading zeros are accepted, so "0080" gives 80.
    if (port == 0) return std::nullopt;
    return port;
}

bool resolves(const std::wstring& host) {
    if (host.find(L'\0') != std::wstring::npos) return false;
    return Platform::Installer::resolvesForTcp(Platform::Text::toUtf8(host));
}

int checkAddress(const std::wstring& address) {
    const std::wstring host = extractHost(stripScheme(address));
    if (address.find(L':') == std::wstring::npos) return kNoColon;
    if (!portOf(address)) return kBadPort;
    if (!resolves(host)) return kHostNotResolved;
    return kAddressValid;
}

}  // namespace VL::Vettor
