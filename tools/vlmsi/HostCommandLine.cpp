/*
 * Turns the argument list into one of the three alternatives of Command and holds the usage text
 * that main prints. The first argument picks the alternative; for "call", one pass from left to
 * right sorts everything after the library into actions, properties and refused names, and each
 * list keeps the order given. A command line that does not fit leaves as an exception whose text
 * main puts ahead of the usage text.
 */
#include "HostCommandLine.h"

#include <stdexcept>

namespace VL::Vlmsi {

const char* const kUsage =
    "usage: vlmsi call LIBRARY [--refuse-set NAME]... ACTION... [NAME=VALUE]...\n"
    "       vlmsi install-password\n"
    "\n"
    "call: loads the custom-action library, sets the installer properties given as NAME=VALUE,\n"
    "runs each ACTION (an exported function) in turn in one session and prints, as tab-separated\n"
    "lines in UTF-8:\n"
    "  message<TAB>N<TAB>CAPTION<TAB>TEXT   for each message box an action shows\n"
    "  result<TAB>ACTION<TAB>NUMBER         the Windows error number each action returned\n"
    "  property<TAB>NAME<TAB>VALUE          every property afterwards, sorted by name\n"
    "--refuse-set NAME makes every later setting of that property fail.\n"
    "\n"
    "install-password: reads the uninstallation password from standard input (one line, without\n"
    "echo on a terminal) and stores it hashed in the root-only key\n"
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent\\Secrets, value UninstallPWD.\n"
    "\n"
    "Exit status: 0 done, 1 the library or an action could not be loaded or the password not\n"
    "stored, 2 bad command line.\n";

Command parseCommandLine(const std::vector<std::string>& args) {
    if (args.empty()) throw std::invalid_argument("no command");
    const std::string& verb = args[0];
    if (verb == "-h" || verb == "--help" || verb == "help") return HelpCommand{};
    if (verb == "install-password") {
        if (args.size() != 1) throw std::invalid_argument("install-password takes no arguments");
        return InstallPasswordCommand{};
    }
    if (verb != "call") throw std::invalid_argument("unknown command: " + verb);
    if (args.size() < 2) throw std::invalid_argument("call needs a library");
    CallCommand call;
    call.library = args[1];
    // Each argument is judged by itself, so the kinds may be mixed: "A=1 Run B=2" gives the
    // properties A and B and the action Run.
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--refuse-set") {
            // The increment steps onto the name, so the next round does not take it for an action;
            // the size test has to come before args[i] is read.
            if (++i == args.size() || args[i].empty()) throw std::invalid_argument("--refuse-set needs a name");
            call.refusedSets.push_back(args[i]);
            continue;
        }
        // Only the first "=" splits: "A=b=c" is A with the value "b=c", and "A=" is A with an
        // empty value. This comes before the test for "-", so "-x=1" is a property named "-x".
        const auto equals = arg.find('=');
        if (equals == 0) throw std::invalid_argument("a property needs a name: " + arg);
        if (equals != std::string::npos) {
            call.properties.emplace_back(arg.substr(0, equals), arg.substr(equals + 1));
        } else if (arg.empty() || arg[0] == '-') {
            throw std::invalid_argument("unknown option: " + arg);
        } else {
            call.actions.push_back(arg);
        }
    }
    if (call.actions.empty()) throw std::invalid_argument("call needs at least one action");
    return call;
}

}  // namespace VL::Vlmsi
