#pragma once
// What the proxy selection tests run against: the scripted management server, real proxies
// (tinyproxy, microsocks) started on free loopback ports with their own configuration, peers that
// never answer, a main store with or without the SYSTEM row, and the agent's registry values.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Keelhold/Transfer/ProxySelector.h"
#include "Platform/File/UniqueFd.h"
#include "Platform/Process/ChildProcess.h"
#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Store/StoreFixture.h"
#include "support/TempDir.h"
#include "vlserver/ScriptedServer.h"

namespace VL::Test {

inline const std::wstring AgentKey = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent";
inline const std::wstring SecretsKey = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent\\Secrets";
inline const std::string ServerUuid = "5e7e0000-aaaa-bbbb-cccc-000000000001";

inline void setAgentValue(const std::wstring& name, const std::wstring& value, const std::wstring& key = AgentKey)
{
    ASSERT_TRUE(VL::Platform::Registry::writeValue(key, name, VL::Platform::Registry::Value::string(value)));
}

inline std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

inline VL::Transfer::ProxyCandidate candidate(const std::wstring& host, const std::wstring& type,
                                              const std::wstring& user = L"", const std::wstring& password = L"")
{
    VL::Transfer::ProxyCandidate c;
    c.host = host;
    c.type = type;
    c.user = user;
    c.password = password;
    return c;
}

// A loopback socket bound to port 0, listening or not; its port stays ours while it lives.
class LoopbackSocket {
public:
    explicit LoopbackSocket(bool listening)
    {
        _fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(_fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            (listening && ::listen(_fd.get(), 64) != 0) ||
            ::getsockname(_fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("no loopback port");
        }
        _port = ntohs(address.sin_port);
    }
    std::uint16_t port() const { return _port; }
    std::wstring host() const { return L"127.0.0.1:" + std::to_wstring(_port); }

private:
    VL::Platform::UniqueFd _fd;
    std::uint16_t _port = 0;
};

// A peer that takes connections (the kernel completes them) and never says a word.
using SilentPeer = LoopbackSocket;

// A port nothing listens on: connections are refused at once.
inline std::uint16_t deadPort()
{
    return LoopbackSocket(false).port();
}

inline bool acceptsConnections(std::uint16_t port)
{
    const VL::Platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A proxy program of ours, on a free port, stopped by its pid at the end.
class ProxyProgram {
public:
    static bool installed(const std::string& program) { return std::filesystem::exists(program); }

    // BasicAuth with user and password; CONNECT only to `connectPort` (0: no CONNECT at all).
    static std::unique_ptr<ProxyProgram> tinyproxy(const std::string& user, const std::string& password,
                                                   std::uint16_t connectPort)
    {
        auto proxy = std::unique_ptr<ProxyProgram>(new ProxyProgram());
        const auto config = proxy->_dir / "tinyproxy.conf";
        std::ofstream(config) << "Port " << proxy->_port << "\n"
                              << "Listen 127.0.0.1\nTimeout 10\nMaxClients 32\nAllow 127.0.0.1\n"
                              << "BasicAuth " << user << " " << password << "\n"
                              << "ConnectPort " << (connectPort ? connectPort : 1) << "\n"
                              << "LogLevel Critical\nDisableViaHeader Yes\n";
        proxy->start({TinyproxyPath, "-d", "-c", config.string()});
        return proxy;
    }

    // SOCKS5 that asks for user and password.
    static std::unique_ptr<ProxyProgram> microsocks(const std::string& user, const std::string& password)
    {
        auto proxy = std::unique_ptr<ProxyProgram>(new ProxyProgram());
        // It reports every connection on standard error; the shell's exec keeps the pid.
        proxy->start({"/bin/sh", "-c",
                      std::string("exec ") + MicrosocksPath + " -i 127.0.0.1 -p " + std::to_string(proxy->_port) +
                          " -u '" + user + "' -P '" + password + "' 2>/dev/null"});
        return proxy;
    }

    std::uint16_t port() const { return _port; }
    std::wstring host() const { return L"127.0.0.1:" + std::to_wstring(_port); }
    bool running() const { return _child && _child->pid() > 0; }
    void stop() { _child->stop(); }

    static constexpr const char* TinyproxyPath = "/usr/bin/tinyproxy";
    static constexpr const char* MicrosocksPath = "/usr/bin/microsocks";

private:
    ProxyProgram() : _port(deadPort()) {}

    void start(const std::vector<std::string>& arguments)
    {
        _child = std::make_unique<ChildProcess>(arguments);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!acceptsConnections(_port)) {
            if (std::chrono::steady_clock::now() > until) throw std::runtime_error("proxy did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    TempDir _dir;
    std::uint16_t _port;
    std::unique_ptr<ChildProcess> _child;
};

// The management server: every request is answered with the status and identity header set
// last (HEAD without a body).
class ManagementServer {
public:
    explicit ManagementServer(VL::TestServer::ServerOptions options = {}) : _server(std::move(options))
    {
        _server.setHandler([this](const VL::TestServer::RecordedRequest&) {
            std::lock_guard lock(_mutex);
            VL::TestServer::Answer answer;
            answer.status = _status;
            if (!_uuid.empty()) answer.headers.emplace_back("X-VELMX-Server-UUID", _uuid);
            return answer;
        });
    }
    void answer(int status, const std::string& uuid)
    {
        std::lock_guard lock(_mutex);
        _status = status;
        _uuid = uuid;
    }
    VL::TestServer::ScriptedServer& server() { return _server; }
    std::wstring baseUrl() const { return wide(_server.baseUrl()); }

private:
    std::mutex _mutex;
    int _status = 200;
    std::string _uuid = ServerUuid;
    VL::TestServer::ScriptedServer _server;
};

// The proxy variables of the process, all unset while the object lives.
class NoProxyEnvironment {
    ScopedEnv _a{"http_proxy", nullptr}, _b{"HTTP_PROXY", nullptr}, _c{"https_proxy", nullptr},
        _d{"HTTPS_PROXY", nullptr}, _e{"all_proxy", nullptr}, _f{"ALL_PROXY", nullptr}, _g{"no_proxy", nullptr},
        _h{"NO_PROXY", nullptr};
};

// One file of this user's ~/.config/environment.d for the life of the object; folders it had to
// make go with it.
class UserEnvironmentFile {
public:
    UserEnvironmentFile(const std::filesystem::path& home, const std::string& text)
    {
        std::filesystem::path folder = home;
        for (const char* part : {".config", "environment.d"}) {
            folder /= part;
            if (!std::filesystem::exists(folder)) {
                std::filesystem::create_directory(folder);
                _made.insert(_made.begin(), folder);
            }
        }
        _file = folder / ("zz-vl-proxy-test-" + std::to_string(::getpid()) + ".conf");
        std::ofstream(_file) << text;
    }
    ~UserEnvironmentFile()
    {
        std::error_code ec;
        std::filesystem::remove(_file, ec);
        for (const auto& folder : _made) std::filesystem::remove(folder, ec);
    }
    UserEnvironmentFile(const UserEnvironmentFile&) = delete;
    UserEnvironmentFile& operator=(const UserEnvironmentFile&) = delete;

private:
    std::filesystem::path _file;
    std::vector<std::filesystem::path> _made;  // innermost first
};

}  // namespace VL::Test
