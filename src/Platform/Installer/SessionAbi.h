#pragma once
// The installer session as it crosses into a custom-action library loaded with dlopen.
//
// On Windows a custom action gets an installer handle and reaches the session through
// msi.dll. Here the host that loads the library hands it the address of this table as the
// handle: the library and the host may each carry their own copy of our code, so the
// session's functions travel with the handle instead of through shared state. Plain C
// types only, so both sides agree on the layout whatever they were built with.
#include <cstdint>

namespace VL::Platform::Installer {

// The handle a custom action receives: the address of a SessionAbi, or 0.
using SessionHandle = std::uintptr_t;

inline constexpr std::uint32_t kSessionMagic = 0x564c4953;  // "VLIS"
inline constexpr std::uint32_t kSessionVersion = 1;

// Windows error numbers the session answers with.
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kMoreData = 234;
inline constexpr std::uint32_t kFunctionFailed = 1627;

extern "C" {
struct SessionAbi {
    std::uint32_t magic;    // kSessionMagic
    std::uint32_t version;  // kSessionVersion
    void* context;
    // Copies the property's value with its terminator into buffer, whose capacity in
    // characters *size gives; *size becomes the value's length without the terminator.
    // kMoreData when it does not fit (the buffer then holds as much as fits, terminated).
    // An unknown property reads as empty.
    std::uint32_t (*getProperty)(void* context, const wchar_t* name, wchar_t* buffer, std::uint32_t* size);
    // Sets the property (an empty value removes it).
    std::uint32_t (*setProperty)(void* context, const wchar_t* name, const wchar_t* value);
    // Tells the session which message box the action shows (installer log entry):
    // the text's number, the caption and the text.
    void (*recordMessage)(void* context, int number, const wchar_t* caption, const wchar_t* text);
};
}

}  // namespace VL::Platform::Installer
