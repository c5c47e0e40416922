#pragma once
// The text a sender of either side reports when its wait for the acknowledgement did not end
// with the acknowledgement: the receiver's end, the time-out or a failed wait (with errno),
// at most 1023 characters. Signalled gives an empty text.
#include <string>

#include "Platform/DeviceChannel/DeviceEvent.h"

std::wstring ackWaitFailureText(VL::Platform::DeviceEvent::PairWait answer);
