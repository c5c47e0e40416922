// vlserver: a small local management server for demonstrations (options: --help).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <pthread.h>

#include "DemoPolicy.h"
#include "DemoServer.h"
#include "ScriptedServer.h"

namespace {

// The option names here, in the takesValue list and in the chain of main have to agree.
const char* const kUsage =
    "Usage: vlserver --listen ADDRESS:PORT [options]\n"
    "A small local management server for demonstrations (meant for 127.0.0.1 or ::1).\n"
    "\n"
    "  --listen A:P        address and port to listen on (127.0.0.1:8443, [::1]:0; port 0 picks one)\n"
    "  --tls-cert FILE     serve TLS with this PEM certificate chain (needs --tls-key)\n"
    "  --tls-key FILE      the certificate's PEM private key\n"
    "  --policy FILE       the MIME message served as the policy (without it: 204)\n"
    "  --deny-sha1 HEX     serve the demonstration policy, which denies this content (repeatable;\n"
    "                      instead of --policy)\n"
    "  --log-level L       the demonstration policy's agent log level (DEBUG, INFO, WARN, ERROR;\n"
    "                      without it the agent keeps its own)\n"
    "  --server-uuid U     the value of X-VELMX-Server-UUID (default: a fixed demo UUID)\n"
    "  --record-dir DIR    write each request to DIR/000001-METHOD.txt, ...; the newest 1000\n"
    "                      are kept, and of each body its first MiB\n"
    "  --record-max N      keep the newest N records instead\n"
    "  --port-file FILE    write the port listened on to FILE once listening\n"
    "  --help              this text\n"
    "\n"
    "Routes: HEAD any path 200; PUT .../client 201; GET or POST .../<machine>/<user> 200 with the\n"
    "policy; POST .../inventory/virtual... 200 with the policy; POST .../reports 204.\n"
    "SIGTERM or SIGINT stops the server.\n";

// Exit status 2 stands for a wrong command line. Failures after the options are accepted give 1,
// and a normal stop or --help gives 0.
int refuse(const std::string& why) {
    std::cerr << "vlserver: " << why << "\nTry 'vlserver --help'.\n";
    return 2;
}

// "127.0.0.1:8080" or "[::1]:8080"; false when malformed.
bool splitListen(const std::string& text, std::string& host, std::uint16_t& port) {
    // The last colon splits the text, since an IPv6 address has colons of its own: "[::1]:8080"
    // splits at index 5 into "[::1]" and "8080", and the brackets are then cut off.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
    }
    const std::string digits = text.substr(colon + 1);
    // At least one digit is certain from the check above, and five at most are let through, so
    // stoul can neither find nothing nor overflow. A value such as 99999 still gets this far and
    // fails the range check.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long value = std::stoul(digits);
    if (value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// An empty file gives true and an empty `content`; only a file that cannot be opened or a read
// error gives false.
bool readFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    content = text.str();
    return !in.bad();
}

// Written whole under a temporary name first, so a reader never sees half a number.
bool writePortFile(const std::string& path, std::uint16_t port) {
    const std::string temporary = path + ".tmp";
    {
        // The inner block closes the file before the rename, and the checked flush keeps a number
        // that was not written out, on a full disk for example, from replacing the old file.
        std::ofstream out(temporary, std::ios::trunc);
        out << port << "\n";
        if (!out.flush()) return false;
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    return !error;
}

}  // namespace

int main(int argc, char** argv) {
    VL::TestServer::ServerOptions server;
    VL::TestServer::DemoOptions demo;
    std::string listen, portFile, logLevel;
    std::vector<std::string> denied;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        // A new option must be named both here and in the chain below. Named only here, it would
        // take its value and silently drop it; named only below, it would be refused as unknown.
        const bool takesValue = arg == "--listen" || arg == "--tls-cert" || arg == "--tls-key" ||
                                arg == "--record-dir" || arg == "--policy" || arg == "--server-uuid" ||
                                arg == "--port-file" || arg == "--deny-sha1" || arg == "--record-max" ||
                                arg == "--log-level";
        if (!takesValue) return refuse("unknown option \"" + arg + "\"");
        if (!hasValue) return refuse(arg + " needs a value");
        // The next argument is taken whatever it looks like, so "--listen --tls-cert" makes
        // "--tls-cert" the address, which splitListen then refuses. A repeated option overwrites
        // its earlier value, except --deny-sha1, which collects them.
        const std::string value = argv[++i];
        if (arg == "--listen") listen = value;
        else if (arg == "--tls-cert") server.certFile = value;
        else if (arg == "--tls-key") server.keyFile = value;
        else if (arg == "--record-dir") demo.recordDir = value;
        else if (arg == "--server-uuid") demo.serverUuid = value;
        else if (arg == "--port-file") portFile = value;
        else if (arg == "--deny-sha1") denied.push_back(value);
        else if (arg == "--log-level") logLevel = value;
        else if (arg == "--record-max") {
            char* end = nullptr;
            const unsigned long long limit = std::strtoull(value.c_str(), &end, 10);
            // strtoull accepts a minus sign and wraps the number round, so the sign is refused by
            // hand. An empty value leaves `end` on the terminating zero and needs its own test. A
            // number too big for the type comes back as the largest value and fails the upper
            // limit.
            if (value.empty() || value[0] == '-' || *end != '\0' || limit == 0 || limit > 100000000ull) {
                return refuse("--record-max needs a number of records from 1, not \"" + value + "\"");
            }
            demo.recordLimit = static_cast<std::size_t>(limit);
        }
        else if (arg == "--policy") {
            std::string policy;
            if (!readFile(value, policy)) return refuse("cannot read the policy \"" + value + "\"");
            demo.policy = std::move(policy);
        }
    }
    // Rules between options are checked only after the whole command line is read, so their order
    // does not matter.
    if (listen.empty()) return refuse("--listen is required");
    if (!splitListen(listen, server.host, server.port)) {
        return refuse("--listen needs ADDRESS:PORT, not \"" + listen + "\"");
    }
    if (server.certFile.empty() != server.keyFile.empty()) return refuse("--tls-cert and --tls-key go together");
    if (demo.serverUuid.empty()) return refuse("--server-uuid needs a value");
    if (!logLevel.empty() && denied.empty()) return refuse("--log-level goes with --deny-sha1");
    if (!denied.empty()) {
        if (demo.policy) return refuse("--deny-sha1 and --policy exclude each other");
        try {
            // Built here and not in the loop, because --server-uuid and --log-level may follow
            // --deny-sha1. An invalid_argument from it counts as a usage error, with status 2.
            demo.policy = VL::TestServer::demoPolicy(denied, demo.serverUuid, logLevel);
        } catch (const std::invalid_argument& error) {
            return refuse(error.what());
        }
    }

