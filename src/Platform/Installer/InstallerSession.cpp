/*
 * Keeps one installation's properties in a map and lets a custom action reach them through a table
 * of function pointers. The free functions turn the handle back into that table, check it and
 * their arguments, then call through it. On the host's side the static functions turn the context
 * pointer back into the session. The handle is the address of a member, so the session must
 * outlive its use.
 */
#include "Platform/Installer/InstallerSession.h"

#include <cwchar>

namespace VL::Platform::Installer {

namespace {

const SessionAbi* session(SessionHandle handle) {
    const auto* abi = reinterpret_cast<const SessionAbi*>(handle);
    // The magic is read through the handle, so a handle must be 0 or the address of readable
    // memory.
    if (!abi || abi->magic != kSessionMagic || abi->version != kSessionVersion) return nullptr;
    return abi;
}

}  // namespace

// The table holds this, so a copied table would still lead to the first session.
PropertySession::PropertySession()
    : _abi{kSessionMagic, kSessionVersion, this, &PropertySession::abiGet, &PropertySession::abiSet,
           &PropertySession::abiRecord} {}

void PropertySession::set(const std::wstring& name, const std::wstring& value) {
    if (value.empty())
        _properties.erase(name);
    else
        _properties[name] = value;
}

std::optional<std::wstring> PropertySession::get(const std::wstring& name) const {
    auto it = _properties.find(name);
    if (it == _properties.end()) return std::nullopt;
    return it->second;
}

std::uint32_t PropertySession::abiGet(void* context, const wchar_t* name, wchar_t* buffer, std::uint32_t* size) {
    const auto* self = static_cast<const PropertySession*>(context);
    const std::wstring value = self->get(name).value_or(L"");
    // Taken before *size is overwritten with the full length, which the caller gets even when the
    // value is cut.
    const std::uint32_t capacity = *size;
    *size = static_cast<std::uint32_t>(value.size());
    // Capacity 0 only asks for the length; going on would wrap capacity - 1 and write to a buffer
    // that may be null.
    if (capacity == 0) return value.empty() ? kSuccess : kMoreData;
    // One place is kept for the terminator: "abc" with capacity 3 gives "ab", *size 3 and
    // kMoreData; capacity 4 takes it whole.
    const std::size_t copied = std::min<std::size_t>(value.size(), capacity - 1);
    value.copy(buffer, copied);
    buffer[copied] = L'\0';
    return copied == value.size() ? kSuccess : kMoreData;
}

std::uint32_t PropertySession::abiSet(void* context, const wchar_t* name, const wchar_t* value) {
    auto* self = static_cast<PropertySession*>(context);
    // Refusal binds only calls through the handle; the host's own set() still changes the
    // property.
    if (self->_refused.count(name)) return kFunctionFailed;
    self->set(name, value ? value : L"");
    return kSuccess;
}

void PropertySession::abiRecord(void* context, int number, const wchar_t* caption, const wchar_t* text) {
    auto* self = static_cast<PropertySession*>(context);
    if (self->_messageSink) self->_messageSink(number, caption, text);
}

std::uint32_t getProperty(SessionHandle handle, const wchar_t* name, wchar_t* buffer, std::uint32_t* size) {
    const SessionAbi* abi = session(handle);
    if (!abi) return kInvalidHandle;
    if (!name || !size || (*size > 0 && !buffer)) return kInvalidParameter;
    return abi->getProperty(abi->context, name, buffer, size);
}

std::uint32_t setProperty(SessionHandle handle, const wchar_t* name, const wchar_t* value) {
    const SessionAbi* abi = session(handle);
    if (!abi) return kInvalidHandle;
    if (!name || !*name) return kInvalidParameter;
    return abi->setProperty(abi->context, name, value ? value : L"");
}

void recordMessage(SessionHandle handle, int number, const std::wstring& caption, const std::wstring& text) {
    const SessionAbi* abi = session(handle);
    // A null recordMessage is allowed in the table, and the message is then dropped.
    if (abi && abi->recordMessage) abi->recordMessage(abi->context, number, caption.c_str(), text.c_str());
}

}  // namespace VL::Platform::Installer
