#pragma once
// Chimebox's command line: the option table and the values read from a parsed line.
#include <cstdint>
#include <string>

class wxCmdLineParser;

namespace VL::Chimebox {

struct Options {
    std::wstring messagepath, uipath, page, l10n, locale;
    std::int32_t x = 0, y = 0, parent = 0;
};

// Every option takes a text value, is optional and has the same short and long name; "-" is
// the only switch character.
void describeOptions(wxCmdLineParser& parser);
Options readOptions(const wxCmdLineParser& parser);

// Decimal text as the standard conversion reads it (leading blanks, a sign, digits, anything
// after them ignored); 0 when it holds no number or one outside 32 bits.
std::int32_t decimalOrZero(const std::wstring& text);

}  // namespace VL::Chimebox
