/*
 * Builds and releases the memory block and the four events one client shares with the service, and
 * sends messages through them. CreateSharedMemBlock fills in the service's own descriptor numbers;
 * childDescriptors says which descriptor the client gets under which number. Once the client
 * process exists, DuplicateAllHandlesforChild writes those client-side numbers into the block and
 * the section's number into the path file. After that SharedMemBlockSendMsg can ring the client
 * and wait for its answer.
 */
#include "Keelhold/MsgMaster/ServiceSharedMem.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/DeviceChannel/DeviceStatus.h"
#include "Platform/File/WriteAll.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/SharedMem/AckWait.h"

using VL::Enums::LogLevel;
using VL::Platform::DeviceEvent;

namespace {

std::uint64_t numberOf(const std::shared_ptr<DeviceEvent>& event)
{
    // Widened with its sign: 7 stays 7, while -1 would become all 64 bits set.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(event->handle()->value()));
}

}  // namespace

std::vector<std::pair<int, int>> ServiceSharedMem::childDescriptors(int servicePidfd, int tempFileFd,
                                                                    int masterBellFd) const
{
    // Each pair is the number in the client, then our descriptor. The first numbers must be the
    // ones DuplicateAllHandlesforChild writes into the block, or the client would use the wrong
    // descriptors.
    return {
        {ChildHandles::ServiceProcess, servicePidfd},
        {ChildHandles::Section, _section->fd()},
        {ChildHandles::TempFile, tempFileFd},
        {ChildHandles::ToClientBell, _toClientBell->handle()->value()},
        {ChildHandles::ToClientAck, _toClientAck->handle()->value()},
        {ChildHandles::ToServiceBell, _toServiceBell->handle()->value()},
        {ChildHandles::ToServiceAck, _toServiceAck->handle()->value()},
        {ChildHandles::MasterBell, masterBellFd},
    };
}

std::unique_ptr<ServiceSharedMem> CreateSharedMemBlock()
{
    std::unique_ptr<ServiceSharedMem> shared(new ServiceSharedMem());
    shared->_section = VL::Platform::SharedSection::create(kSharedMemBlockSize);
    if (!shared->_section) return nullptr;
    shared->_block = static_cast<SharedMemBlock*>(shared->_section->data());
    // Zero in a client-side field means not handed over yet. The path file's field is the
    // exception and uses kInvalidHandleValue, which is why it is set separately.
    std::memset(shared->_block, 0, kSharedMemBlockSize);
    shared->_block->hTempFileClient = kInvalidHandleValue;

    shared->_toClientBell = DeviceEvent::create();
    shared->_toClientAck = DeviceEvent::create();
    shared->_toServiceBell = DeviceEvent::create();
    shared->_toServiceAck = DeviceEvent::create();
    // Whatever was made closes with `shared`.
    if (!shared->_toClientBell || !shared->_toClientAck || !shared->_toServiceBell || !shared->_toServiceAck)
        return nullptr;

    SharedMemBlock& block = *shared->_block;
    block.toClient.hBellService = numberOf(shared->_toClientBell);
    block.toClient.hAckService = numberOf(shared->_toClientAck);
    block.toService.hBellService = numberOf(shared->_toServiceBell);
    block.toService.hAckService = numberOf(shared->_toServiceAck);
    return shared;
}

void ReleaseSharedMemBlock(std::unique_ptr<ServiceSharedMem>& block)
{
    if (!block) return;
    // Closed explicitly, because another holder of the shared_ptr could keep an event alive beyond
    // the block. A null event is skipped.
    for (const auto* event : {&block->_toClientBell, &block->_toClientAck, &block->_toServiceBell,
                              &block->_toServiceAck})
        if (*event) (*event)->close();
    block.reset();
}

std::vector<std::uint8_t> sectionNumberText(std::int64_t sectionNumber)
{
    const std::string digits = std::to_string(sectionNumber);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(digits.size() * 2);
    // Each digit becomes a UTF-16 little-endian unit, with no terminator: 12 gives the bytes 31 00
    // 32 00 in hex.
    for (char c : digits) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(0);
    }
    return bytes;
}

