/*
 * Declares the command line options to the parser, turns the parsed values into an Options record
 * and reports bad input. Every value is declared as text and numbers are converted here, so a
 * malformed number becomes 0 instead of failing the parse. describeOptions must run before the
 * line is parsed; the reading and reporting functions work on the parsed result. Both go through
 * the same number conversion, so what is reported as bad is what is read as 0.
 */
#include "Chimebox/Options.h"

#include <wx/cmdline.h>

#include "Platform/Console/UsageError.h"

#include <cwchar>
#include <cerrno>
#include <climits>
#include <iostream>

namespace VL::Chimebox {

namespace {

struct OptionText {
    const char* name;
    const char* description;
};

const OptionText kOptions[] = {
    {"messagepath", "Shared memory address for secure communication."},
    {"path", "HTML path for the UI content that is displayed."},
    {"page", "the webpage to display."},
    {"datapath", "the XML data located."},
    {"x", "x size of dlg"},
    {"y", "y size of dlg."},
    {"parent", "handle of the parent process"},
    {"l10n", "L10N file"},
    {"locale", "Define UI local to use L10N file."},
};

// An option that was not given and one given with an empty value both come back as an empty
// string.
std::wstring valueOf(const wxCmdLineParser& parser, const char* name)
{
    wxString value;
    return parser.Found(name, &value) ? value.ToStdWstring() : std::wstring();
}

}  // namespace

void describeOptions(wxCmdLineParser& parser)
{
    for (const OptionText& option : kOptions)
        parser.AddOption(option.name, option.name, option.description, wxCMD_LINE_VAL_STRING,
                         wxCMD_LINE_PARAM_OPTIONAL);
    parser.SetSwitchChars("-");
}

Options readOptions(const wxCmdLineParser& parser)
{
    Options options;
    options.messagepath = valueOf(parser, "messagepath");
    options.uipath = valueOf(parser, "path");
    options.page = valueOf(parser, "page");
    options.l10n = valueOf(parser, "l10n");
    options.locale = valueOf(parser, "locale");
    options.x = decimalOrZero(valueOf(parser, "x"));
    options.y = decimalOrZero(valueOf(parser, "y"));
    options.parent = decimalOrZero(valueOf(parser, "parent"));
    return options;
}

// The 0 is meaningful to the users of these values: a size of 0 selects the window's default and a
// parent of 0 names no parent.
std::int32_t decimalOrZero(const std::wstring& text) { return decimal(text).value_or(0); }

std::optional<std::int32_t> decimal(const std::wstring& text)
{
    wchar_t* end = nullptr;
    // The conversion sets errno on overflow but does not clear it on success, so an old ERANGE
    // would reject a good number.
    errno = 0;
    const long long value = std::wcstoll(text.c_str(), &end, 10);
    // An end still at the start means no digits were found. The 32-bit check is separate because
    // 3000000000 fits long long without ERANGE, yet must not be cut down by the cast. "12px"
    // passes as 12.
    if (end == text.c_str() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

void tellUser(const std::string& what) { VL::Platform::Console::tellUsageError(std::cerr, "Chimebox.exe", what); }

bool tellOptionFaults(const wxCmdLineParser& parser)
{
    using VL::Platform::Console::badValue;
    const struct {
        const char* name;
        const char* expected;
    } numbers[] = {{"x", "a width in pixels"}, {"y", "a height in pixels"}, {"parent", "a process id"}};
    for (const auto& number : numbers) {
        wxString value;
        // A typed "0" is a valid number and stays silent; an option left out is not reported
        // either.
        if (parser.Found(number.name, &value) && !decimal(value.ToStdWstring()))
            tellUser(badValue(std::string("--") + number.name, std::string(number.expected) + " (decimal)",
                              std::string(value.utf8_str())) + "; 0 is taken");
    }
    // Checked after the numbers, so one run shows the number faults as well as the missing path.
    if (valueOf(parser, "path").empty()) {
        tellUser("the option '--path' (the installed web folder) is required");
        return false;
    }
    return true;
}

}  // namespace VL::Chimebox