    // Blocked before any thread starts, so every thread inherits it and only sigwait takes them.
    sigset_t stopSignals;
    // A signal that arrives before sigwait is reached stays pending and is taken there, so a stop
    // during start-up is not lost.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        // `routes` must be declared before `http`: the handler holds a reference to it, and locals
        // are destroyed in reverse order, so the server has joined its threads before the routes
        // go.
        VL::TestServer::DemoServer routes(std::move(demo));
        VL::TestServer::ScriptedServer http(server);
        http.setHandler([&routes](const VL::TestServer::RecordedRequest& request) {
            return routes.handle(request);
        });
        // The server listens since its constructor, so with port 0 the real port is known by now.
        // The handler is set already, so whoever waits for this file meets the routes and not the
        // default 404.
        if (!portFile.empty() && !writePortFile(portFile, http.port())) {
            std::cerr << "vlserver: cannot write the port file \"" << portFile << "\"\n";
            return 1;
        }
        // endl flushes, so a script reading the output through a pipe sees the address before
        // sigwait blocks.
        std::cout << "vlserver: listening on " << http.baseUrl() << std::endl;
        int signal = 0;
        sigwait(&stopSignals, &signal);
        http.stop();
        std::cout << "vlserver: stopped (" << routes.handled() << " requests)" << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "vlserver: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
