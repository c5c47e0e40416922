#pragma once
// Starting the notification window program: its arguments as a vector (each value one
// argument, whatever characters it holds), the program beside the tray program's own file,
// and the running child, which can be asked to close, waited for and killed.
#include <memory>
#include <string>
#include <vector>

namespace VL::Platform {
class StartedProcess;
}

namespace VL::Tray {

struct PageRequest {
    std::wstring uiFolder;   // the installed web folder, without its trailing separator
    std::wstring page;
    std::wstring width;
    std::wstring height;
    std::wstring locale;
    std::wstring l10nFile;
    long long parent = 0;    // the tray program's process id
};

// The window program's arguments after its own name: --messagepath=unused, --path=, --page=,
// --x=, --y=, --locale=, --l10n=, --parent= (values as given, no quoting).
std::vector<std::wstring> chimeboxArguments(const PageRequest& request);

// The one command line that the platform's start routine splits back into exactly `arguments`
// (quoting and backslashes by its rules), so no value can add or change an argument.
std::wstring commandLineOf(const std::vector<std::wstring>& arguments);

// "<folder of this program>/Chimebox.exe".
std::wstring chimeboxProgram();

class ChimeboxProcess {
public:
    // nullptr with `failure` set when the program could not be started.
    static std::unique_ptr<ChimeboxProcess> start(const std::wstring& program, const std::vector<std::wstring>& arguments,
                                                  std::string& failure);
    ~ChimeboxProcess();   // a child still running is left running and reaped when it ends

    int pid() const;
    bool ended() const;
    // Asks the child to close (false when that could not be asked).
    bool askToClose() const;
    // True when the child ended within timeoutMs.
    bool waitForEnd(int timeoutMs) const;
    void kill();

private:
    explicit ChimeboxProcess(std::unique_ptr<VL::Platform::StartedProcess> process);
    std::unique_ptr<VL::Platform::StartedProcess> _process;
};

}  // namespace VL::Tray
