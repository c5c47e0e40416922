/*
 * Builds the page's file URL from folder, page and per-user folder. Each piece is encoded on its
 * own before joining, so the separators added here are the ones that keep their meaning.
 */
#include "Chimebox/PageUrl.h"

#include "Platform/Text/Utf.h"

namespace VL::Chimebox {

namespace {

bool unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Widens byte by byte, which is right only for ASCII; the output of the encoder is always that.
std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// `keep`: further characters that stay as they are.
std::string encode(const std::wstring& text, const std::string& keep)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned so that those from 0x80 up give valid table indexes below:
    // 0xC3 becomes "%C3".
    for (const unsigned char c : VL::Platform::Text::toUtf8(text)) {
        if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

std::string percentEncode(const std::wstring& text, bool keepSlash) { return encode(text, keepSlash ? "/" : ""); }

std::wstring pageTail(const std::wstring& page, const std::wstring& datapath)
{
    const std::wstring userPath = widen(percentEncode(datapath, true));
    const auto query = page.find(L'?');
    // The page is expected unencoded: a "%" already in it becomes "%25".
    if (query == std::wstring::npos) return widen(percentEncode(page, true)) + L"?&userPath=" + userPath;
    // Only the first "?" splits. "about.html?&selftest=1" with "/home/a b" gives
    // "about.html?&selftest=1&userPath=/home/a%20b".
    return widen(percentEncode(page.substr(0, query), true)) + L"?" + widen(encode(page.substr(query + 1), "&=/")) +
           L"&userPath=" + userPath;
}

std::wstring pageUrl(const std::wstring& uipath, const std::wstring& page, const std::wstring& datapath)
{
    // No separator is put between folder and page, so uipath has to end in "/".
    return L"file://" + widen(percentEncode(uipath, true)) + pageTail(page, datapath);
}

}  // namespace VL::Chimebox
