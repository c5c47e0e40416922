/*
 * Turns the fdinfo text that procfs gives for a descriptor into a record. Both overloads of
 * readDescriptorRecord check their numbers, build a path and share one file reader, which hands
 * the text to parseDescriptorRecord. The parser touches no file, so it works on any text. A failed
 * open or read and a missing mount id or inode all end as nullopt.
 */
#include "Platform/Environment/DescriptorRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Platform/File/UniqueFd.h"

namespace VL::Platform {

namespace {

// The number after "name:" on a line of its own, in `base`.
bool field(const std::string& text, const char* name, int base, std::uint64_t& value)
{
    const std::string key = std::string("\n") + name + ":";
    // The added newline lets the first line match too, and it keeps "ino" from being found inside
    // a longer name.
    const std::string whole = "\n" + text;
    const auto at = whole.find(key);
    if (at == std::string::npos) return false;
    const char* begin = whole.c_str() + at + key.size();
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(begin, &end, base);
    // Text without digits leaves end at begin, and a number too large for 64 bits sets errno,
    // which is why errno is cleared beforehand.
    return end != begin && errno == 0;
}

std::optional<DescriptorRecord> readRecordFile(const std::string& path)
{
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    // The lines that matter come first; the rest (locks, marks, epoll items) may be long.
    char buffer[4096];
    ssize_t n = -1;
    do {
        n = ::read(file.get(), buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    return parseDescriptorRecord(std::string(buffer, static_cast<std::size_t>(n)));
}

}  // namespace

std::optional<DescriptorRecord> parseDescriptorRecord(const std::string& text)
{
    std::uint64_t mountId = 0;
    std::uint64_t inode = 0;
    std::uint64_t flags = 0;
    std::uint64_t position = 0;
    // The bound keeps the cast to int below from changing the value.
    if (!field(text, "mnt_id", 10, mountId) || !field(text, "ino", 10, inode) || mountId > 0x7fffffffu)
        return std::nullopt;
    DescriptorRecord record;
    record.mountId = static_cast<int>(mountId);
    record.inode = inode;
    // Flags and position are optional: without them the record keeps its defaults. Base 8 turns
    // "0100000" into 32768.
    if (field(text, "flags", 8, flags)) record.flags = static_cast<int>(flags);
    if (field(text, "pos", 10, position)) record.position = position;
    return record;
}

std::optional<DescriptorRecord> readDescriptorRecord(int fd)
{
    if (fd < 0) return std::nullopt;
    return readRecordFile("/proc/self/fdinfo/" + std::to_string(fd));
}

std::optional<DescriptorRecord> readDescriptorRecord(pid_t pid, int fd)
{
    if (pid <= 0 || fd < 0) return std::nullopt;
    return readRecordFile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
}

}  // namespace VL::Platform
