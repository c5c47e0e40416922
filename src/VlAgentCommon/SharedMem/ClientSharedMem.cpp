/*
 * Attaches a process to the shared block through descriptors inherited at fixed numbers, and
 * exchanges messages over it. GetSharedMemBlock checks the descriptors, maps the section and then
 * takes ownership. SharedMemBlockSendMsg writes an opcode, rings two bells and waits for the
 * answer; in the other direction waitForMessage and acknowledge form the pair. Both waits also
 * watch the service's process, so its end wakes them. A null _block marks the detached state. No
 * lock is taken here, and there is one opcode slot and one acknowledgement event per direction, so
 * sends must not overlap.
 */
#include "VlAgentCommon/SharedMem/ClientSharedMem.h"

#include "VlAgentCommon/SharedMem/AckWait.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "Platform/DeviceChannel/DeviceEvent.h"
#include "Platform/SharedMemory/SharedSection.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

using VL::Enums::LogLevel;
using VL::Platform::DeviceEvent;

namespace {

// What /proc/self/fd/<n> names: "anon_inode:[eventfd]" and the like; empty when not open.
std::string descriptorKind(int fd) {
    // The error_code overload keeps a descriptor that is not open from throwing; it gives an empty
    // string, which matches no kind.
    std::error_code error;
    const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    return error ? std::string() : target.string();
}

bool isOpenAs(int fd, const char* kind) { return descriptorKind(fd) == kind; }

// The returned event owns the descriptor from here on, so each number may be adopted only once.
std::shared_ptr<DeviceEvent> adoptEvent(int fd) {
    return DeviceEvent::adopt(VL::Platform::SharedHandle::adopt(fd));
}

// Copies `text` into `error` and logs it with the trailing blank of the log line.
bool fail(std::wstring& error, const wchar_t* text) {
    error = text;
    VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"%s ", text);
    return false;
}

}  // namespace

std::unique_ptr<ClientSharedMem> ClientSharedMem::GetSharedMemBlock(std::int64_t sectionHandle) {
    // The file's number only confirms the hand-over; a different number would make us take
    // over (and close) a descriptor that is not the section.
    if (sectionHandle != ChildHandles::Section) return nullptr;
    // Owning a number that is not what the service handed over would close someone else's
    // descriptor later; refuse before taking anything.
    static constexpr int kEvents[] = {ChildHandles::ToClientBell, ChildHandles::ToClientAck,
                                      ChildHandles::ToServiceBell, ChildHandles::ToServiceAck,
                                      ChildHandles::MasterBell};
    if (!isOpenAs(ChildHandles::ServiceProcess, "anon_inode:[pidfd]")) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"Inherited descriptor %d is not the service's process.",
               ChildHandles::ServiceProcess);
        return nullptr;
    }
    // All five are checked before the first is adopted, so a refusal here leaves none of them
    // owned or closed.
    for (const int fd : kEvents) {
        if (!isOpenAs(fd, "anon_inode:[eventfd]")) {
            VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"Inherited descriptor %d is not an event.", fd);
            return nullptr;
        }
    }

    // Mapping comes before the process, temp file and event descriptors are taken; when it fails,
    // none of those has an owner yet.
    auto section = VL::Platform::SharedSection::attach(static_cast<int>(sectionHandle), kSharedMemBlockSize);
    if (!section) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"Shared mem mapping failed. ");
        return nullptr;
    }
    std::unique_ptr<ClientSharedMem> client(new ClientSharedMem());
    client->_section = std::move(section);
    // The block lies inside the mapped section, so this pointer is valid only while _section is
    // held.
    client->_block = static_cast<SharedMemBlock*>(client->_section->data());
    client->_serviceProcess.reset(ChildHandles::ServiceProcess);
    // The temp file is optional: when its number is not open, _tempFile stays unset and the
    // attachment still succeeds.
    if (!descriptorKind(ChildHandles::TempFile).empty()) client->_tempFile.reset(ChildHandles::TempFile);
    client->_toClientBell = adoptEvent(ChildHandles::ToClientBell);
    client->_toClientAck = adoptEvent(ChildHandles::ToClientAck);
    client->_toServiceBell = adoptEvent(ChildHandles::ToServiceBell);
    client->_toServiceAck = adoptEvent(ChildHandles::ToServiceAck);
    client->_masterBell = adoptEvent(ChildHandles::MasterBell);
    return client;
}

