#pragma once
// The service half of one client's shared-memory block: the sealed section, its mapping and
// the four item events, all owned here and closed with the object.
//
// Linux hand-over: a child cannot be given descriptors after it started, so the client
// inherits them at start at the fixed ChildHandles numbers (childDescriptors() is the map for
// the start), and the hand-over that follows the start (child still at the gate) only fills
// the block's client fields with those numbers and writes the path file. The service handle
// fields hold our own descriptor numbers so the layout reads as it should; nothing ever reads
// them back, since the client can write every byte of the block.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/DeviceChannel/DeviceEvent.h"
#include "Platform/File/UniqueFd.h"
#include "Platform/Process/ProcessHandle.h"
#include "Platform/SharedMemory/SharedSection.h"
#include "VlAgentCommon/SharedMem/SharedMemBlock.h"

class ServiceSharedMem {
public:
    ~ServiceSharedMem() = default;
    ServiceSharedMem(const ServiceSharedMem&) = delete;
    ServiceSharedMem& operator=(const ServiceSharedMem&) = delete;

    SharedMemBlock* block() const { return _block; }
    int sectionFd() const { return _section->fd(); }

    const std::shared_ptr<VL::Platform::DeviceEvent>& toClientBell() const { return _toClientBell; }
    const std::shared_ptr<VL::Platform::DeviceEvent>& toClientAck() const { return _toClientAck; }
    const std::shared_ptr<VL::Platform::DeviceEvent>& toServiceBell() const { return _toServiceBell; }
    const std::shared_ptr<VL::Platform::DeviceEvent>& toServiceAck() const { return _toServiceAck; }

    // (number in the child, our descriptor) for every descriptor a client inherits.
    std::vector<std::pair<int, int>> childDescriptors(int servicePidfd, int tempFileFd, int masterBellFd) const;

private:
    friend std::unique_ptr<ServiceSharedMem> CreateSharedMemBlock();
    friend void ReleaseSharedMemBlock(std::unique_ptr<ServiceSharedMem>& block);
    ServiceSharedMem() = default;

    std::unique_ptr<VL::Platform::SharedSection> _section;
    SharedMemBlock* _block = nullptr;
    std::shared_ptr<VL::Platform::DeviceEvent> _toClientBell;
    std::shared_ptr<VL::Platform::DeviceEvent> _toClientAck;
    std::shared_ptr<VL::Platform::DeviceEvent> _toServiceBell;
    std::shared_ptr<VL::Platform::DeviceEvent> _toServiceAck;
};

// A zeroed, sealed block of 8376 bytes with its four events (auto-reset, clear), the path-file
// slot at -1; nullptr when any part cannot be made (whatever was made is closed).
std::unique_ptr<ServiceSharedMem> CreateSharedMemBlock();

// Closes the events and the section and unmaps; nothing when already null.
void ReleaseSharedMemBlock(std::unique_ptr<ServiceSharedMem>& block);

// The path file's content: the section's number as signed decimal digits in UTF-16LE, no
// terminator, no byte-order mark.
std::vector<std::uint8_t> sectionNumberText(std::int64_t sectionNumber);

// After the client was started with childDescriptors() and waits at the gate: fills the
// client fields (and 8344 with our descriptor of the client), writes the section number into
// the path file and closes our descriptor of it. False with the failing check point's text in
// `failure` (logged as an error); the caller then ends the client at once.
bool DuplicateAllHandlesforChild(const VL::Platform::ProcessHandle& client, ServiceSharedMem& block,
                                 VL::Platform::UniqueFd& tempFile, std::wstring& failure);

// Sends `opcode` (the caller has put the text into item 0 under the send lock) and waits up to
// timeoutMs for item 0's acknowledgement or the end of `client`, in one poll. A stale
// acknowledgement is cleared before the bell rings, so only this message's answer counts. On
// failure `failure` holds the logged text and the bell is taken back.
bool SharedMemBlockSendMsg(ServiceSharedMem* block, const VL::Platform::ProcessHandle* client, int timeoutMs,
                           std::uint32_t opcode, std::wstring& failure);
