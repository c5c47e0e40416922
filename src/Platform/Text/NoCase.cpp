/*
 * Compares and folds wide text one character at a time, so a fold never changes the length of the
 * text.
 */
#include "Platform/Text/NoCase.h"

#include <cwctype>

namespace VL::Platform::Text {

namespace {

bool sameFolded(wchar_t a, wchar_t b)
{
    return a == b || std::towupper(static_cast<wint_t>(a)) == std::towupper(static_cast<wint_t>(b));
}

}  // namespace

bool equalsNoCase(std::wstring_view a, std::wstring_view b)
{
    // With equal lengths, a matching prefix is the whole text.
    return a.size() == b.size() && startsWithNoCase(a, b);
}

bool startsWithNoCase(std::wstring_view text, std::wstring_view prefix)
{
    // This check keeps text[i] in range; an empty prefix matches any text.
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (!sameFolded(text[i], prefix[i])) return false;
    return true;
}

std::wstring lowerCase(std::wstring text)
{
    for (auto& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

std::wstring upperCase(std::wstring text)
{
    for (auto& c : text) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return text;
}

}  // namespace VL::Platform::Text
