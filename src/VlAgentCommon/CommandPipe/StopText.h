#pragma once
// Where the text that stops the service through the command pipe comes from, for the service
// (which compares requests with it) and the installer helper (which sends it).
//
// The stop text is a secret that stops the service: it lives in a root-only registry key, not
// in the programs. A fresh machine gets the default written on first use. This helper does not
// log; each caller reports a failure its own way (the service's log, the installer helper's
// error stream).
#include <optional>
#include <string>

#include "Platform/Registry/Registry.h"

namespace VL::CommandPipe {

inline constexpr const wchar_t* kCommandPipeRegistryKey =
    L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent\\CommandPipe";
inline constexpr const wchar_t* kStopTextValueName = L"StopText";
inline constexpr const wchar_t* kDefaultStopText = L"khupvik:iqjnrwsv";

struct StopText {
    enum class Status {
        Ok,
        KeyFailed,    // the root-only key cannot be made (or narrowed to root-only)
        WriteFailed,  // the missing value cannot be written
        Unreadable,   // the value is not a non-empty text, or cannot be read
    };
    std::optional<std::wstring> text;  // set only with Status::Ok
    Status status = Status::Unreadable;
    VL::Platform::Registry::Result registry = VL::Platform::Registry::Result::Ok;  // the failing call's
};

// The stop text from the root-only key (the key is narrowed to root-only when it is not); a
// missing value is written first with kDefaultStopText. A value of another type or an empty
// one is left as it is and reported Unreadable: then no request stops the service.
StopText loadStopText();

}  // namespace VL::CommandPipe
