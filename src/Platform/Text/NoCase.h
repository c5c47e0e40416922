#pragma once
// Wide text compared as Windows compares names ordinally, ignoring case: character by
// character, each upper-cased by towupper in the process's locale. No program of the system
// sets a locale, so in the "C" locale only ASCII letters fold.
#include <string>
#include <string_view>

namespace VL::Platform::Text {

bool equalsNoCase(std::wstring_view a, std::wstring_view b);
bool startsWithNoCase(std::wstring_view text, std::wstring_view prefix);
// Each character folded by towlower / towupper, as the comparisons above fold.
std::wstring lowerCase(std::wstring text);
std::wstring upperCase(std::wstring text);

}  // namespace VL::Platform::Text
