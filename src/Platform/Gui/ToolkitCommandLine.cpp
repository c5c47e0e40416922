#include "Platform/Gui/ToolkitCommandLine.h"

#include <wx/cmdline.h>
#include <wx/msgout.h>

#include <cstdio>

namespace VL::Platform::Gui {

namespace {

// The parser writes through the process's message output; before the toolkit starts there is
// none, so one is lent for the time of a call.
class LentOutput {
public:
    explicit LentOutput(FILE* stream) : _output(stream), _previous(wxMessageOutput::Set(&_output)) {}
    ~LentOutput() { wxMessageOutput::Set(_previous); }
    LentOutput(const LentOutput&) = delete;
    LentOutput& operator=(const LentOutput&) = delete;

private:
    wxMessageOutputStderr _output;
    wxMessageOutput* _previous;
};

}  // namespace

std::optional<int> answerCommandLine(int argc, char** argv, const std::function<void(wxCmdLineParser&)>& describe,
                                     CommandLineExits exits,
                                     const std::function<std::optional<int>(const wxCmdLineParser&)>& check)
{
    wxCmdLineParser parser(argc, argv);
    describe(parser);
    parser.AddSwitch("h", "help", "Show this help and end.", wxCMD_LINE_OPTION_HELP);
    int parsed = 0;
    {
        LentOutput errors(stderr);
        parsed = parser.Parse(false);
        if (parsed > 0) parser.Usage();
    }
    if (parsed > 0) return exits.refused;
    if (parsed < 0) {
        LentOutput help(stdout);
        parser.Usage();
        return exits.help;
    }
    if (check) return check(parser);
    return std::nullopt;
}

}  // namespace VL::Platform::Gui