ClientSharedMem::~ClientSharedMem() { CloseSharedMemBlock(); }

void ClientSharedMem::CloseSharedMemBlock() {
    // This makes a second call harmless, such as the destructor's after an explicit close.
    if (_block == nullptr) return;
    for (auto* event : {&_toClientBell, &_toClientAck, &_toServiceBell, &_toServiceAck, &_masterBell}) {
        // The events are shared pointers: resetting ours alone would leave the descriptor open
        // while someone else still holds the event.
        if (*event) (*event)->close();
        event->reset();
    }
    _tempFile.reset();
    _serviceProcess.reset();
    _section.reset();
    // The mapping has been given up, and the null pointer makes later sends, waits and
    // acknowledgements fail instead of touching it.
    _block = nullptr;
}

void ClientSharedMem::closeTempFile() {
    _tempFile.reset();
    // The number in the shared block is cleared as well, so it does not go on naming a closed
    // descriptor.
    if (_block != nullptr) _block->hTempFileClient = 0;
}

bool ClientSharedMem::SharedMemBlockSendMsg(ClientSharedMem* client, std::uint32_t opcode, std::wstring& error,
                                            int timeoutMs) {
    error.clear();
    if (client == nullptr || client->_block == nullptr) return fail(error, L"SharedMemBlockSendMsg pointer is NULL.");

    // An acknowledgement that came after an earlier send gave up must not answer this one.
    client->_toServiceAck->tryConsume();
    // The opcode must be in the block before the bells ring, because the service may read it as
    // soon as it wakes. Nothing else is written here, so any content that goes with the opcode
    // must already be in place.
    client->_block->toService.opcode = opcode;
    if (client->_toServiceBell->set() != VL::Platform::DeviceStatus::Success)
        return fail(error, L"SharedMemBlockSendMsg SetEvent hParentSideBell failed.");
    if (client->_masterBell->set() != VL::Platform::DeviceStatus::Success)
        return fail(error, L"SharedMemBlockSendMsg SetEvent hParentMasterBell failed.");

    // The wait ends with the acknowledgement, the end of the service or the time-out; only the
    // first counts as sent.
    const auto answer = client->_toServiceAck->waitOr(client->_serviceProcess.get(), timeoutMs);
    if (answer == DeviceEvent::PairWait::Signalled) return true;
    error = ackWaitFailureText(answer);
    VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"%s", error);
    // Take the abandoned message back, so the service does not pick it up later.
    client->_toServiceBell->reset();
    return false;
}

ClientSharedMem::Wake ClientSharedMem::waitForMessage(int timeoutMs) {
    // After a close the bell pointer is null too, so this check has to come before the wait.
    if (_block == nullptr) return Wake::Failed;
    switch (_toClientBell->waitOr(_serviceProcess.get(), timeoutMs)) {
    case DeviceEvent::PairWait::Signalled:
        return Wake::Message;
    case DeviceEvent::PairWait::OtherReady:
        return Wake::ServiceEnded;
    case DeviceEvent::PairWait::TimedOut:
        return Wake::TimedOut;
    case DeviceEvent::PairWait::Failed:
        break;
    }
    // Reached by a failed wait and by any value outside the cases above.
    return Wake::Failed;
}

bool ClientSharedMem::acknowledge() {
    // The null check comes first because closing also resets the event; a detached client gets
    // false.
    return _block != nullptr && _toClientAck->set() == VL::Platform::DeviceStatus::Success;
}
