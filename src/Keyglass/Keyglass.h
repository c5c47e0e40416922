#pragma once
// The settings reader: copies one string value of the agent's key
// (HKEY_LOCAL_MACHINE\SOFTWARE\Corvane\Velmora Agent) into a file, so the installer package
// can read a setting of the installed agent. The file holds the value as UTF-8, without
// terminator or line end, at most 254 bytes (cut on a character boundary); an empty,
// unreadable or refused value leaves it empty.
//
// Secrets are never copied: a secret's value name is refused whatever key holds it. The output
// is opened without following a link (O_NOFOLLOW, O_NONBLOCK, created 0600) and written only
// when it is a regular file, so the installer's run as root cannot be pointed at another file.
#include <filesystem>
#include <string>

namespace VL::Keyglass {

// Value names of secrets, compared ignoring case.
bool isSecretValueName(const std::wstring& name);

// The value's text as it goes into the file: UTF-8 cut at 254 bytes on a character boundary;
// empty when the value cannot be read (also when it is longer than 256 bytes as UTF-16) or its
// name is a secret's.
std::string settingText(const std::wstring& valueName);

// Writes settingText(valueName) into `output` (created or truncated first); false when the file
// could not be opened as a regular file or written. The program's exit code does not depend on it.
bool copySetting(const std::filesystem::path& output, const std::wstring& valueName);

// The whole program: fewer than two arguments do nothing. Always 0.
int run(int argc, char** argv);

}  // namespace VL::Keyglass
