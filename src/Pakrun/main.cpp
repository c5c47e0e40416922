// Pakrun.exe: the installer helper (see Pakrun.h). The result is the exit status: a Windows
// Installer error number's low byte.
#include <iostream>
#include <string>
#include <vector>

#include "Pakrun/Pakrun.h"
#include "Platform/Console/UsageError.h"
#include "Platform/Process/ExitCodes.h"
#include "Platform/Text/Utf.h"

int main(int argc, char** argv)
{
    if (argc == 2 && VL::Platform::Console::asksForHelp(argc, argv)) {
        std::cout << VL::Pakrun::kHelp;
        return 0;
    }
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.push_back(VL::Platform::Text::fromUtf8(argv[i]));
    return VL::Platform::toExitStatus(VL::Pakrun::run(args, std::cerr));
}
