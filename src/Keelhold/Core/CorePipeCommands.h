#pragma once
// The Core's two functions for the command-pipe listener, and where the stop text comes from.
//
// The stop text is a secret that stops the service: it lives in a root-only registry key (read
// by the service and the installer helper through one helper, VlAgentCommon/CommandPipe), not
// in the programs. A fresh machine gets the default written on first use.
#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "VlAgentCommon/CommandPipe/StopText.h"

namespace VL::Core {

using VL::CommandPipe::kCommandPipeRegistryKey;
using VL::CommandPipe::kDefaultStopText;
using VL::CommandPipe::kStopTextValueName;
// Requests meant for the service name this.
inline constexpr const wchar_t* kServiceRequestMark = L"corvane:";

// The stop text from the root-only key (the key is narrowed to root-only when it is not); a
// missing value is written first with kDefaultStopText. nullopt (and an ERROR log) when the
// key cannot be made, the value cannot be written, or it is not a non-empty text: then no
// request stops the service.
std::optional<std::wstring> loadStopText();

// The filter: the text names kServiceRequestMark or carries the stop text. The stop text does
// not name the mark, so without the second test a stop would never reach the handler. An empty
// stop text matches nothing.
bool isServiceRequest(const std::wstring& text, const std::wstring& stopText);
// The handler's test: the text carries the stop text (never for an empty one).
bool isStopRequest(const std::wstring& text, const std::wstring& stopText);

struct PipeCommands {
    std::function<bool(const std::wstring&)> filter;
    // Sets the flag and returns true for a stop request; else returns false and changes nothing.
    std::function<bool(const std::wstring&)> handler;
};

// Both functions keep their own copy of the stop text; the flag must outlive them (the Core
// owns it).
PipeCommands makePipeCommands(std::atomic<bool>& stopByCommand, std::wstring stopText);

}  // namespace VL::Core
