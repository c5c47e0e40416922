// vldriver: the stand-in for the kernel driver VlDriver.
//   vldriver [--socket PATH] [--control PATH] [--stdin] [--watch FOLDER]... [--deadline-ms N]
// --socket     the device socket (default $VL_RUNTIME_DIR/VlDriver.sock)
// --control    a Unix socket for scripted events (JSON lines, see ScriptCommands.h)
// --stdin      scripted events on standard input, replies on standard output; the driver
//              ends with its input
// --watch      hold the program starts of files in FOLDER (fanotify), repeatable
// --deadline-ms answer a held start with allow after N ms without verdict (default: the
//              session's own deadline, 10,000 ms)
#include <cstdlib>
#include <iostream>
#include <string>

#include "DriverServer.h"

int main(int argc, char** argv) {
    VlDriver::DriverOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--socket" && hasValue) {
            options.socketPath = argv[++i];
        } else if (arg == "--control" && hasValue) {
            options.controlPath = argv[++i];
        } else if (arg == "--stdin") {
            options.scriptOnStdin = true;
        } else if (arg == "--watch" && hasValue) {
            options.watchFolders.push_back(argv[++i]);
        } else if (arg == "--deadline-ms" && hasValue) {
            options.deadlineMs = std::atoi(argv[++i]);
            if (options.deadlineMs <= 0) {
                std::cerr << "vldriver: --deadline-ms needs a positive number\n";
                return 2;
            }
        } else {
            std::cerr << "usage: vldriver [--socket PATH] [--control PATH] [--stdin] "
                         "[--watch FOLDER]... [--deadline-ms N]\n";
            return 2;
        }
    }
    VlDriver::DriverServer server(std::move(options));
    std::string error;
    if (!server.start(error)) {
        std::cerr << "vldriver: " << error << "\n";
        return 1;
    }
    return server.run();
}
