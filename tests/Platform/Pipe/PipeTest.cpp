/*
 * Runs pipe servers and clients over Unix sockets in a private root, mostly within one thread.
 * That works because the system queues a connection until accept takes it, so a test can connect
 * first and accept afterwards. The tests follow a socket from its creation, with the folder and
 * modes it needs, through messages, limits and timeouts to its removal. The last one starts child
 * processes under other uids to see who is let in.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "PeerProcess.h"
#include "Platform/Accounts/Accounts.h"
#include "Platform/Pipe/PipeClient.h"
#include "Platform/Pipe/PipeServer.h"
#include "support/TempDir.h"

namespace Pipe = VL::Platform::Pipe;
using namespace std::chrono_literals;

namespace {

// Tests can share one name because each makes its own PrivateRoot, and must do so before asking
// for a path or starting a server.
constexpr const char* kName = "testpipe";

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A socket file at `path` that nobody serves any more, as a crashed server leaves it.
void leaveStaleSocket(const std::filesystem::path& path)
{
    std::filesystem::create_directories(path.parent_path());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    // Binding creates the file and closing the descriptor does not remove it. Nothing ever listens
    // on it, so a connect is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// Uses lstat, so a symbolic link is reported as itself and not as its target.
struct stat statOf(const std::filesystem::path& path)
{
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

}  // namespace

TEST(PipeServer, MakesFolderAndSocketWithTheirModesAndRemovesOnlyItsOwnSocket)
{
    VL::Test::PrivateRoot root;
    const auto path = Pipe::pipePath(kName);
    EXPECT_EQ(path, root.runtimeDir() / "pipe" / kName);
    {
        Pipe::PipeServer server(kName);
        ASSERT_EQ(server.status(), Pipe::PipeServer::Status::Listening);
        const struct stat folder = statOf(path.parent_path());
        // The mask 07777 also covers the setuid, setgid and sticky bits, so an extra one of those
        // fails the test.
        EXPECT_EQ(folder.st_mode & 07777, 0755u);
        EXPECT_EQ(folder.st_uid, ::geteuid());
        const struct stat socket = statOf(path);
        EXPECT_TRUE(S_ISSOCK(socket.st_mode));
        // Connecting needs write permission on the socket, so 0660 admits the owner and the group
        // only.
        EXPECT_EQ(socket.st_mode & 07777, 0660u);
        // The group is checked only as root, and only where one of the two exists; sudo goes
        // before wheel.
        if (::geteuid() == 0) {
            const auto sudo = VL::Platform::Accounts::gidOfName(L"sudo");
            const auto wheel = VL::Platform::Accounts::gidOfName(L"wheel");
            if (sudo || wheel) {
                EXPECT_EQ(socket.st_gid, sudo ? *sudo : *wheel);
            }
        }
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "the server's socket stays behind";

    // A socket that replaced ours under the same name is not ours to remove.
    {
        Pipe::PipeServer server(kName);
        ASSERT_EQ(server.status(), Pipe::PipeServer::Status::Listening);
        // The server is still running while its file is swapped, so at the end of the block it
        // must notice that the path no longer holds the socket it made.
        std::filesystem::remove(path);
        leaveStaleSocket(path);
    }
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST(PipeServer, ReplacesStaleSocketKeepsLiveOneAndRefusesOtherFiles)
{
    VL::Test::PrivateRoot root;
    const auto path = Pipe::pipePath(kName);

    leaveStaleSocket(path);
    Pipe::PipeServer first(kName);
    ASSERT_EQ(first.status(), Pipe::PipeServer::Status::Listening) << "a stale socket blocks the name";
    // The inode identifies this very file; a new socket under the same path would normally show
    // another number.
    const ino_t ino = statOf(path).st_ino;

    Pipe::PipeServer second(kName);
    EXPECT_EQ(second.status(), Pipe::PipeServer::Status::InUse);
    EXPECT_EQ(statOf(path).st_ino, ino) << "the live socket was replaced";
    // The probe the second server made reached the first as a client that closes at once.
    Pipe::PipeConnection probe;
    // The probe has to be taken off the queue first, or it would be mistaken for a later client.
    ASSERT_EQ(first.accept(probe, 2000ms), Pipe::PipeServer::Accepted::Client);
    std::vector<std::uint8_t> message;
    EXPECT_EQ(probe.read(message, 16, 2000ms), Pipe::ReadResult::Closed);

    const struct {
        const char* what;
        void (*make)(const std::filesystem::path&);
    } others[] = {
        {"regular file", [](const std::filesystem::path& p) { std::ofstream(p) << "x"; }},
        {"link to a stale socket", [](const std::filesystem::path& p) {
             // The target is a socket that could be replaced if it stood at the path itself, so
             // only a check of the link, not of what it points to, refuses it.
             leaveStaleSocket(p.parent_path() / "elsewhere");
             std::filesystem::create_symlink(p.parent_path() / "elsewhere", p);
         }},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.what);
        const std::string name = "other";
        const auto otherPath = Pipe::pipePath(name);
        other.make(otherPath);
        Pipe::PipeServer server(name);
        EXPECT_EQ(server.status(), Pipe::PipeServer::Status::Failed);
        // symlink_status sees the link itself; a plain exists would follow it.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(otherPath))) << "removed";
        std::filesystem::remove(otherPath);
    }

    // These names would leave the folder, name the folder itself or exceed the length limit. The
    // server must refuse them too, without relying on its caller to ask validName.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", std::string(65, 'x')}) {
        EXPECT_FALSE(Pipe::validName(bad)) << bad;
        EXPECT_EQ(Pipe::PipeServer(bad).status(), Pipe::PipeServer::Status::Failed) << bad;
    }
}

TEST(PipeServer, RefusesAFolderOthersCanWriteOrSomeoneElseOwns)
{
    VL::Test::PrivateRoot root;
    const auto folder = Pipe::pipePath(kName).parent_path();
    // The umask can trim the mode of a new folder, so the chmod that follows sets 0777 exactly.
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
    {
        // Ours but too open: narrowed, then served.
        Pipe::PipeServer server(kName);
        EXPECT_EQ(server.status(), Pipe::PipeServer::Status::Listening);
        EXPECT_EQ(statOf(folder).st_mode & 07777, 0755u);
    }
    // This removal succeeds only on an empty folder, so the server must have taken its socket away
    // by now.
    std::filesystem::remove(folder);
    // The link leads to a folder of our own, so it is the link that must be refused, not the
    // owner.
    std::filesystem::create_directory_symlink(root.path(), folder);
    EXPECT_EQ(Pipe::PipeServer(kName).status(), Pipe::PipeServer::Status::Failed) << "a linked folder";
    std::filesystem::remove(folder);
    // Only root can give a folder to another user, so this part is left out otherwise.
    if (::geteuid() == 0) {
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), 61234, 61234), 0);
        EXPECT_EQ(Pipe::PipeServer(kName).status(), Pipe::PipeServer::Status::Failed) << "a folder of another user";
    }
}

TEST(PipeConnection, KeepsMessageBoundariesDetectsOversizeAndTimesOut)
{
    VL::Test::PrivateRoot root;
    Pipe::PipeServer server(kName);
    ASSERT_EQ(server.status(), Pipe::PipeServer::Status::Listening);
    Pipe::PipeConnection client;
    ASSERT_EQ(Pipe::connect(kName, 1000ms, client), Pipe::Connected::Ok);
    Pipe::PipeConnection served;
    ASSERT_EQ(server.accept(served, 2000ms), Pipe::PipeServer::Accepted::Client);

    const auto peer = served.peer();
    ASSERT_TRUE(peer);
    // Client and server are the same process here, so the peer's uid, pid and group must be our
    // own.
    EXPECT_EQ(peer->uid, ::geteuid());
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_NE(std::find(peer->groups.begin(), peer->groups.end(), ::getegid()), peer->groups.end());

    // All five messages are queued before the first read, so only kept boundaries can separate
    // them. The read limit below is 1024: 1025 bytes are too many, 1024 just fit.
    const std::vector<std::string> sent = {"abc", "defg", std::string(1025, 'o'), std::string(1024, 'k'), "z"};
    for (const auto& m : sent) ASSERT_TRUE(client.write(bytes(m), 1000ms));
    const struct {
        Pipe::ReadResult result;
        std::string message;
    } expected[] = {
        {Pipe::ReadResult::Message, "abc"},
        {Pipe::ReadResult::Message, "defg"},
        {Pipe::ReadResult::Oversize, ""},
        {Pipe::ReadResult::Message, std::string(1024, 'k')},
        {Pipe::ReadResult::Message, "z"},
    };
    // An oversize message is dropped whole and gives no bytes; the next read must return the 1024
    // k's, not the rest of the o's.
    for (const auto& e : expected) {
        std::vector<std::uint8_t> message;
        EXPECT_EQ(served.read(message, 1024, 1000ms), e.result);
        EXPECT_EQ(message, bytes(e.message));
    }

    std::vector<std::uint8_t> message;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(served.read(message, 1024, 100ms), Pipe::ReadResult::Timeout);
    // The 10 ms of slack tolerate a wait that ends slightly early; a read that returns at once
    // still fails.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 90ms);

    // A timeout must leave the connection usable in both directions.
    ASSERT_TRUE(served.write(bytes("1"), 1000ms));
    EXPECT_EQ(client.read(message, 1024, 1000ms), Pipe::ReadResult::Message);
    EXPECT_EQ(message, bytes("1"));

    client.close();
    EXPECT_EQ(served.read(message, 1024, 1000ms), Pipe::ReadResult::Closed);
    // The write must report failure by its result; a SIGPIPE from the closed socket would end the
    // whole test process.
    EXPECT_FALSE(served.write(bytes("1"), 100ms)) << "a write to a closed peer succeeded";
}

TEST(PipeConnection, WriteToAPeerThatNeverReadsGivesUpInTime)
{
    VL::Test::PrivateRoot root;
    Pipe::PipeServer server(kName);
    Pipe::PipeConnection client;
    ASSERT_EQ(Pipe::connect(kName, 1000ms, client), Pipe::Connected::Ok);
    Pipe::PipeConnection served;
    ASSERT_EQ(server.accept(served, 2000ms), Pipe::PipeServer::Accepted::Client);
    const std::vector<std::uint8_t> chunk(4096, 'x');
    bool gaveUp = false;
    // The client stays open and unread, so a failed write means a full queue and not a closed
    // peer. The count only keeps the loop finite: 100000 chunks of 4096 bytes are about 400 MB.
    for (int i = 0; i < 100000 && !gaveUp; ++i) gaveUp = !served.write(chunk, 50ms);
    EXPECT_TRUE(gaveUp) << "the queue of a peer that never reads never filled";
}

TEST(PipeClient, ConnectResults)
{
    VL::Test::PrivateRoot root;
    Pipe::PipeConnection connection;
    // The three failures differ in cause: no file at the path, a file nobody listens on, and a
    // name that is not valid.
    EXPECT_EQ(Pipe::connect(kName, 100ms, connection), Pipe::Connected::NotFound);
    leaveStaleSocket(Pipe::pipePath(kName));
    EXPECT_EQ(Pipe::connect(kName, 100ms, connection), Pipe::Connected::Refused);
    EXPECT_EQ(Pipe::connect("a/b", 100ms, connection), Pipe::Connected::Failed);
    EXPECT_FALSE(connection.valid());

    // A full queue is waited on for the time given, then reported busy.
    Pipe::PipeServer server(kName, 0);
    ASSERT_EQ(server.status(), Pipe::PipeServer::Status::Listening);
    // Holds the connections open, and the server never accepts, so the queue can only fill up.
    std::vector<Pipe::PipeConnection> queued;
    Pipe::Connected last = Pipe::Connected::Ok;
    // The system may admit some connections even with a backlog of 0, so the loop goes on until
    // the first one that fails, within 64 tries.
    for (int i = 0; i < 64 && last == Pipe::Connected::Ok; ++i) {
        queued.emplace_back();
        last = Pipe::connect(kName, 50ms, queued.back());
    }
    EXPECT_EQ(last, Pipe::Connected::Busy);
}

// Who gets through: administrators (by group) and others (refused at the file mode, and, should
// the mode be widened, by their credentials, closed without a read).
TEST(PipeServer, ServesAdministratorsAndClosesOthersUnread)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another uid";
    const auto sudo = VL::Platform::Accounts::gidOfName(L"sudo");
    const auto wheel = VL::Platform::Accounts::gidOfName(L"wheel");
    if (!sudo && !wheel) GTEST_SKIP() << "no sudo or wheel group on this machine";
    const gid_t adminGroup = sudo ? *sudo : *wheel;
    // The child gets these numbers as both uid and gid. Only the extra group passed to the first
    // peer makes it an administrator.
    constexpr uid_t kAdminUid = 61234, kPlainUid = 61235;

    VL::Test::PrivateRoot root;
    // The peers must reach the socket through the test's private folders.
    ::chmod(root.path().c_str(), 0711);
    ::chmod(root.path().parent_path().c_str(), 0711);
    Pipe::PipeServer server(kName);
    ASSERT_EQ(server.status(), Pipe::PipeServer::Status::Listening);
    const std::string path = server.path().string();

    {
        VL::Test::PeerProcess admin(path, kAdminUid, kAdminUid, {adminGroup}, "hello");
        Pipe::PipeConnection served;
        // The child waits for a reply after sending, so it is still alive while its credentials
        // are looked up.
        ASSERT_EQ(server.accept(served, 5000ms), Pipe::PipeServer::Accepted::Client);
        const auto peer = served.peer();
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->uid, kAdminUid);
        std::vector<std::uint8_t> message;
        EXPECT_EQ(served.read(message, 64, 5000ms), Pipe::ReadResult::Message);
        EXPECT_EQ(message, bytes("hello"));
        ASSERT_TRUE(served.write(bytes("1"), 1000ms));
        // Asked only after the reply is written, because outcome blocks until the child exits; any
        // earlier, the child would wait for its reply in vain.
        EXPECT_EQ(admin.outcome(), VL::Test::PeerGotReply);
    }
    {
        VL::Test::PeerProcess plain(path, kPlainUid, kPlainUid, {}, "hello");
        // The file mode stops this peer inside connect, so the server has nothing to accept.
        EXPECT_EQ(plain.outcome(), VL::Test::PeerConnectDenied);
    }
    // Opens the socket to everyone, which leaves the check of the peer's credentials as the only
    // barrier.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    {
        VL::Test::PeerProcess plain(path, kPlainUid, kPlainUid, {}, "hello");
        Pipe::PipeConnection served;
        // A refused peer is not handed to the caller: accept closes it and waits on until its time
        // is up, so the result is Timeout and served stays invalid.
        EXPECT_EQ(server.accept(served, 1000ms), Pipe::PipeServer::Accepted::Timeout);
        EXPECT_FALSE(served.valid());
        // The child got through connect this time but saw the connection closed without an answer.
        EXPECT_EQ(plain.outcome(), VL::Test::PeerClosedUnanswered);
    }
}
