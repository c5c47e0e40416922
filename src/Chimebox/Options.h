#pragma once
// Chimebox's command line: the option table and the values read from a parsed line.
#include <cstdint>
#include <optional>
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

// What a parsed line gets wrong, for the person who typed it, one line each on standard error
// ("Chimebox.exe: ..."): a number option that holds no number (it counts as 0, and the start
// goes on), and a missing "--path". False when the start is refused (no "--path").
bool tellOptionFaults(const wxCmdLineParser& parser);

// One line on standard error: "Chimebox.exe: <what>".
void tellUser(const std::string& what);

// Decimal text as the standard conversion reads it (leading blanks, a sign, digits, anything
// after them ignored); 0 when it holds no number or one outside 32 bits.
std::int32_t decimalOrZero(const std::wstring& text);
// The same; nullopt when it holds no number or one outside 32 bits.
std::optional<std::int32_t> decimal(const std::wstring& text);

}  // namespace VL::Chimebox
