#pragma once
// The client half of a block: the mapped section and the descriptors the client program
// inherited at the ChildHandles numbers (never the numbers written in the block, which the
// service fills and either side can scribble on). The client writes only its own item-1
// fields and the path-file slot; it never writes the service's handle fields.
//
// Sending (client to service): the caller places the text in item 1 first; SharedMemBlockSendMsg
// writes the opcode, rings item 1's bell and then the master bell, and waits for item 1's
// acknowledgement or the service's end in one poll. Receiving: waitForMessage on item 0's bell
// or the service's end, acknowledge() once the message is handled.
#include <cstdint>
#include <memory>
#include <string>

#include "Platform/File/UniqueFd.h"
#include "VlAgentCommon/SharedMem/SharedMemBlock.h"

namespace VL::Platform {
class DeviceEvent;
class SharedSection;
}  // namespace VL::Platform

class ClientSharedMem {
public:
    static constexpr int kSendTimeoutMs = 10000;

    // Maps the section named by `sectionHandle` (the number read from the path file) and takes
    // the inherited descriptors. nullptr when the number is not the inherited section's, when an
    // inherited descriptor is missing or of the wrong kind, or when the section is refused
    // ("Shared mem mapping failed. " logged: not a memfd, under 8376 bytes, or unsealed).
    static std::unique_ptr<ClientSharedMem> GetSharedMemBlock(std::int64_t sectionHandle);

    // CloseSharedMemBlock.
    ~ClientSharedMem();
    ClientSharedMem(const ClientSharedMem&) = delete;
    ClientSharedMem& operator=(const ClientSharedMem&) = delete;

    // Closes the client's descriptors (bells, acknowledgements, path file, master bell, the
    // service's pidfd) and unmaps; block() is null afterwards. Idempotent.
    void CloseSharedMemBlock();

    // Client to service with the opcode (the text, value and result are the caller's); false
    // with `error` set on failure. `client` may be null (fails with the null-pointer text).
    static bool SharedMemBlockSendMsg(ClientSharedMem* client, std::uint32_t opcode, std::wstring& error,
                                      int timeoutMs = kSendTimeoutMs);

    enum class Wake { Message, ServiceEnded, TimedOut, Failed };
    // Waits for item 0's bell (consumed when it is the answer) or the service's end.
    Wake waitForMessage(int timeoutMs);
    // Sets item 0's acknowledgement: the message has been handled.
    bool acknowledge();

    // Closes the inherited path-file descriptor and sets its slot in the block to 0.
    void closeTempFile();

    SharedMemBlock* block() const { return _block; }
    SharedMemItem& toClient() const { return _block->toClient; }
    SharedMemItem& toService() const { return _block->toService; }
    // The service's pidfd (ChildHandles::ServiceProcess), -1 once closed.
    int servicePidfd() const { return _serviceProcess.get(); }

private:
    ClientSharedMem() = default;

    std::unique_ptr<VL::Platform::SharedSection> _section;
    SharedMemBlock* _block = nullptr;
    VL::Platform::UniqueFd _serviceProcess;
    VL::Platform::UniqueFd _tempFile;
    std::shared_ptr<VL::Platform::DeviceEvent> _toClientBell;
    std::shared_ptr<VL::Platform::DeviceEvent> _toClientAck;
    std::shared_ptr<VL::Platform::DeviceEvent> _toServiceBell;
    std::shared_ptr<VL::Platform::DeviceEvent> _toServiceAck;
    std::shared_ptr<VL::Platform::DeviceEvent> _masterBell;
};
