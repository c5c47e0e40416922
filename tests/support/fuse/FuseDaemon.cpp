// vl_fuse_daemon: the daemon of the tests' FUSE file system (started by support/FuseMount, which
// mounted the file system and hands over its /dev/fuse descriptor). It serves one flat folder of
// read-only files whose contents it reads from descriptors it is given, writes one line to
// standard output for every request it gets ("READ file=prog thread=12 process=10 uid=0"), and
// takes commands on standard input ("release": answer the held requests and hold no more).
//
//   vl_fuse_daemon --device FD --owner UID:GID [--hold reads|opens|getattrs]
//                  --file NAME:MODE:FD[:ROOTFD]...
//
// --hold keeps every READ (or OPEN, or GETATTR) waiting until "release", as a stalled daemon would; a file
// with ROOTFD serves that content to root's reads and the other to everyone else's. Every open is
// answered with FOPEN_DIRECT_IO, so every read() reaches the daemon and shows in its lines.
#include <dirent.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// One served file. Its place in the daemon's list fixes its node number: the first file is node 2,
// the next is node 3.
struct File {
    std::string name;
    mode_t mode = 0;
    // Read once at start, so a later change to the source file does not show in what is served.
    std::string content;
    std::string rootContent;
    // A flag of its own, not a test for an empty rootContent, so that root can also be served an
    // empty file.
    bool forRoot = false;  // root's reads get rootContent
};

// A request parked until "release". It owns copies of header and body, because the originals last
// for just one turn of the loop in run().
struct Held {
    fuse_in_header header;
    std::vector<char> body;
};

enum class Hold { Nothing, Reads, Opens, Getattrs };

constexpr std::uint64_t RootNode = FUSE_ROOT_ID;
// The kernel may answer repeated lookups and attribute queries from its cache for an hour, so
// these requests need not show up in the output once per system call.
constexpr std::uint64_t CacheSeconds = 3600;
// 1 MiB plus a page, 1052672 bytes. The kernel refuses a read from the device whose buffer cannot
// take a whole request, so this must stay well above the max_write given at INIT.
constexpr std::size_t BufferSize = (1u << 20) + 4096;

