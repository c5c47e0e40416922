/*
 * Reads owner, times and version data of a file and presents them in Windows form. Times go
 * through unixSecondsToFileTime on the way in and fileTimeToUnixSeconds on the way back. The
 * version functions share resourceOf, which yields nothing when no resource can be read, and
 * valueOf, which picks one value from it.
 */
#include "Keelhold/FileSignature/FileFacts.h"

#include "Keelhold/FileSignature/FilePaths.h"
#include "Platform/Accounts/Accounts.h"
#include "Platform/PE/VersionResource.h"
#include "Platform/Text/NoCase.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

namespace {

constexpr std::uint32_t ErrorInvalidHandle = 6;
constexpr std::uint32_t ErrorNoneMapped = 1332;
constexpr std::int64_t EpochDifferenceSeconds = 11644473600LL;

bool isLanguageKey(const std::wstring& key)
{
    return VL::Platform::Text::equalsNoCase(key, L"language");
}

std::optional<VL::Platform::VersionResource> resourceOf(int fd)
{
    VL::Platform::FileByteSource source(fd);
    if (!source.valid()) return std::nullopt;
    return VL::Platform::VersionResource::read(source);
}

std::optional<VL::Platform::VersionResource> resourceOf(const std::wstring& path)
{
    const auto fd = openFileForReading(path);
    if (!fd) return std::nullopt;
    // fd stays in scope during this call, so the descriptor is open while the resource is read.
    return resourceOf(fd.get());
}

// The value of one key, nullopt when the resource has no translation table.
std::optional<std::wstring> valueOf(const VL::Platform::VersionResource& resource, const std::wstring& key)
{
    // Checked first because front() needs a non-empty table, and the language name depends on it
    // as well.
    if (resource.translations().empty()) return std::nullopt;
    const auto& first = resource.translations().front();
    if (isLanguageKey(key)) {
        if (first.language == 0) return std::wstring(L"Neutral (0)");
        return VL::Platform::languageName(first.language) + L" (" + std::to_wstring(first.language) + L")";
    }
    // A missing key becomes an empty string here, so nullopt from this function means only that
    // the translation table is empty.
    return resource.string(first.language, first.codePage, key).value_or(std::wstring());
}

}  // namespace

std::uint32_t getFileOwner(int fd, std::wstring& owner)
{
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) return ErrorInvalidHandle;
    // Uid 0 skips the account lookup and so gets a name even where no account entry exists for it.
    // Other uids must be known before owner is written.
    if (info.st_uid != 0 && !VL::Platform::Accounts::userName(info.st_uid)) return ErrorNoneMapped;
    owner = VL::Platform::Accounts::qualifiedName(info.st_uid);
    return 0;
}

std::int64_t unixSecondsToFileTime(std::int64_t seconds, std::int64_t nanoseconds)
{
    // Seconds move from the 1970 epoch to the 1601 one and then become 100 ns units. Unix time 0
    // gives 116444736000000000; 250 nanoseconds add 2, the rest being dropped.
    return (seconds + EpochDifferenceSeconds) * 10000000LL + nanoseconds / 100;
}

std::int64_t fileTimeToUnixSeconds(std::int64_t fileTime)
{
    // Dividing first drops the fraction of a second. A count of 0 gives -11644473600.
    return fileTime / 10000000LL - EpochDifferenceSeconds;
}

bool getFileAttributeData(int fd, FileAttributeData& data)
{
    struct statx info {};
    // The empty name with AT_EMPTY_PATH makes statx describe the descriptor itself, so no path is
    // looked up again.
    if (fd < 0 || ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) return false;
    // The mask has to be consulted because statx can succeed without supplying a birth time.
    const auto& created = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_ctime;
    data.attributes = S_ISDIR(info.stx_mode) ? 0x10 : 0x80;  // directory or normal
    data.creationTime = unixSecondsToFileTime(created.tv_sec, created.tv_nsec);
    data.lastAccessTime = unixSecondsToFileTime(info.stx_atime.tv_sec, info.stx_atime.tv_nsec);
    data.lastWriteTime = unixSecondsToFileTime(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
    data.size = info.stx_size;
    return true;
}

bool fileTimesToUnixSeconds(const FileAttributeData& data, std::int64_t& created, std::int64_t& lastWritten,
                            std::int64_t& lastAccessed)
{
    created = fileTimeToUnixSeconds(data.creationTime);
    lastWritten = fileTimeToUnixSeconds(data.lastWriteTime);
    lastAccessed = fileTimeToUnixSeconds(data.lastAccessTime);
    // A record still holding zero times fails here, since each converts to a date before 1970.
    return created >= 0 && lastWritten >= 0 && lastAccessed >= 0;
}

void getFileVersionValue(int fd, const std::wstring& key, std::wstring& value)
{
    const auto resource = resourceOf(fd);
    // Leaving here keeps the caller's value, while the line below overwrites it even when nothing
    // was found.
    if (!resource) return;
    value = valueOf(*resource, key).value_or(std::wstring());
}

void getFileVersionValue(const std::wstring& path, const std::wstring& key, std::wstring& value)
{
    const auto resource = resourceOf(path);
    if (!resource) return;
    value = valueOf(*resource, key).value_or(std::wstring());
}

FileVersionNumbers getFileVersionNumbers(int fd)
{
    FileVersionNumbers numbers;
    const auto resource = resourceOf(fd);
    if (!resource || !resource->fixed()) return numbers;
    const auto& fixed = *resource->fixed();
    // Each 32-bit half packs two numbers, the first in the upper 16 bits: 0x000A0002 gives major
    // 10 and minor 2.
    numbers.major = static_cast<std::uint16_t>(fixed.fileVersionMS >> 16);
    numbers.minor = static_cast<std::uint16_t>(fixed.fileVersionMS & 0xFFFF);
    numbers.third = static_cast<std::uint16_t>(fixed.fileVersionLS >> 16);
    numbers.build = static_cast<std::uint16_t>(fixed.fileVersionLS & 0xFFFF);
    return numbers;
}

void getVersionStrings(const std::wstring& path, std::map<std::wstring, std::wstring>& values)
{
    const auto resource = resourceOf(path);
    // With the empty table ruled out here, the loop can only clear a value because its key is
    // missing. The resource is read once for all keys.
    if (!resource || resource->translations().empty()) return;
    for (auto& [key, value] : values) value = valueOf(*resource, key).value_or(std::wstring());
}
