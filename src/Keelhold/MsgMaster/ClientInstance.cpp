/*
 * Manages the end of one client process together with its shared memory block and temporary file.
 * shutdown first asks through the block, then kills when there is no answer or no exit in time,
 * and the destructor runs it before it gives up the file and the block.
 */
#include "Keelhold/MsgMaster/ClientInstance.h"

#include <system_error>

#include "Keelhold/ProcessProvider/ImpersonateUser.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

using VL::Enums::LogLevel;

ClientInstance::ClientInstance(std::wstring key, const MsgMaster::Timings& timings)
    : _key(std::move(key)), _shutdownAckMs(timings.shutdownAckMs), _exitWaitMs(timings.exitWaitMs)
{
    DbgPrint("AgentInstance Constructor called\n");
}

ClientInstance::~ClientInstance()
{
    DbgPrint("AgentInstance Destructor called\n");
    _userProcess.reset();
    // This must precede the release of the block, through which the shutdown message is sent.
    if (_process) shutdown(_shutdownAckMs, true);
    removeTempFile();
    ReleaseSharedMemBlock(_block);
}

bool ClientInstance::hasEnded() const
{
    // An instance without a process counts as ended too.
    return !_process || !_process->handle()->isAlive();
}

void ClientInstance::kill()
{
    if (_process) _process->kill();
}

// Returns 1 on every path. A graceful call falls back to a forced one at most once, because the
// forced call never recurses; the exit wait can thus run twice.
int ClientInstance::shutdown(int timeoutMs, bool graceful)
{
    if (!_process) return 1;
    if (!_process->handle()->isAlive()) {
        _process->waitExit(0);
        _process.reset();
        return 1;
    }
    if (graceful && _block) {
        putItemText(_block->block()->toClient, L"");
        std::wstring failure;
        if (SharedMemBlockSendMsg(_block.get(), _process->handle().get(), timeoutMs, MSG_SHARED_MEM_SHUTDOWN,
                                  failure)) {
            DbgPrint("agent ACKed shut down message\n");
        } else {
            DbgPrintW(L"could not gracefully shut down agent due to timeout. Error = %s\n", failure);
            DbgPrint("killing agent forcefully due to timeout\n");
            return shutdown(timeoutMs, false);
        }
    } else if (!graceful) {
        // SIGKILL: the exit code 42 of the original cannot be chosen here.
        _process->kill();
    }
    if (!_process->handle()->waitForExit(_exitWaitMs)) {
        DbgPrint("Client process did not terminate within the timeout\n");
        if (graceful) return shutdown(timeoutMs, false);
    }
    _process->waitExit(0);
    _process.reset();
    return 1;
}

void ClientInstance::removeTempFile()
{
    if (_tempFile.empty()) return;
    // As the user, so a link the user planted in the folder cannot turn this into a removal
    // the user could not do.
    VL::ProcessProvider::ImpersonateUser user(_token);
    // If the user can't be impersonated, the file and its remembered path are both kept.
    if (_token && !user.impersonated) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"Cannot remove temp. file=\"%s\" as its user",
               VL::Platform::Text::fromUtf8(_tempFile.string()));
        return;
    }
    // The error_code overload reports failure without throwing, which matters because the
    // destructor calls this.
    std::error_code error;
    std::filesystem::remove(_tempFile, error);
    _tempFile.clear();
}
