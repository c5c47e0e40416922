#pragma once
// Facts about one file: its owner, its times and one value of its version
// resource. Descriptors are the caller's and stay open.

#include <cstdint>
#include <map>
#include <string>

// The layout of a file-attribute record: times are FILETIME counts
// (100-nanosecond units since 1601-01-01).
struct FileAttributeData {
    std::uint32_t attributes = 0;
    std::int64_t creationTime = 0;
    std::int64_t lastAccessTime = 0;
    std::int64_t lastWriteTime = 0;
    std::uint64_t size = 0;
};

// Owner as "DOMAIN\account" ("NT AUTHORITY\SYSTEM" for root); returns 0, or
// a Windows error number with the text unchanged (6 bad descriptor, 1332 no
// account for the owner's uid).
std::uint32_t getFileOwner(int fd, std::wstring& owner);

// Reads the times of an open file (the birth time where the file system keeps
// one, else the change time, as the creation time).
bool getFileAttributeData(int fd, FileAttributeData& data);
std::int64_t unixSecondsToFileTime(std::int64_t seconds, std::int64_t nanoseconds = 0);
std::int64_t fileTimeToUnixSeconds(std::int64_t fileTime);
// False when any of the three results is negative; all three are always written.
bool fileTimesToUnixSeconds(const FileAttributeData& data, std::int64_t& created, std::int64_t& lastWritten,
                            std::int64_t& lastAccessed);

// One value of the version resource: "Language" (any case) gives
// "Neutral (0)" or "English (1033)"; other keys the first translation's
// string. No resource leaves value unchanged; no translation table, or a
// key the table lacks, makes it empty.
void getFileVersionValue(const std::wstring& path, const std::wstring& key, std::wstring& value);
void getFileVersionValue(int fd, const std::wstring& key, std::wstring& value);

// The fixed file version of an open file; all four 0 when there is none.
struct FileVersionNumbers {
    std::uint16_t major = 0, minor = 0, third = 0, build = 0;
};
FileVersionNumbers getFileVersionNumbers(int fd);

// Fills the value of every key of the map the way getFileVersionValue does;
// a file without a resource or a translation table leaves the map unchanged.
void getVersionStrings(const std::wstring& path, std::map<std::wstring, std::wstring>& values);
