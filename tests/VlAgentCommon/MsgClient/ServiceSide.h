#pragma once
// The service's half of one block, made by the test: a sealed section, the five events, a
// stand-in service process (its pidfd is the client's descriptor 3; it ends when the test
// says so) and the path file. startPeer runs the real tray-program stand-in with the client's
// descriptors at the inherited numbers, as the service starts a tray program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/DeviceChannel/DeviceEvent.h"
#include "Platform/Process/ProcessHandle.h"
#include "Platform/SharedMemory/SharedSection.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/SharedMem/SharedMemBlock.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

extern char** environ;

namespace VL::Test {

struct Request {
    std::uint32_t opcode = 0;
    std::uint32_t value = 0;
    std::uint32_t result = 0;
    std::wstring text;
};

class ServiceSide {
public:
    using Event = std::shared_ptr<VL::Platform::DeviceEvent>;

    ServiceSide() {
        _section = VL::Platform::SharedSection::create(kSharedMemBlockSize);
        for (Event* e : {&toClientBell, &toClientAck, &toServiceBell, &toServiceAck, &masterBell})
            *e = VL::Platform::DeviceEvent::create();
        int gate[2];
        if (::pipe2(gate, O_CLOEXEC) != 0) return;
        _servicePid = ::fork();
        if (_servicePid == 0) {
            ::close(gate[1]);
            char c;
            while (::read(gate[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(gate[0]);
        _serviceGate = gate[1];
        _service = VL::Platform::ProcessHandle::open(_servicePid);
        block()->hTempFileClient = kInvalidHandleValue;
        writePathFile(L"4");
    }

    ~ServiceSide() {
        if (_peerPid > 0) {
            ::kill(_peerPid, SIGKILL);
            ::waitpid(_peerPid, nullptr, 0);
        }
        endService();
    }

    SharedMemBlock* block() const { return static_cast<SharedMemBlock*>(_section->data()); }
    std::filesystem::path pathFile() const { return _dir / "TmpVlMsg_1_1.tmp"; }
    std::filesystem::path reportFile() const { return _dir / "report.jsonl"; }

    // The path file's content as UTF-16LE, no terminator.
    void writePathFile(const std::wstring& text) {
        const auto bytes = VL::Platform::Text::toUtf16le(text);
        std::ofstream(pathFile(), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Hands the client this descriptor as its section instead of the block's.
    void replaceSection(int fd) { _sectionOverride = fd; }

    // Starts the stand-in with the script; fds 3..10 as a started tray program gets them.
    bool startPeer(const std::vector<std::string>& script) {
        std::ofstream(_dir / "script.txt") << joinLines(script);
        const int pathFd = ::open(pathFile().c_str(), O_RDONLY | O_CLOEXEC);
        const int sources[] = {_service ? _service->pollFd() : -1,
                               _sectionOverride >= 0 ? _sectionOverride : _section->fd(),
                               pathFd,
                               toClientBell->handle()->value(),
                               toClientAck->handle()->value(),
                               toServiceBell->handle()->value(),
                               toServiceAck->handle()->value(),
                               masterBell->handle()->value()};
        // Above the numbers the child gets, so no dup2 overwrites a later source.
        std::vector<int> high;
        for (int fd : sources) high.push_back(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 100));
        if (pathFd >= 0) ::close(pathFd);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (std::size_t i = 0; i < high.size(); ++i)
            if (high[i] >= 0) posix_spawn_file_actions_adddup2(&actions, high[i], ChildHandles::ServiceProcess + static_cast<int>(i));
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        env.push_back("VL_PEER_SCRIPT=" + (_dir / "script.txt").string());
        env.push_back("VL_PEER_REPORT=" + reportFile().string());
        std::vector<std::string> args = {std::string(VL_BINARY_DIR) + "/tests/peer/vl_tray_peer", "--locale", "en",
                                         "--messagepath", pathFile().string(), "--unknown"};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = ::posix_spawn(&_peerPid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : high)
            if (fd >= 0) ::close(fd);
        if (rc != 0) _peerPid = -1;
        if (_peerPid > 0) _peer = VL::Platform::ProcessHandle::open(_peerPid);
        return _peerPid > 0;
    }

    // The peer's exit status, nullopt while it runs after `timeoutMs`.
    std::optional<int> waitPeer(int timeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (_peerPid > 0) {
            int status = 0;
            if (::waitpid(_peerPid, &status, WNOHANG) == _peerPid) {
                _peerPid = -1;
                return status;
            }
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    void endService() {
        if (_serviceGate >= 0) ::close(_serviceGate);
        _serviceGate = -1;
        if (_servicePid > 0) ::waitpid(_servicePid, nullptr, 0);
        _servicePid = -1;
    }

    std::vector<nlohmann::json> report() const {
        std::vector<nlohmann::json> lines;
        std::ifstream in(reportFile());
        std::string line;
        while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line, nullptr, false));
        return lines;
    }
    std::vector<nlohmann::json> events(const std::string& kind) const {
        std::vector<nlohmann::json> found;
        for (const auto& line : report())
            if (line.is_object() && line.value("event", "") == kind) found.push_back(line);
        return found;
    }
    // Waits until the report holds `count` lines of `kind`.
    bool waitEvents(const std::string& kind, std::size_t count, int timeoutMs = 10000) const {
        return eventually([&] { return events(kind).size() >= count; }, std::chrono::milliseconds(timeoutMs));
    }

    // The service's send: text and opcode into item 0, bell, then the acknowledgement or the
    // client's end.
    VL::Platform::DeviceEvent::PairWait send(std::uint32_t opcode, const std::wstring& text, std::uint32_t value = 0,
                                             int timeoutMs = 10000) {
        putItemText(block()->toClient, text);
        block()->toClient.opcode = opcode;
        block()->toClient.value = value;
        toClientBell->set();
        const auto answer = toClientAck->waitOr(_peer ? _peer->pollFd() : -1, timeoutMs);
        if (answer != VL::Platform::DeviceEvent::PairWait::Signalled) toClientBell->reset();
        return answer;
    }

    // The next request of the client: the master bell, then item 1's bell; not acknowledged.
    std::optional<Request> takeRequest(int timeoutMs = 10000) {
        if (masterBell->wait(timeoutMs) != VL::Platform::DeviceEvent::WaitResult::Signalled) return std::nullopt;
        if (!toServiceBell->tryConsume()) return std::nullopt;
        SharedMemItem copy;
        std::memcpy(&copy, &block()->toService, sizeof copy);
        return Request{copy.opcode, copy.value, copy.result, takeItemText(copy)};
    }

private:
    static std::string joinLines(const std::vector<std::string>& lines) {
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
    }

    TempDir _dir;
    std::unique_ptr<VL::Platform::SharedSection> _section;
    int _sectionOverride = -1;
    pid_t _servicePid = -1;
    int _serviceGate = -1;
    std::shared_ptr<VL::Platform::ProcessHandle> _service;
    pid_t _peerPid = -1;
    std::shared_ptr<VL::Platform::ProcessHandle> _peer;

public:
    Event toClientBell, toClientAck, toServiceBell, toServiceAck, masterBell;
};

}  // namespace VL::Test
