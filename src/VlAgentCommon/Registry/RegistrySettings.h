#pragma once
// The agent's machine-wide configuration and diagnostic switches, read from the registry
// under HKEY_LOCAL_MACHINE on every call (nothing is cached). No reader throws: missing keys
// or values give the documented defaults.
#include "VlAgentCommon/Enums/Enums.h"

#include <cstdint>
#include <string>

// The agent key and its diagnostic subkey, relative to HKEY_LOCAL_MACHINE.
inline constexpr const wchar_t* kAgentRegistryKey = L"SOFTWARE\\Corvane\\Velmora Agent\\";
inline constexpr const wchar_t* kDiagnosticRegistryKey = L"SOFTWARE\\Corvane\\Velmora Agent\\Trakel\\";
// The one debug switch text every program compares its diagnostic switch with.
inline constexpr const wchar_t* kDebugSwitchText = L"73";

// Reads a value of a key under HKEY_LOCAL_MACHINE into a 256-byte buffer, whatever its type,
// and takes the bytes as UTF-16 up to the first zero. False (output untouched) when the key
// or value cannot be read or the data is longer than 256 bytes.
bool queryRegistryString(const std::wstring& subkey, const std::wstring& valueName, std::wstring& value);
// The same, "" when the value cannot be read.
std::wstring queryRegistryString(const std::wstring& subkey, const std::wstring& valueName);

std::wstring getApplicationPath();
// "Application Path" with a trailing "\" (trimmed); empty stays empty.
std::wstring getApplicationPathWithBackslash();
std::wstring getBuild();
std::wstring getVersion();
std::wstring getServerHost();
std::wstring getProxyHost();
std::wstring getProxyMode();
std::wstring getAddonName();
std::wstring getAddonGroup();

// The DWORD "SSLVerifyCertificate"; 3 when it cannot be read.
std::uint32_t getSSLVerifyCertificate();
// "SSLCABundle": the path of a PEM file of CA certificates that replaces the system store for
// server checks (a string value of any length); "" when not set or not a string.
std::wstring getSSLCABundle();
// Reads and deletes "GenerateMachineUUID"; true only when it was 1 and could be deleted.
bool takeGenerateMachineUUID();

// The diagnostic "LogLevel"; Undefined (-1) when missing, empty or no level's text.
VL::Enums::LogLevel getLogLevel();
// The name of that level for a logger's settings ("DEBUG" when there is none): the UI
// programs log at DEBUG unless the diagnostic value says otherwise.
std::wstring getLogLevelNameOrDebug();
std::wstring getScanPath();
// True only when the diagnostic value's text is exactly the debug switch text
// ("DebugService", "DebugUI", "DebugUINotify", "DebugScan").
bool isDebugSwitchOn(const std::wstring& valueName);
bool isDebugService();
// True only when "XpProcessProtect" is exactly "1".
bool isXpProcessProtect();
