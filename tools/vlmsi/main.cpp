// vlmsi: the installer's part on Linux. Loads the custom-action library, holds the session's
// properties, runs actions by name and prints what they did; stores the uninstallation password.
#include "HostCommandLine.h"
#include "PasswordInput.h"

#include "Platform/Installer/InstallerSession.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Secrets/PasswordHash.h"
#include "VlAgentCommon/Secrets/UninstallPassword.h"

#include <dlfcn.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace Installer = VL::Platform::Installer;
using VL::Platform::Text::fromUtf8;
using VL::Platform::Text::toUtf8;

namespace {

// The exit statuses. This kUsage is a number; the usage text of the same name is reached only as
// VL::Vlmsi::kUsage, so the qualifier decides which of the two is meant.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// The uninstallation dialog takes at most this many characters.
constexpr std::size_t kMaxPasswordChars = 1024;

using Action = unsigned int (*)(Installer::SessionHandle);

// The library stays mapped until the process ends: the toolkit it starts registers exit
// handlers inside the libraries it brought in.
class Library {
public:
    // RTLD_NOW resolves the library's functions here, so an unresolved one fails the load instead
    // of ending the process in the middle of an action. With RTLD_NODELETE the dlclose below gives
    // up the handle but leaves the code mapped.
    explicit Library(const std::string& path) : _handle(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {}
    ~Library() {
        if (_handle) ::dlclose(_handle);
    }
    // A copy would close the same handle a second time.
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool loaded() const { return _handle != nullptr; }
    // Call it only when loaded() is true: for glibc a null handle means a search through the
    // global symbols. The cast is unchecked, so a name that is exported with another signature is
    // still called as an Action.
    Action action(const std::string& name) const {
        return reinterpret_cast<Action>(::dlsym(_handle, name.c_str()));
    }

private:
    void* _handle;
};

// Written by length and not with "%s", so a NUL inside the text does not cut the field short.
void printField(const std::wstring& text) {
    const std::string bytes = toUtf8(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

// Runs in three stages: resolve the actions, fill the session, then run and print. A result line
// tells what an action returned; the exit status tells only whether the library and its actions
// could be loaded.
int call(const VL::Vlmsi::CallCommand& command) {
    Library library(command.library);
    if (!library.loaded()) {
        std::fprintf(stderr, "vlmsi: cannot load %s: %s\n", command.library.c_str(), ::dlerror());
        return kFailed;
    }
    // All names are looked up before the first action runs, so a misspelt last name does not leave
    // the earlier actions already carried out.
    std::vector<Action> actions;
    for (const auto& name : command.actions) {
        Action action = library.action(name);
        if (!action) {
            std::fprintf(stderr, "vlmsi: %s has no action %s\n", command.library.c_str(), name.c_str());
            return kFailed;
        }
        actions.push_back(action);
    }

    // The properties go in before the refusals are set, so a name given both as NAME=VALUE and to
    // --refuse-set still gets its starting value.
    Installer::PropertySession session;
    for (const auto& [name, value] : command.properties) session.set(fromUtf8(name), fromUtf8(value));
    for (const auto& name : command.refusedSets) session.refuseSet(fromUtf8(name));
    // Called while an action is running, so its message lines stand ahead of that action's result
    // line. The flush hands each line on even if the action later ends the process.
    session.onMessage([](int number, const std::wstring& caption, const std::wstring& text) {
        std::printf("message\t%d\t", number);
        printField(caption);
        std::fputc('\t', stdout);
        printField(text);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });

    for (std::size_t i = 0; i < actions.size(); ++i) {
        // A nonzero result neither stops the loop nor changes the exit status; whoever reads the
        // result lines has to judge it.
        const unsigned int result = actions[i](session.handle());
        std::printf("result\t%s\t%u\n", command.actions[i].c_str(), result);
        std::fflush(stdout);
    }
    for (const auto& [name, value] : session.properties()) {
        std::fputs("property\t", stdout);
        printField(name);
        std::fputc('\t', stdout);
        printField(value);
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
    return kDone;
}

int installPassword() {
    auto password = VL::Vlmsi::readPasswordLine();
    // No input at all and an empty line are treated alike, and both count as a bad command line.
    if (!password || password->empty()) {
        std::fputs("vlmsi: no password on standard input\n", stderr);
        return kUsage;
    }
    bool valid = true;
    // The wide copy serves only to check the encoding and to count characters instead of bytes
    // ("é" is two bytes but one character). What gets stored is the UTF-8 text.
    std::wstring wide = fromUtf8(*password, &valid);
    const std::size_t chars = wide.size();
    // Wiped ahead of the test below, so that both ways out have it behind them; the size is taken
    // first because the test still needs it.
    VL::Secrets::wipe(wide);
    if (!valid || chars > kMaxPasswordChars) {
        VL::Secrets::wipe(*password);
        std::fprintf(stderr, "vlmsi: the password must be UTF-8 text of at most %zu characters\n", kMaxPasswordChars);
        return kUsage;
    }
    const bool stored = VL::Secrets::storeUninstallPassword(*password);
    VL::Secrets::wipe(*password);
    if (!stored) {
        std::fputs("vlmsi: the password could not be stored\n", stderr);
        return kFailed;
    }
    return kDone;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    VL::Vlmsi::Command command;
    try {
        command = VL::Vlmsi::parseCommandLine(args);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "vlmsi: %s\n%s", e.what(), VL::Vlmsi::kUsage);
        return kUsage;
    }
    // Help that was asked for goes to standard output with status 0, while the same text after an
    // error goes to standard error with status 2.
    if (std::holds_alternative<VL::Vlmsi::HelpCommand>(command)) {
        std::fputs(VL::Vlmsi::kUsage, stdout);
        return kDone;
    }
    if (std::holds_alternative<VL::Vlmsi::InstallPasswordCommand>(command)) return installPassword();
    return call(std::get<VL::Vlmsi::CallCommand>(command));
}
