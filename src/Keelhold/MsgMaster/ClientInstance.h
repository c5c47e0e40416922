#pragma once
// One started tray program as the messenger master keeps it: the user key, the client process
// (our child: its pidfd and start gate), the user's process it was started from, the block,
// the path file and the cached UI state. Destroying it ends the client: a graceful shutdown
// (701, then a wait for its end), SIGKILL when that fails; the path file is removed as the
// user when the client left it behind; the child is reaped.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Keelhold/MsgMaster/MsgMaster.h"
#include "Keelhold/MsgMaster/ServiceSharedMem.h"
#include "Platform/Process/ProcessHandle.h"
#include "Platform/Process/StartProcess.h"
#include "Platform/Token/Token.h"

class ClientInstance {
public:
    ClientInstance(std::wstring key, const MsgMaster::Timings& timings);
    virtual ~ClientInstance();
    ClientInstance(const ClientInstance&) = delete;
    ClientInstance& operator=(const ClientInstance&) = delete;

    // Ends the client (see above); returns 1.
    int shutdown(int timeoutMs, bool graceful);
    // SIGKILL now, no message: a client that failed before it ran.
    void kill();
    // True once the client process has ended (or there never was one).
    bool hasEnded() const;

    const std::wstring& key() const { return _key; }
    pid_t processId() const { return _processId; }
    ServiceSharedMem* block() const { return _block.get(); }
    const std::wstring& commandLine() const { return _commandLine; }
    const std::filesystem::path& tempFile() const { return _tempFile; }
    // The client's pidfd; null before the start and after the shutdown.
    const VL::Platform::ProcessHandle* process() const { return _process ? _process->handle().get() : nullptr; }

private:
    friend class MsgMaster;
    friend class MsgMasterAccess;

    void removeTempFile();

    std::wstring _key;
    pid_t _processId = 0;
    std::unique_ptr<VL::Platform::StartedProcess> _process;   // process and "thread" handle
    pid_t _parentProcessId = 0;
    std::shared_ptr<VL::Platform::ProcessHandle> _userProcess;
    std::uint32_t _logonType = 0;
    std::unique_ptr<ServiceSharedMem> _block;
    std::wstring _commandLine;
    std::wstring _uiState;

    // Who the client runs as: its own starts (1002) get this identity, its kills (1003) are
    // limited to this uid's processes. No identity: the service's own (lower-layer tests).
    uid_t _uid = 0;
    std::optional<VL::Platform::StartIdentity> _identity;
    std::shared_ptr<VL::Platform::Token> _token;   // acts as the user for the path file
    std::filesystem::path _tempFile;
    int _shutdownAckMs;
    int _exitWaitMs;
};
