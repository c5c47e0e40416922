/*
 * Builds the window program's command line and runs it as a child process. The arguments are
 * joined into one quoted line, which the start routine splits again, so the quoting must mirror
 * its rules exactly. A started child is wrapped in an object whose methods pass on to the
 * platform's process handle.
 */
#include "Trayden/Program/ChimeboxStart.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "Platform/Process/EndRequest.h"
#include "Platform/Process/StartProcess.h"
#include "Platform/Text/Utf.h"

extern char** environ;

namespace VL::Tray {

namespace {

// One argument as the start routine's splitter reads it back: in double quotes when it is
// empty or holds a blank, a tab or a quote; a quote escaped with a backslash, and every run
// of backslashes before a quote (or the closing quote) doubled.
std::wstring quoted(const std::wstring& argument)
{
    // Backslashes alone need no quoting: "C:\dir" goes out unchanged, since they have a special
    // meaning only before a quote.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // One backslash followed by a quote gives 1 * 2 + 1 = 3 backslashes and the quote,
            // which reads back as one of each.
            out.append(backslashes * 2 + 1, L'\\');
            out += L'"';
        } else {
            out.append(backslashes, L'\\');
            out += c;
        }
        backslashes = 0;
    }
    // A value that ends in a backslash, such as "a b\", gets it doubled here; otherwise it would
    // escape the closing quote and swallow the next argument.
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

}  // namespace

// The width travels as --x and the height as --y.
std::vector<std::wstring> chimeboxArguments(const PageRequest& request)
{
    return {
        L"--messagepath=unused",
        L"--path=" + request.uiFolder,
        L"--page=" + request.page,
        L"--x=" + request.width,
        L"--y=" + request.height,
        L"--locale=" + request.locale,
        L"--l10n=" + request.l10nFile,
        L"--parent=" + std::to_wstring(request.parent),
    };
}

std::wstring commandLineOf(const std::vector<std::wstring>& arguments)
{
    std::wstring line;
    for (const auto& argument : arguments) {
        if (!line.empty()) line += L' ';
        line += quoted(argument);
    }
    return line;
}

std::wstring chimeboxProgram()
{
    std::error_code error;
    // If the link cannot be read, the folder becomes "." and the result is the relative
    // "./Chimebox.exe".
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    const auto folder = error ? std::filesystem::path(".") : self.parent_path();
    return VL::Platform::Text::fromUtf8((folder / "Chimebox.exe").string());
}

ChimeboxProcess::ChimeboxProcess(std::unique_ptr<VL::Platform::StartedProcess> process) : _process(std::move(process)) {}

// Defined here because the header only declares StartedProcess, and unique_ptr needs the complete
// type to delete it.
ChimeboxProcess::~ChimeboxProcess() = default;

std::unique_ptr<ChimeboxProcess> ChimeboxProcess::start(const std::wstring& program,
                                                        const std::vector<std::wstring>& arguments,
                                                        std::string& failure)
{
    // The program's name goes first and through the same quoting, so a folder with a blank in it
    // stays one argument.
    std::vector<std::wstring> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    VL::Platform::StartRequest request;
    request.commandLine = commandLineOf(all);
    // Our own environment: the display, the session bus and the locale of this session.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) request.environment.emplace_back(*e);
    // Only an absolute HOME is taken; when it is unset, empty or relative, the child starts in
    // "/".
    const char* home = std::getenv("HOME");
    request.workingDirectory = home != nullptr && home[0] == '/' ? home : "/";
    auto started = VL::Platform::startProcess(request, failure);
    if (!started) return nullptr;
    // An object exists only for a child that was both started and resumed, which is why the
    // methods below use _process without a test.
    if (!started->resume(failure)) return nullptr;
    return std::unique_ptr<ChimeboxProcess>(new ChimeboxProcess(std::move(started)));
}

int ChimeboxProcess::pid() const { return static_cast<int>(_process->pid()); }

bool ChimeboxProcess::ended() const { return !_process->handle()->isAlive(); }

bool ChimeboxProcess::askToClose() const { return VL::Platform::askToEnd(*_process->handle()); }

bool ChimeboxProcess::waitForEnd(int timeoutMs) const { return _process->handle()->waitForExit(timeoutMs); }

void ChimeboxProcess::kill() { _process->kill(); }

}  // namespace VL::Tray
