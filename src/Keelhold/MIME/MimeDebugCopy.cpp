#include "Keelhold/MIME/MimeDebugCopy.h"

#include "Platform/Drives/DriveMap.h"
#include "Platform/File/PrivateFile.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::MIME {

namespace {

bool isFileNamePart(const std::wstring& text)
{
    for (const wchar_t c : text) {
        if (c == L'/' || c == L'\\' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

std::filesystem::path debugCopyFile(const std::wstring& prefix, const std::wstring& userUuid)
{
    const std::wstring folder = getApplicationPathWithBackslash();
    if (folder.empty() || !isFileNamePart(userUuid)) return {};
    const std::wstring windowsPath = folder + L"vl_logs\\" + prefix + userUuid + L".txt";
    if (windowsPath.size() >= 2 && windowsPath[1] == L':') {
        const auto linux = VL::Platform::DriveMap::load().toLinux(windowsPath);
        return linux ? *linux : std::filesystem::path();
    }
    std::string path = toUtf8(windowsPath);
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    return path;
}

bool writeDebugCopy(const std::filesystem::path& path, std::string_view bytes)
{
    return !path.empty() && VL::Platform::writePrivateFile(path, bytes);
}

VL::Platform::UniqueFd openDebugCopy(const std::filesystem::path& path)
{
    return path.empty() ? VL::Platform::UniqueFd() : VL::Platform::openPrivateFile(path);
}

}  // namespace VL::MIME
