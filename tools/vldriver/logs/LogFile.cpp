#include "LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // rename

#include "Listener.h"
#include "Platform/File/OpenFile.h"

namespace VlDriver {

bool LogFile::open(std::string& error) {
    _fd.reset();
    int why = 0;
    // O_NONBLOCK: a FIFO put in the file's place never holds up the open.
    Fd fd = VL::Platform::openFile(_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600,
                                   &why);
    if (!fd.valid()) {
        error = "cannot open the log " + _path + ": " + describeErrno(why);
        return false;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
        error = "the log " + _path + " is not a regular file of its own";
        return false;
    }
    if ((info.st_uid != 0 || info.st_gid != 0) && ::fchown(fd.get(), 0, 0) != 0) {
        error = "cannot give the log " + _path + " to root: " + describeErrno(errno);
        return false;
    }
    if ((info.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
        error = "cannot make the log " + _path + " private: " + describeErrno(errno);
        return false;
    }
    _fd = std::move(fd);
    _size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

bool LogFile::write(const std::string& line, std::string& error) {
    if (!_fd.valid()) return true;
    const ssize_t written = ::write(_fd.get(), line.data(), line.size());
    if (written > 0) _size += static_cast<std::uint64_t>(written);
    if (_size < _maxBytes) return true;
    // rename never follows a link: an old copy that is one is replaced, not written through.
    const std::string old = _path + ".1";
    if (::rename(_path.c_str(), old.c_str()) != 0) {
        // Cannot keep a copy: the file starts over rather than grow without end.
        if (::ftruncate(_fd.get(), 0) == 0) _size = 0;
        return true;
    }
    return open(error);
}

}  // namespace VlDriver
