#include "Keelhold/MIME/MimeDebugCopy.h"

#include "Platform/Drives/DriveMap.h"
#include "Platform/File/OpenFile.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
    const VL::Platform::UniqueFd fd =
        VL::Platform::openFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!fd) return false;
    // A copy left by an older build may be readable by others; the message holds user data.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace VL::MIME
