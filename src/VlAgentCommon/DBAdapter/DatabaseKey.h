#pragma once
// The key every database file of the agent is opened with. It is a machine secret kept in a
// root-only registry key, made of 32 random bytes (as 64 hexadecimal digits) by the first
// program that needs it; the service and the scanner read the same value. The key is never
// logged and never goes through a statement text.
#include <string>

namespace VL::DBAdapter {

inline constexpr const wchar_t* kDatabaseKeyRegistryKey = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent\\Database";
inline constexpr const wchar_t* kDatabaseKeyValueName = L"DatabaseKey";

// The stored key, created only when the value is missing; empty when it can neither be read
// nor created (a damaged, malformed, unreadable or non-REG_SZ value is never replaced). Kept in
// memory after its first good read, per registry folder.
std::string obtainDatabaseKey();

}  // namespace VL::DBAdapter
