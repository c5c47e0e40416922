#pragma once
// The check of a server or proxy address typed at installation: "[scheme://]host:port[/...]".
//
// Only a leading "http://" or "https://" (any case) is taken off before the host is found, so
// the host that is resolved is the one that will be stored ("www" inside a name stays). The
// port is everything after the last ":" of the address as given: with a scheme and no port
// that is the scheme's ":", and the check fails as a bad port. A bracketed IPv6 literal
// ("[::1]:443") is resolved without its brackets; host names are resolved as UTF-8
// (international names through IDNA), never narrowed to 8 bits.
#include <optional>
#include <string>

namespace VL::Vettor {

inline constexpr int kAddressValid = 0;
inline constexpr int kHostNotResolved = -1001;
inline constexpr int kBadPort = -1002;
inline constexpr int kNoColon = -1003;

int checkAddress(const std::wstring& address);

// The steps, for callers and tests that look at one of them.
std::wstring stripScheme(const std::wstring& address);
// The host of a stripped address: up to the first "/" or "\", then a bracketed literal's
// inside, or the text before the last ":". Empty when there is none.
std::wstring extractHost(const std::wstring& stripped);
// The number after the last ":" when it is all decimal digits from 1 to 65535.
std::optional<unsigned> portOf(const std::wstring& address);
// Whether the name resolves to any address for TCP streams.
bool resolves(const std::wstring& host);

}  // namespace VL::Vettor
