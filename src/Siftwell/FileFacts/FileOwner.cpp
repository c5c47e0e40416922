#include "Siftwell/FileFacts/FileOwner.h"

#include "Keelhold/FileSignature/FilePaths.h"
#include "Platform/Accounts/Accounts.h"

#include <sys/stat.h>

namespace VL::Scan {

namespace {

// The account lookup's name buffer holds 260 characters with the terminator.
constexpr std::size_t MaxNameLength = 259;

}  // namespace

std::wstring getFileOwner(const std::wstring& path)
{
    const auto resolved = resolveFilePath(path);
    struct stat info {};
    if (!resolved || ::stat(resolved->c_str(), &info) != 0) return {};
    if (info.st_uid == 0) return L"SYSTEM";
    auto name = VL::Platform::Accounts::userName(info.st_uid);
    if (!name || name->size() > MaxNameLength) return {};
    return *name;
}

}  // namespace VL::Scan