bool DuplicateAllHandlesforChild(const VL::Platform::ProcessHandle& client, ServiceSharedMem& shared,
                                 VL::Platform::UniqueFd& tempFile, std::wstring& failure)
{
    failure.clear();
    SharedMemBlock& block = *shared.block();
    // Undoes the client-side fields and closes the path file, whichever step failed. It returns
    // false so that each check can return it directly; the service's own event numbers stay valid.
    const auto fail = [&](const wchar_t* checkPoint) {
        failure = checkPoint;
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"%s", failure);
        // Nothing entered the client but its inherited copies, which end with it; only our
        // view of them is undone.
        block.hServiceProcessClient = 0;
        block.hClientProcessService = 0;
        block.hTempFileClient = kInvalidHandleValue;
        for (SharedMemItem* item : {&block.toClient, &block.toService}) {
            item->hBellClient = 0;
            item->hAckClient = 0;
        }
        block.hMasterBellClient = 0;
        tempFile.reset();
        return false;
    };

    if (!client.isAlive()) return fail(L"DuplicateAllHandlesforChild check point: 1.0");
    block.hServiceProcessClient = ChildHandles::ServiceProcess;
    // Unlike its neighbours this is our own descriptor number, not one that means anything in the
    // client.
    block.hClientProcessService = static_cast<std::uint64_t>(client.pollFd());
    if (!tempFile) return fail(L"DuplicateAllHandlesforChild check point: 3");
    block.hTempFileClient = ChildHandles::TempFile;
    // The number written is the one the section has inside the client, not our descriptor for it.
    const std::vector<std::uint8_t> digits = sectionNumberText(ChildHandles::Section);
    // The close is checked as well, since a write error may show only there. On success the path
    // file is therefore already closed for the caller.
    if (!VL::Platform::writeAll(tempFile.get(), digits.data(), digits.size()) || !tempFile.close())
        return fail(L"DuplicateAllHandlesforChild check point: 4");
    block.toClient.hBellClient = ChildHandles::ToClientBell;
    block.toClient.hAckClient = ChildHandles::ToClientAck;
    block.toService.hBellClient = ChildHandles::ToServiceBell;
    block.toService.hAckClient = ChildHandles::ToServiceAck;
    block.hMasterBellClient = ChildHandles::MasterBell;
    return true;
}

bool SharedMemBlockSendMsg(ServiceSharedMem* shared, const VL::Platform::ProcessHandle* client, int timeoutMs,
                           std::uint32_t opcode, std::wstring& failure)
{
    // Takes no lock, although the item and the acknowledgement serve one message at a time: the
    // caller must keep other senders out, as sendMessage does with _sendLock, and must have put
    // the text in place.
    failure.clear();
    if (shared == nullptr || client == nullptr) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"SharedMemBlockSendMsg pointer is NULL. ");
        failure = L"SharedMemBlockSendMsg pointer is NULL.";
        return false;
    }
    SharedMemItem& item = shared->block()->toClient;
    // Written before the bell rings, so the client finds the opcode and the text together.
    item.opcode = opcode;
    // An acknowledgement that came after an earlier sender gave up must not answer this one.
    shared->toClientAck()->reset();
    if (shared->toClientBell()->set() != VL::Platform::DeviceStatus::Success) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"SharedMemBlockSendMsg SetEvent hParentSideBell failed. ");
        failure = L"SharedMemBlockSendMsg SetEvent hParentSideBell failed.";
        return false;
    }
    // Also watches the client's pidfd, which becomes readable when the process ends, so a dead
    // client fails the send at once and not after the full timeout.
    const auto answer = shared->toClientAck()->waitOr(client->pollFd(), timeoutMs);
    if (answer == DeviceEvent::PairWait::Signalled) return true;

    failure = ackWaitFailureText(answer);
    VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"%s", failure);
    // Taken back so the client does not pick up the abandoned message.
    shared->toClientBell()->reset();
    return false;
}