// Reads from offset 0 with pread, so the position the descriptor was left at does not matter, but
// it must be seekable. A failed read ends the text just as end of file does. The descriptor is
// closed here, so each number can be given only once.
std::string readAll(int fd) {
    std::string text;
    char chunk[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
    ::close(fd);
    return text;
}

// The process a thread belongs to, 0 when it is gone.
long processOf(std::uint32_t thread) {
    std::ifstream status("/proc/" + std::to_string(thread) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Skips the five characters of "Tgid:"; strtol passes over the tab that follows. For a
        // thread that is not its process's first, this number differs from the thread's own.
        if (line.rfind("Tgid:", 0) == 0) return std::strtol(line.c_str() + 5, nullptr, 10);
    }
    return 0;
}

// Names for the output lines only. Having a name here does not mean serve() handles the opcode:
// GETXATTR and LISTXATTR are named, yet answered with ENOSYS.
const char* opName(std::uint32_t opcode) {
    switch (opcode) {
        case FUSE_INIT: return "INIT";
        case FUSE_LOOKUP: return "LOOKUP";
        case FUSE_FORGET: return "FORGET";
        case FUSE_BATCH_FORGET: return "BATCH_FORGET";
        case FUSE_GETATTR: return "GETATTR";
        case FUSE_OPEN: return "OPEN";
        case FUSE_READ: return "READ";
        case FUSE_FLUSH: return "FLUSH";
        case FUSE_RELEASE: return "RELEASE";
        case FUSE_OPENDIR: return "OPENDIR";
        case FUSE_READDIR: return "READDIR";
        case FUSE_RELEASEDIR: return "RELEASEDIR";
        case FUSE_STATFS: return "STATFS";
        case FUSE_ACCESS: return "ACCESS";
        case FUSE_GETXATTR: return "GETXATTR";
        case FUSE_LISTXATTR: return "LISTXATTR";
        case FUSE_INTERRUPT: return "INTERRUPT";
        case FUSE_DESTROY: return "DESTROY";
        default: return "OTHER";
    }
}

// One thread does everything: run() reads a request and serve() either answers it or parks it in
// _held. Parking never blocks the loop, so "release" and requests of other kinds still get
// through.
class Daemon {
public:
    Daemon(int device, uid_t uid, gid_t gid, Hold hold, std::vector<File> files)
        : _device(device), _uid(uid), _gid(gid), _hold(hold), _files(std::move(files)) {}

    int run() {
        std::vector<char> buffer(BufferSize);
        std::string commands;
        for (;;) {
            pollfd fds[2] = {{_device, POLLIN, 0}, {0, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return 1;
            }
            // POLLHUP counts too: a closed input then reads as 0 bytes and ends the daemon, even
            // with requests still held.
            if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
                char chunk[256];
                const ssize_t n = ::read(0, chunk, sizeof chunk);
                if (n <= 0) return 0;  // the test is gone
                commands.append(chunk, static_cast<std::size_t>(n));
                // A command can arrive in pieces, so the unfinished tail stays in the string:
                // "rel" does nothing until "ease\n" follows. Lines other than "release" are
                // dropped.
                for (std::size_t end; (end = commands.find('\n')) != std::string::npos; commands.erase(0, end + 1)) {
                    if (commands.compare(0, end, "release") == 0) release();
                }
            }
            if ((fds[0].revents & POLLIN) == 0) {
                // An error or hang-up with nothing left to read means the connection is gone,
                // which is a normal end.
                if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return 0;
                continue;
            }
            const ssize_t n = ::read(_device, buffer.data(), buffer.size());
            if (n < 0) {
                // ENOENT means the request was aborted before it could be read; the next one may
                // be fine.
                if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
                return errno == ENODEV ? 0 : 1;  // ENODEV: unmounted
            }
            if (static_cast<std::size_t>(n) < sizeof(fuse_in_header)) continue;
            fuse_in_header header;
            std::memcpy(&header, buffer.data(), sizeof header);
            // What follows the 40-byte header. A LOOKUP of "prog" is 45 bytes long, so its body is
            // the 5 bytes of the name and its terminator.
            std::vector<char> body(buffer.data() + sizeof header, buffer.data() + n);
            if (!serve(header, body)) return 0;
        }
    }

private:
    // Writes the line tests look for. A node that is neither a file nor the root is shown as "-".
    void note(const fuse_in_header& header, const File* file) {
        std::printf("%s file=%s thread=%u process=%ld uid=%u\n", opName(header.opcode),
                    file ? file->name.c_str() : (header.nodeid == RootNode ? "/" : "-"), header.pid,
                    processOf(header.pid), header.uid);
        // Standard output to a pipe is fully buffered; without the flush a waiting test would not
        // see the line in time.
        std::fflush(stdout);
    }

    // With three files, nodes 2, 3 and 4 give indexes 0, 1 and 2, and node 5 gives nullptr. The
    // test for 2 comes first because node - 2 would wrap around for 0 and 1.
    const File* fileOf(std::uint64_t node) const {
        return node >= 2 && node - 2 < _files.size() ? &_files[node - 2] : nullptr;
    }

    // Takes a positive errno and sends it negated, as the protocol wants; with an error, the data
    // is left out. Header and data must go in one writev, since the device takes each write as one
    // whole reply and checks out.len against its size.
    void reply(std::uint64_t unique, int error, const void* data = nullptr, std::size_t size = 0) {
        fuse_out_header out{};
        out.len = static_cast<std::uint32_t>(sizeof out + (error == 0 ? size : 0));
        out.error = -error;
        out.unique = unique;
        iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(data), error == 0 ? size : 0}};
        // ENOENT: the request was interrupted and is gone.
        [[maybe_unused]] const ssize_t n = ::writev(_device, parts, parts[1].iov_len ? 2 : 1);
    }

    fuse_attr attrOf(std::uint64_t node) const {
        fuse_attr attr{};
        attr.ino = node;
        attr.nlink = 1;
        attr.uid = _uid;
        attr.gid = _gid;
        attr.blksize = 4096;
        attr.mtime = attr.ctime = attr.atime = 1700000000;
        if (const File* file = fileOf(node)) {
            attr.mode = S_IFREG | file->mode;
            // Attributes do not depend on who asks, so the larger size is shown to everyone. With
            // 10 bytes of content and 25 for root, both see 25, and another user's reads still end
            // at 10.
            attr.size = std::max(file->content.size(), file->rootContent.size());
        } else {
            attr.mode = S_IFDIR | 0755;
            attr.nlink = 2;
        }
        // Rounds up to 512-byte units: 513 bytes make 2 blocks, 0 bytes make none.
        attr.blocks = (attr.size + 511) / 512;
        return attr;
    }

    void read(const fuse_in_header& header, const std::vector<char>& body) {
        fuse_read_in in{};
        // Copies no more than arrived; fields missing from a short body stay zero.
        std::memcpy(&in, body.data(), std::min(sizeof in, body.size()));
        const File* file = fileOf(header.nodeid);
        if (!file) return reply(header.unique, EBADF);
        // Chosen anew for each READ by the uid in that request, not fixed when the file was
        // opened.
        const std::string& bytes = file->forRoot && header.uid == 0 ? file->rootContent : file->content;
        // An empty success is end of file. This check also keeps the subtraction below from
        // wrapping around.
        if (in.offset >= bytes.size()) return reply(header.unique, 0);
        // For a 10-byte file, a read of 100 bytes at offset 6 sends the last 4.
        reply(header.unique, 0, bytes.data() + in.offset, std::min<std::size_t>(in.size, bytes.size() - in.offset));
    }

    // The offset is an index into the entries, not a byte position. The list is built in the same
    // order on every call, so a listing can go on where the previous reply stopped.
    void readdir(const fuse_in_header& header, const std::vector<char>& body) {
        fuse_read_in in{};
        std::memcpy(&in, body.data(), std::min(sizeof in, body.size()));
        std::vector<char> out;
        std::vector<std::pair<std::string, std::uint64_t>> entries = {{".", RootNode}, {"..", RootNode}};
        for (std::size_t i = 0; i < _files.size(); ++i) entries.emplace_back(_files[i].name, i + 2);
        for (std::size_t i = in.offset; i < entries.size(); ++i) {
            const auto& [name, node] = entries[i];
            // Records are padded to 8 bytes: the name starts at 24, so "prog" ends at 28 and takes
            // 32.
            const std::size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
            // A record is never split. The kernel asks again from the last offset it got, and an
            // empty reply ends the listing.
            if (out.size() + size > in.size) break;
            fuse_dirent dirent{};
            dirent.ino = node;
            // The offset to resume from after this entry, hence the index of the next one.
            dirent.off = i + 1;
            dirent.namelen = static_cast<std::uint32_t>(name.size());
            dirent.type = node == RootNode ? DT_DIR : DT_REG;
            std::string entry(reinterpret_cast<const char*>(&dirent), FUSE_NAME_OFFSET);
            entry += name;
            entry.resize(size, '\0');
            out.insert(out.end(), entry.begin(), entry.end());
        }
        reply(header.unique, 0, out.data(), out.size());
    }

    void release() {
        // Must come before the loop, or serve() would park the same requests again.
        _hold = Hold::Nothing;
        // The list is emptied first, so the loop runs over a copy serve() cannot touch. Requests
        // are answered in order of arrival, and each is noted a second time: a held READ gives two
        // lines in all.
        for (auto& held : std::exchange(_held, {})) serve(held.header, held.body);
    }

    // False once the file system is done with (DESTROY).
    bool serve(const fuse_in_header& header, const std::vector<char>& body) {
        const File* file = fileOf(header.nodeid);
        // Noted before the hold is checked, so a test can see that a request has arrived while it
        // is still stalled.
        note(header, file);
        const bool hold = (_hold == Hold::Reads && header.opcode == FUSE_READ) ||
                          (_hold == Hold::Opens && header.opcode == FUSE_OPEN) ||
                          (_hold == Hold::Getattrs && header.opcode == FUSE_GETATTR);
        if (hold) {
            _held.push_back(Held{header, body});
            return true;
        }
        switch (header.opcode) {
            case FUSE_INIT: {
                fuse_init_in in{};
                std::memcpy(&in, body.data(), std::min(sizeof in, body.size()));
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                // Both sides then speak the older of the two minor versions.
                out.minor = std::min<std::uint32_t>(in.minor, FUSE_KERNEL_MINOR_VERSION);
                out.max_readahead = in.max_readahead;
                out.max_background = 16;
                out.congestion_threshold = 12;
                out.max_write = 65536;
                out.time_gran = 1;
                reply(header.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_LOOKUP: {
                const std::string name(body.data(), strnlen(body.data(), body.size()));
                std::uint64_t node = 0;
                for (std::size_t i = 0; i < _files.size(); ++i) {
                    // Only the root has children. Node 0 is no valid node, so it can stand for
                    // "not found".
                    if (header.nodeid == RootNode && _files[i].name == name) node = i + 2;
                }
                // Replies, then returns true so that the loop goes on.
                if (node == 0) return reply(header.unique, ENOENT), true;
                fuse_entry_out out{};
                out.nodeid = node;
                out.entry_valid = out.attr_valid = CacheSeconds;
                out.attr = attrOf(node);
                reply(header.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_GETATTR: {
                fuse_attr_out out{};
                out.attr_valid = CacheSeconds;
                out.attr = attrOf(header.nodeid);
                reply(header.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_OPEN:
            case FUSE_OPENDIR: {
                fuse_open_out out{};
                // Later requests are resolved by their node, not by this handle.
                out.fh = header.nodeid;
                out.open_flags = header.opcode == FUSE_OPEN ? FOPEN_DIRECT_IO : 0;
                reply(header.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_READ:
                read(header, body);
                break;
            case FUSE_READDIR:
                readdir(header, body);
                break;
            case FUSE_STATFS: {
                fuse_statfs_out out{};
                out.st.bsize = out.st.frsize = 4096;
                out.st.namelen = 255;
                reply(header.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_FLUSH:
            case FUSE_RELEASE:
            case FUSE_RELEASEDIR:
            // File contents live in memory, so there is nothing to flush or free and these succeed
            // at once.
            case FUSE_ACCESS:
                reply(header.unique, 0);
                break;
            case FUSE_FORGET:
            // The protocol has no reply for forgets.
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:  // a held request stays held: the daemon is stalled
                break;
            case FUSE_DESTROY:
                reply(header.unique, 0);
                return false;
            default:
                // ENOSYS tells the kernel the operation is not supported; for many operations it
                // then stops asking.
                reply(header.unique, ENOSYS);
                break;
        }
        return true;
    }

    int _device;
    uid_t _uid;
    gid_t _gid;
    Hold _hold;
    // Never changed after construction: node numbers and the pointers from fileOf() depend on
    // that.
    std::vector<File> _files;
    std::vector<Held> _held;
};

// Exit status 2 marks a bad command line, apart from the 1 that run() returns when polling or
// reading fails.
int refuse(const std::string& why) {
    std::fprintf(stderr, "vl_fuse_daemon: %s\n", why.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int device = -1;
    uid_t uid = 0;
    gid_t gid = 0;
    Hold hold = Hold::Nothing;
    std::vector<File> files;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--device") {
            device = std::atoi(value.c_str());
        } else if (arg == "--owner") {
            if (std::sscanf(value.c_str(), "%u:%u", &uid, &gid) != 2) return refuse("--owner needs UID:GID");
        } else if (arg == "--hold") {
            if (value != "reads" && value != "opens" && value != "getattrs")
                return refuse("--hold takes reads, opens or getattrs");
            hold = value == "reads" ? Hold::Reads : value == "opens" ? Hold::Opens : Hold::Getattrs;
        } else if (arg == "--file") {
            std::istringstream parts(value);
            std::string name, mode, fd, rootFd;
            // "prog:755:5:6" gives the name, the mode, descriptor 5 for everyone and 6 for root.
            if (!std::getline(parts, name, ':') || !std::getline(parts, mode, ':') || !std::getline(parts, fd, ':')) {
                return refuse("--file needs NAME:MODE:FD[:ROOTFD]");
            }
            File file;
            file.name = name;
            // Base 8, so "755" becomes 0755. The file type bits are added in attrOf().
            file.mode = static_cast<mode_t>(std::strtoul(mode.c_str(), nullptr, 8));
            file.content = readAll(std::atoi(fd.c_str()));
            if (std::getline(parts, rootFd, ':')) {
                file.rootContent = readAll(std::atoi(rootFd.c_str()));
                file.forRoot = true;
            }
            files.push_back(std::move(file));
        } else {
            return refuse("unknown option " + arg);
        }
    }
    if (device < 0) return refuse("--device is needed");
    return Daemon(device, uid, gid, hold, std::move(files)).run();
}
