/*
 * Turns the owner uid of a file, read by path or from an open descriptor, into an account name
 * through ownerName; a failed status read gives an empty text.
 */
#include "Siftwell/FileFacts/FileOwner.h"

#include "Keelhold/FileSignature/FilePaths.h"
#include "Platform/Accounts/Accounts.h"
#include "Platform/File/Directory.h"

#include <sys/stat.h>

namespace VL::Scan {

namespace {

// The account lookup's name buffer holds 260 characters with the terminator.
constexpr std::size_t MaxNameLength = 259;

std::wstring ownerName(uid_t uid)
{
    if (uid == 0) return L"SYSTEM";
    auto name = VL::Platform::Accounts::userName(uid);
    // A longer name is dropped whole, not cut: 259 characters pass, 260 give an empty text.
    if (!name || name->size() > MaxNameLength) return {};
    return *name;
}

}  // namespace

std::wstring getFileOwner(const std::wstring& path)
{
    const auto resolved = resolveFilePath(path);
    struct stat info {};
    if (!resolved || ::stat(resolved->c_str(), &info) != 0) return {};
    return ownerName(info.st_uid);
}

std::wstring getFileOwner(int fd)
{
    const auto status = VL::Platform::statusOf(fd);
    return status ? ownerName(status->uid) : std::wstring();
}

}  // namespace VL::Scan
