// The driver's log layer escapes every text it writes: a name a user chose (here a mount
// point with a line break, a terminal escape and a backslash) stays one line in each sink,
// standard error, the log file and the system log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "support/TempDir.h"
#include "DriverLog.h"

namespace {

// Binary mode and a whole-buffer copy keep every byte as written, so control bytes would show in
// the comparison.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sends one hostile name through a warning and a note, then compares what each sink received with
// the escaped text spelled out by hand.
TEST(DriverLog, ANameWithALineBreakAndControlBytesStaysOneEscapedLineInEverySink) {
    VL::Test::TempDir dir;
    const auto socketPath = dir / "log.sock";
    // Non-blocking, so the recv below fails at once instead of hanging when no datagram was sent.
    const int syslog = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(syslog, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    VL::Test::ScopedEnv toSocket("VL_SYSLOG_SOCKET", socketPath.c_str());
    std::string error;
    ASSERT_TRUE(VlDriver::DriverLog::toFile((dir / "driver.log").string(), 1 << 20, error)) << error;

    // Holds a real line break and also the four typed characters \x0a. The break must become \x0a
    // and the typed backslash must be doubled, or the two would look the same in the log. The last
    // two bytes are one UTF-8 letter, escaped byte by byte.
    const std::string mountPoint = "/tmp/m\nvldriver: ERROR forged\x1b[2J\\x0a\r\x7f\xc3\xa9";
    const std::string escaped = "/tmp/m\\x0avldriver: ERROR forged\\x1b[2J\\\\x0a\\x0d\\x7f\\xc3\\xa9";
    // Standard error into a file for the call.
    const auto errPath = dir / "stderr";
    const int saved = ::dup(2);
    const int errFile = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Checked before descriptor 2 is replaced, so a failure here is still reported on the real
    // standard error.
    ASSERT_GE(errFile, 0);
    ::dup2(errFile, 2);
    VlDriver::DriverLog::warn("cannot mark " + mountPoint + " (fuse.x)");
    VlDriver::DriverLog::note("undid the bind mount an earlier run left on " + mountPoint);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(errFile);

    EXPECT_EQ(fileText(errPath), "vldriver: WARN cannot mark " + escaped + " (fuse.x)\n" +
                                     "vldriver: undid the bind mount an earlier run left on " + escaped + "\n");
    const std::string logged = fileText(dir / "driver.log");
    // Two calls, one line: the file is expected to hold the warning but not the note.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_NE(logged.find("WARN cannot mark " + escaped + " (fuse.x)\n"), std::string::npos) << logged;
    char datagram[4096];
    const ssize_t n = ::recv(syslog, datagram, sizeof datagram, 0);
    ::close(syslog);
    ASSERT_GT(n, 0);
    const std::string sent(datagram, static_cast<std::size_t>(n));
    EXPECT_NE(sent.find("vldriver[" + std::to_string(::getpid()) + "]: WARN cannot mark " + escaped + " (fuse.x)"),
              std::string::npos)
        << sent;
    // No raw control byte may remain, wherever it stands in the datagram.
    EXPECT_EQ(sent.find_first_of("\n\r\x1b"), std::string::npos);
}

}  // namespace
