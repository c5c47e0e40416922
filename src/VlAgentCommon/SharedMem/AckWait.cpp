/*
 * Turns the outcome of a wait for an acknowledgement into the text that the sender reports; a
 * time-out, for example, ends in "WAIT_TIMEOUT. Error Code = 0".
 */
#include "VlAgentCommon/SharedMem/AckWait.h"

#include <cerrno>

#include "Platform/Format/Format.h"

std::wstring ackWaitFailureText(VL::Platform::DeviceEvent::PairWait answer)
{
    using Wait = VL::Platform::DeviceEvent::PairWait;
    // Only a failed wait has an error of its own; an end or a time-out is no system error.
    const int error = answer == Wait::Failed ? errno : 0;
    // This text remains only for a value outside the cases below. errno was read before it, ahead
    // of the formatting call that could change it.
    const wchar_t* format = L"SharedMemBlockSendMsg wait for ack failed with an unknown Error. Error Code = %d";
    switch (answer) {
    case Wait::Signalled:
        return std::wstring();
    case Wait::OtherReady:
        format = L"SharedMemBlockSendMsg wait for ack failed with RECIPIENT_PROCESS_TERMINATED. Error Code = %d";
        break;
    case Wait::TimedOut:
        format = L"SharedMemBlockSendMsg wait for ack failed with WAIT_TIMEOUT. Error Code = %d";
        break;
    case Wait::Failed:
        format = L"SharedMemBlockSendMsg wait for ack failed with WAIT_FAILED. Error Code = %d";
        break;
    }
    std::wstring text = VL::Platform::formatWideString(format, error);
    if (text.size() > 1023) text.resize(1023);
    return text;
}
