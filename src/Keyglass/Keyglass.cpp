/*
 * Copies one registry string into a file: run takes the path and the value name from the command
 * line, and copySetting writes what settingText returns. A refused or unreadable value becomes an
 * empty text that is still passed on to be written, and the exit code stays 0, so the caller
 * learns the outcome from the file alone.
 */
#include "Keyglass/Keyglass.h"

#include "Platform/File/PrivateFile.h"
#include "Platform/Text/NoCase.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"

namespace VL::Keyglass {

namespace {

// The installer's 255-byte buffer, which keeps one byte for its terminator.
constexpr std::size_t kMaxBytes = 254;

constexpr const wchar_t* kSecretNames[] = {L"UninstallPWD", L"ProxyAuth", L"DatabaseKey", L"StopText",
                                           L"ValuePassphrase"};

}  // namespace

bool isSecretValueName(const std::wstring& name)
{
    for (const wchar_t* secret : kSecretNames) {
        if (VL::Platform::Text::equalsNoCase(name, secret)) return true;
    }
    return false;
}

std::string settingText(const std::wstring& valueName)
{
    // Refused before the registry is queried, so a secret never reaches this process's memory.
    if (valueName.empty() || isSecretValueName(valueName)) return {};
    std::wstring value;
    if (!queryRegistryString(kAgentRegistryKey, valueName, value)) return {};
    const std::string text = VL::Platform::Text::toUtf8(value);
    std::size_t end = 0;
    // Whole sequences are added while they fit: with 253 bytes taken, a two-byte character would
    // reach 255, so the text ends at 253.
    while (end < text.size()) {
        const std::size_t length = VL::Platform::Text::utf8SequenceLength(text, end);
        if (end + length > kMaxBytes) break;
        end += length;
    }
    return text.substr(0, end);
}

bool copySetting(const std::filesystem::path& output, const std::wstring& valueName)
{
    return VL::Platform::writePrivateFile(output, settingText(valueName));
}

int run(int argc, char** argv)
{
    if (argc < 3) return 0;
    (void)copySetting(argv[1], VL::Platform::Text::fromUtf8(argv[2]));
    return 0;
}

}  // namespace VL::Keyglass
