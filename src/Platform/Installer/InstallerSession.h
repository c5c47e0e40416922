#pragma once
// The installer-session stand-in: the properties of one installation, held by the host
// program, and the calls a custom action makes on its handle.
//
// Kept from Windows: property names are case-sensitive; an unknown property reads as empty;
// setting an empty value removes the property; a read into a buffer too small for the value
// answers "more data" (so a caller with a fixed buffer can tell a cut value); an invalid
// handle answers ERROR_INVALID_HANDLE. Not kept: no property is private, secure or
// predefined, and there are no installer tables, conditions or sequences.
#include "Platform/Installer/SessionAbi.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace VL::Platform::Installer {

// The host's side: owns the properties and the table whose address is the handle.
class PropertySession {
public:
    using MessageSink = std::function<void(int number, const std::wstring& caption, const std::wstring& text)>;

    PropertySession();
    PropertySession(const PropertySession&) = delete;
    PropertySession& operator=(const PropertySession&) = delete;

    SessionHandle handle() { return reinterpret_cast<SessionHandle>(&_abi); }

    void set(const std::wstring& name, const std::wstring& value);
    std::optional<std::wstring> get(const std::wstring& name) const;
    const std::map<std::wstring, std::wstring>& properties() const { return _properties; }
    // Later sets of this property fail with ERROR_FUNCTION_FAILED (as a locked session would).
    void refuseSet(const std::wstring& name) { _refused.insert(name); }
    void onMessage(MessageSink sink) { _messageSink = std::move(sink); }

private:
    static std::uint32_t abiGet(void* context, const wchar_t* name, wchar_t* buffer, std::uint32_t* size);
    static std::uint32_t abiSet(void* context, const wchar_t* name, const wchar_t* value);
    static void abiRecord(void* context, int number, const wchar_t* caption, const wchar_t* text);

    SessionAbi _abi;
    std::map<std::wstring, std::wstring> _properties;
    std::set<std::wstring> _refused;
    MessageSink _messageSink;
};

// The custom action's side: what msi.dll's property calls do, on our handle.
// getProperty: buffer and *size as SessionAbi::getProperty; kInvalidHandle for a handle that
// is not a session, kInvalidParameter for a missing name, size or (with *size > 0) buffer.
std::uint32_t getProperty(SessionHandle session, const wchar_t* name, wchar_t* buffer, std::uint32_t* size);
std::uint32_t setProperty(SessionHandle session, const wchar_t* name, const wchar_t* value);
void recordMessage(SessionHandle session, int number, const std::wstring& caption, const std::wstring& text);

}  // namespace VL::Platform::Installer
