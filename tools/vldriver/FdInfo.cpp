/*
 * Reads the kernel's text record of an open descriptor once and picks two numbers out of it by
 * line name, failing unless both are there.
 */
#include "FdInfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Platform/File/OpenFile.h"

namespace VlDriver {

namespace {

// The number after "name:\t" on a line of its own, when there is one.
bool field(const std::string& text, const char* name, std::uint64_t& value) {
    const std::string key = std::string("\n") + name + ":";
    // The newline put in front lets the first line match too, and the one in the key keeps "ino"
    // from matching inside a longer name.
    const std::string whole = "\n" + text;
    const auto at = whole.find(key);
    if (at == std::string::npos) return false;
    char* end = nullptr;
    value = std::strtoull(whole.c_str() + at + key.size(), &end, 10);
    // No digits after the name leaves end where it began; "mnt_id:\t29" moves it on and gives 29.
    return end != whole.c_str() + at + key.size();
}

}  // namespace

bool readFdInfo(int fd, FdInfo& info) {
    const auto record = VL::Platform::openFile("/proc/self/fdinfo/" + std::to_string(fd), O_RDONLY);
    if (!record.valid()) return false;
    char buffer[1024];
    const ssize_t n = ::read(record.get(), buffer, sizeof buffer - 1);
    if (n <= 0) return false;
    const std::string text(buffer, static_cast<std::size_t>(n));
    std::uint64_t mountId = 0;
    std::uint64_t inode = 0;
    if (!field(text, "mnt_id", mountId) || !field(text, "ino", inode)) return false;
    info.mountId = static_cast<int>(mountId);
    info.inode = inode;
    return true;
}

}  // namespace VlDriver
