#pragma once
// The command line of a toolkit program, decided before the toolkit starts: starting it needs
// a display, and a person who asks for the help or mistypes an option should get the answer
// without one. The toolkit's own parser reads the line with the program's option table (so it
// is taken exactly as the program's start-up takes it again later), with "-h" and "--help"
// added: the help goes to standard output, a refused line to standard error with the usage.
#include <functional>
#include <optional>

class wxCmdLineParser;

namespace VL::Platform::Gui {

struct CommandLineExits {
    int help;      // after the help
    int refused;   // after a refused line
};

// nullopt when the program goes on to start the toolkit; else the code to end with at once.
// `describe` fills in the option table; `check`, when given, looks at a parsed line and may end
// the program itself (it then writes its own message).
std::optional<int> answerCommandLine(int argc, char** argv, const std::function<void(wxCmdLineParser&)>& describe,
                                     CommandLineExits exits,
                                     const std::function<std::optional<int>(const wxCmdLineParser&)>& check = {});

}  // namespace VL::Platform::Gui
