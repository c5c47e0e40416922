/*
 * Runs the fapolicyd daemon as a child process and ends it again. start() has writeConfiguration()
 * fill a private folder, then forks a child that binds parts of that folder over the daemon's
 * usual paths before it becomes the daemon. Meanwhile the parent polls the daemon's log until a
 * line shows it is listening, the child ends or 30 seconds pass. _pid carries the state between
 * calls: positive while there is a child to reap, -1 otherwise, so a repeated stop() does nothing.
 */
#include "FapolicydRun.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace ExecStorm {

namespace {

// Matched by index with `sources` in start(): configuration, database, run folder. Reordering or
// extending one list means changing the other and the loop count of 3.
const char* const BoundFolders[] = {"/etc/fapolicyd", "/var/lib/fapolicyd", "/run/fapolicyd"};

std::string sha256Hex(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// The type of the file system holding `path`, as /proc/mounts names it (the longest mount
// point that contains it).
std::string fileSystemOf(const std::filesystem::path& path) {
    std::ifstream mounts("/proc/mounts");
    std::string line, best, type;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, point, kind;
        fields >> device >> point >> kind;
        const std::string p = path.string();
        // The character after the prefix must be a slash, so /home does not claim /homework/x. The
        // root is excepted because its own slash already ends the prefix.
        const bool inside = p == point || (p.rfind(point, 0) == 0 && (point == "/" || p[point.size()] == '/'));
        // With / and /tmp both mounted, /tmp/a ends with the type of /tmp. The >= lets a later
        // line win for an equal mount point, since a later mount there covers the earlier one.
        if (inside && point.size() >= best.size()) {
            best = point;
            type = kind;
        }
    }
    return type;
}

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

bool FapolicydRun::installed() { return ::access(Binary, X_OK) == 0; }

// Members are destroyed after this body, so the daemon has ended before _dir goes.
FapolicydRun::~FapolicydRun() { stop(); }

bool FapolicydRun::writeConfiguration(const std::filesystem::path& program, std::string& error) {
    const std::string fs = fileSystemOf(program);
    const std::string hash = sha256Hex(program);
    if (fs.empty() || hash.empty()) {
        error = "cannot tell the file system or the hash of " + program.string();
        return false;
    }
    for (const char* folder : {"etc", "etc/rules.d", "etc/trust.d", "db", "run"}) {
        std::filesystem::create_directories(_dir / folder);
    }
    // The 1.1.7 package runs here only as root.
    std::ofstream(_dir / "etc/fapolicyd.conf") << "permissive = 1\n"
                                                  "nice_val = 0\n"
                                                  "q_size = 640\n"
                                                  "uid = root\n"
                                                  "gid = root\n"
                                                  "do_stat_report = 0\n"
                                                  "detailed_report = 0\n"
                                                  "db_max_size = 50\n"
                                                  "subj_cache_size = 1549\n"
                                                  "obj_cache_size = 8191\n"
                                                  "watch_fs = "
                                               << fs
                                               << "\n"
                                                  "trust = file\n"
                                                  "integrity = none\n"
                                                  "syslog_format = rule,dec,perm,auid,pid,exe,:,path,ftype,trust\n"
                                                  "rpm_sha256_only = 0\n"
                                                  "allow_filesystem_mark = 1\n";
    std::ofstream(_dir / "etc/fapolicyd.rules") << "allow perm=execute all : trust=1\n"
                                                   "allow perm=any all : all\n";
    std::ofstream(_dir / "etc/fapolicyd.trust")
        << program.string() << " " << std::filesystem::file_size(program) << " " << hash << "\n";
    return true;
}

bool FapolicydRun::start(const std::filesystem::path& program, std::string& error) {
    if (!writeConfiguration(program, error)) return false;
    // A bind mount needs an existing target.
    for (const char* folder : BoundFolders) std::filesystem::create_directories(folder);
    // Everything the child needs, made before the fork (the child only makes system calls).
    const std::string sources[] = {(_dir / "etc").string(), (_dir / "db").string(), (_dir / "run").string()};
    const std::string log = (_dir / "log").string();
    // O_TRUNC drops the log of an earlier run, whose listening line would end the wait below at
    // once. O_CLOEXEC closes this descriptor at the exec, while the copies on 1 and 2 stay open.
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFd < 0) {
        error = "cannot open " + log;
        return false;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // The steps up to the exec have exit codes of their own, which the parent reports as the
        // raw wait status: 120 here reads as 30720 (120 * 256).
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(120);
        // A new namespace starts with the propagation of the old one, so without this the binds
        // below could show up in the machine's own mounts where / is shared.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(121);
        for (int i = 0; i < 3; ++i) {
            if (::mount(sources[i].c_str(), BoundFolders[i], nullptr, MS_BIND, nullptr) != 0) ::_exit(122);
        }
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        // --debug-deny: in the foreground (its pid is this one), logging denials only.
        ::execl(Binary, "fapolicyd", "--permissive", "--debug-deny", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(logFd);
    if (child < 0) {
        error = "fork failed";
        return false;
    }
    _pid = child;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (readAll(log).find("Starting to listen for events") != std::string::npos) return true;
        int status = 0;
        // This call reaps the child, so _pid is cleared: stop() must not signal a process number
        // the system may have given to another process.
        if (::waitpid(_pid, &status, WNOHANG) == _pid) {
            _pid = -1;
            error = "fapolicyd ended at its start (status " + std::to_string(status) + "): " + readAll(log);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error = "fapolicyd did not listen within 30 s: " + readAll(log);
    stop();
    return false;
}

void FapolicydRun::stop() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGTERM);
    // 500 waits of 10 ms give the daemon about 5 seconds to end after SIGTERM; then SIGKILL
    // follows with a wait that blocks.
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(_pid, nullptr, WNOHANG) == _pid) {
            _pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
    _pid = -1;
}

}  // namespace ExecStorm
