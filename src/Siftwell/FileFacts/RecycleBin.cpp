/*
 * Recognises a trash folder by its name and place, and asks for the file system only when the name
 * is the Windows one. The path form opens the folder and passes its descriptor on.
 */
#include "Siftwell/FileFacts/RecycleBin.h"

#include "Keelhold/FileSignature/FilePaths.h"
#include "Platform/File/Directory.h"
#include "Platform/Text/NoCase.h"
#include "Platform/Text/Utf.h"

#include <algorithm>

namespace VL::Scan {

namespace {

bool isTrashName(const std::string& name)
{
    if (name == ".Trash") return true;
    const std::string prefix = ".Trash-";
    // At least one digit must follow the prefix: ".Trash-1000" passes, ".Trash-" and ".Trash-10a"
    // do not.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

bool isHomeTrash(const std::filesystem::path& path)
{
    const auto p = path.lexically_normal();
    return p.filename() == "Trash" && p.parent_path().filename() == "share" &&
           p.parent_path().parent_path().filename() == ".local";
}

}  // namespace

bool isRecycleBin(int fd, const std::filesystem::path& linuxPath)
{
    auto path = linuxPath.lexically_normal();
    // A trailing slash leaves an empty last component, so "/mnt/.Trash/" is reduced to
    // "/mnt/.Trash"; the root has no relative part and stays.
    if (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
    const std::string name = path.filename().string();
    if (isTrashName(name) || isHomeTrash(path)) return true;
    return VL::Platform::Text::equalsNoCase(VL::Platform::Text::fromUtf8(name), L"$Recycle.Bin") &&
           VL::Platform::isWindowsFileSystem(fd);
}

bool isRecycleBin(const std::wstring& path)
{
    const auto resolved = resolveFilePath(path);
    if (!resolved) return false;
    const auto dir = VL::Platform::Directory::open(*resolved);
    return dir.valid() && isRecycleBin(dir.fd(), *resolved);
}

}  // namespace VL::Scan
