#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "Keelhold/DriverAdapter/DriverEventChain.h"
#include "Keelhold/DriverAdapter/DriverProtocol.h"
#include "Keelhold/DriverAdapter/DriverReply.h"
#include "Keelhold/DriverAdapter/DriverSession.h"
#include "Keelhold/DriverAdapter/UnhashedAnswers.h"
#include "Platform/DeviceChannel/ByteOrder.h"
#include "Platform/DeviceChannel/DeviceChannel.h"
#include "Platform/DeviceChannel/DeviceEvent.h"
#include "Platform/File/UniqueFd.h"
#include "Platform/Text/Utf.h"
#include "support/TempDir.h"
#include "tools/vldriver/DriverRun.h"
#include "FileIdentity.h"

extern char** environ;

namespace P = VL::DriverAdapter;
namespace S = VL::Platform::DeviceStatus;
using VL::Platform::DeviceChannel;
using VL::Platform::DeviceEvent;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// A connection to the socket at `path`, -1 when it cannot be made now (also when its backlog
// is full: the connect never waits).
int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, 0);
    return fd;
}

// Whether the driver hung up `fd` within `timeoutMs`; nothing is read, so a reply that
// waits unread stays unread.
bool hungUp(int fd, int timeoutMs) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// A shell script run as a child, fed lines on its standard input; ended and reaped by pid.
class ShellChild {
public:
    explicit ShellChild(const std::string& script) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        std::string shell = "/bin/sh", flag = "-c", text = script;
        char* argv[] = {shell.data(), flag.data(), text.data(), nullptr};
        if (posix_spawn(&_pid, argv[0], &actions, nullptr, argv, environ) != 0) _pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        _in = in[1];
    }
    ~ShellChild() {
        if (_in >= 0) ::close(_in);
        if (_pid > 0 && !finished(3000)) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return _pid; }
    void say(const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(_in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Whether the script ended (successfully) within `timeoutMs`.
    bool finished(int timeoutMs) { return exitCode(timeoutMs) == 0; }
    // Its exit status once it ended within `timeoutMs` (-1 for a signal).
    std::optional<int> exitCode(int timeoutMs) {
        for (int i = 0; i < timeoutMs / 10; ++i) {
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

private:
    pid_t _pid = -1;
    int _in = -1;
};

bool endsWith(const std::wstring& text, const std::wstring& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class VldriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the stand-in driver runs as root only: run as root";
    }

    std::unique_ptr<VL::Test::DriverRun> run(std::vector<std::string> args, rlim_t fileLimit = 0,
                                             bool waitReady = true) {
        return std::make_unique<VL::Test::DriverRun>(args, root.path() / ("vldriver" + std::to_string(++runs) + ".err"),
                                                     fileLimit, waitReady);
    }
    // Without folders the driver holds nothing: a scripted test never holds the machine.
    void startDriver(std::vector<std::string> args = {}, rlim_t fileLimit = 0) {
        if (std::find(args.begin(), args.end(), "--watch") == args.end()) args.push_back("--no-hold");
        args.insert(args.begin(), "--stdin");
        driver = run(args, fileLimit);
        ASSERT_TRUE(driver->ready()) << driver->readyLine().dump() << driver->errText();
    }

    json script(const json& command) {
        json answer = driver->command(command);
        EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << command.dump() << " -> " << answer.dump();
        return answer;
    }

    struct Session {
        std::shared_ptr<DeviceChannel> channel;
        std::shared_ptr<DeviceEvent> event;
    };
    Session openSession() {
        Session session;
        std::uint32_t status = 0;
        session.channel = DeviceChannel::open(P::DRIVER_DEVICE_NAME, status);
        EXPECT_TRUE(session.channel) << status;
        if (!session.channel) return session;
        session.event = DeviceEvent::create();
        const auto bytes = P::DriverSession::standard(
            static_cast<std::uint64_t>(session.event->handle()->value())).toBytes();
        EXPECT_EQ(session.channel->control(P::IOCTL_OPEN_SESSION, bytes.data(), bytes.size(), nullptr, 0,
                                           nullptr, {session.event->handle()}),
                  S::Success);
        return session;
    }

    // Status of a fetch on `channel`, the entries in `entries`.
    std::uint32_t fetch(DeviceChannel& channel, std::vector<P::DriverEventEntry>& entries) {
        std::vector<std::uint8_t> buffer(P::EVENT_BUFFER_SIZE);
        const std::uint32_t status = channel.control(P::IOCTL_GET_EVENTS, nullptr, 0, buffer.data(),
                                                     static_cast<std::uint32_t>(buffer.size()), nullptr);
        entries.clear();
        if (status != S::Success) return status;
        P::DriverEventChain chain(buffer.data(), buffer.size());
        P::DriverEventEntry entry;
        for (int guard = 0; guard < 1000 && chain.next(entry); ++guard) entries.push_back(entry);
        return status;
    }

    // The entries that arrive within `forMs`, fetched until `enough` says so or time is up.
    std::vector<P::DriverEventEntry> collect(DeviceChannel& channel, int forMs,
                                             const std::function<bool(const std::vector<P::DriverEventEntry>&)>& enough) {
        std::vector<P::DriverEventEntry> all, batch;
        const auto until = Clock::now() + std::chrono::milliseconds(forMs);
        while (Clock::now() < until && !enough(all)) {
            const std::uint32_t status = fetch(channel, batch);
            if (status != S::Success) {
                ADD_FAILURE() << "fetch failed with " << status << "; the driver said: " << driver->errText();
                break;
            }
            for (const auto& entry : batch) {
                if (entry.requestType != P::REQUEST_NONE) all.push_back(entry);
            }
            if (batch.size() == 1 && batch[0].requestType == P::REQUEST_NONE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return all;
    }

    std::uint32_t sendPid(DeviceChannel& channel, std::uint32_t code, std::uint64_t pid) {
        std::uint8_t input[8];
        VL::Platform::ByteOrder::write(input, pid);
        return channel.control(code, input, 8, nullptr, 0, nullptr);
    }

    // The longest round trip of a scripted command and of a device request, sampled for
    // `forMs` while something else goes on.
    double worstLatencyMs(DeviceChannel& channel, int forMs) {
        double worst = 0;
        const auto until = Clock::now() + std::chrono::milliseconds(forMs);
        while (Clock::now() < until) {
            auto start = Clock::now();
            const json state = driver->command({{"op", "state"}}, 15000);
            EXPECT_TRUE(state.is_object());
            worst = std::max(worst, msSince(start));
            start = Clock::now();
            const std::uint64_t pid = 77;
            std::uint8_t input[8];
            VL::Platform::ByteOrder::write(input, pid);
            EXPECT_EQ(channel.control(P::IOCTL_PROTECT_PROCESS, input, 8, nullptr, 0, nullptr), S::Success);
            worst = std::max(worst, msSince(start));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return worst;
    }

    VL::Test::PrivateRoot root;
    std::unique_ptr<VL::Test::DriverRun> driver;
    int runs = 0;
};

}  // namespace

TEST_F(VldriverTest, ASlowDeviceClientStallsNobodyAndIsDroppedFiveSecondsIntoItsRequest) {
    startDriver();
    Session session = openSession();
    ASSERT_TRUE(session.channel);
    const int slow = connectTo(DeviceChannel::socketPath());
    ASSERT_GE(slow, 0);
    // A verdict request (24 bytes of input) that arrives one byte a second.
    std::uint8_t frame[8 + 24] = {};
    VL::Platform::ByteOrder::write(frame, P::IOCTL_REPLY);
    VL::Platform::ByteOrder::write(frame + 4, std::uint32_t{24});
    std::atomic<bool> stop{false};
    const auto first = Clock::now();
    std::thread trickle([&] {
        for (std::size_t i = 0; i < sizeof frame && !stop; ++i) {
            if (::send(slow, frame + i, 1, MSG_NOSIGNAL) != 1) return;
            pollfd p{slow, POLLIN, 0};
            if (::poll(&p, 1, 1000) > 0) return;  // the driver hung up
        }
    });
    const double worst = worstLatencyMs(*session.channel, 4000);
    // The drop is timed here, not by the trickle: a trickle between two bytes when the stop
    // flag is set would never see it.
    const bool closed = hungUp(slow, 6000);
    const double droppedAtMs = msSince(first);
    stop = true;
    trickle.join();
    ::close(slow);
    EXPECT_LT(worst, 3000.0) << "a client sending one byte a second held up the others";
    EXPECT_TRUE(closed);
    EXPECT_GE(droppedAtMs, 4500.0);
    EXPECT_LE(droppedAtMs, 10000.0);
    // The session is untouched.
    EXPECT_TRUE(script({{"op", "state"}})["session"].get<bool>());
}

TEST_F(VldriverTest, AControlClientThatNeverReadsItsRepliesIsDropped) {
    const auto control = root.path() / "control.sock";
    startDriver({"--control", control.string()});
    Session session = openSession();
    ASSERT_TRUE(session.channel);
    const int mute = connectTo(control.string());
    ASSERT_GE(mute, 0);
    ASSERT_EQ(::fcntl(mute, F_SETFL, O_NONBLOCK), 0);
    // Far more replies than the socket holds; none of them is read.
    std::string lines;
    for (int i = 0; i < 3000; ++i) lines += "{\"op\":\"state\"}\n";
    std::size_t sent = 0;
    const auto pushSome = [&] {
        while (sent < lines.size()) {
            const ssize_t n = ::send(mute, lines.data() + sent, lines.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    };
    pushSome();
    const double worst = worstLatencyMs(*session.channel, 3000);
    pushSome();
    // A driver held up by the mute client would answer only once it drops it, after 5 s; a loaded
    // machine may slow a free driver's answers to a few seconds.
    EXPECT_LT(worst, 4500.0) << "a script that does not read its replies held up the driver";
    EXPECT_TRUE(hungUp(mute, 8000)) << "the client that never reads was kept";
    ::close(mute);
    EXPECT_TRUE(script({{"op", "state"}})["session"].get<bool>());
}

TEST_F(VldriverTest, EventsAndImagesGoOnlyToTheConnectionThatOpenedTheSession) {
    startDriver();
    const auto image = root.path() / "image.bin";
    std::ofstream(image) << "image";
    script({{"op", "execute"}, {"pid", 5}, {"echo", 6}, {"image", image.string()}});
    std::uint32_t status = 0;
    auto other = DeviceChannel::open(P::DRIVER_DEVICE_NAME, status);
    ASSERT_TRUE(other);
    std::vector<P::DriverEventEntry> entries;
    // No session yet: nobody fetches.
    EXPECT_EQ(fetch(*other, entries), S::AccessDenied);
    Session session = openSession();
    ASSERT_TRUE(session.channel);
    EXPECT_EQ(fetch(*other, entries), S::AccessDenied);
    EXPECT_EQ(other->heldImageCount(), 0u);
    ASSERT_EQ(fetch(*session.channel, entries), S::Success);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].processId, 5u);
    EXPECT_EQ(session.channel->heldImageCount(), 1u);
}

TEST_F(VldriverTest, ASecondDriverOnALiveSocketRefusesToStartButAStaleSocketIsReplaced) {
    startDriver();
    auto second = run({"--stdin", "--no-hold"}, 0, false);
    ASSERT_TRUE(second->waitExit(5000)) << "the second driver took the socket over";
    EXPECT_NE(second->exitCode(), 0);
    EXPECT_NE(second->errText().find("served by another running vldriver"), std::string::npos)
        << second->errText();
    // The first one still serves its socket.
    Session session = openSession();
    EXPECT_TRUE(session.channel);
    session.channel.reset();
    driver.reset();

    // A socket nobody serves any more (a driver that was killed) is replaced.
    const std::string path = DeviceChannel::socketPath();
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    startDriver();
    EXPECT_TRUE(openSession().channel);
}

TEST_F(VldriverTest, RunningOutOfDescriptorsIsNamedQueuesNothingAndNeverSpins) {
    constexpr rlim_t Limit = 40;
    startDriver({}, Limit);
    const auto image = root.path() / "image.bin";
    std::ofstream(image) << "image";
    const json failed = driver->command({{"op", "execute"}, {"count", 200}, {"image", image.string()}});
    ASSERT_TRUE(failed.is_object()) << driver->errText();
    EXPECT_FALSE(failed.value("ok", true));
    EXPECT_NE(failed.value("error", std::string()).find("EMFILE"), std::string::npos) << failed.dump();
    EXPECT_EQ(script({{"op", "state"}})["queued"].get<int>(), 0);

    // More connections than descriptors: accept fails while they wait.
    std::vector<int> clients;
    for (rlim_t i = 0; i < Limit + 10; ++i) {
        const int fd = connectTo(DeviceChannel::socketPath());
        if (fd >= 0) clients.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double before = driver->cpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double used = driver->cpuSeconds() - before;
    EXPECT_LT(used, 0.3) << "the driver spun on a failing accept";
    for (int fd : clients) ::close(fd);
    // Once descriptors are free again the device is served.
    std::shared_ptr<DeviceChannel> channel;
    for (int i = 0; i < 40 && !channel; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::uint32_t status = 0;
        channel = DeviceChannel::open(P::DRIVER_DEVICE_NAME, status);
        if (channel && channel->control(P::IOCTL_ALLOW_STOP, nullptr, 0, nullptr, 0, nullptr) != S::Success) {
            channel.reset();
        }
    }
    EXPECT_TRUE(channel);
    EXPECT_NE(driver->errText().find("EMFILE"), std::string::npos) << driver->errText();
}

TEST_F(VldriverTest, ImagesThatAreNotRegularFilesAreRefusedWithoutWaiting) {
    startDriver();
    const auto fifo = root.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = root.path() / "folder";
    std::filesystem::create_directory(folder);
    const auto regular = root.path() / "image.bin";
    std::ofstream(regular) << "image";
    struct Case {
        std::string image;
        bool accepted;
    };
    for (const Case& c : {Case{fifo.string(), false}, Case{folder.string(), false},
                          Case{regular.string(), true}}) {
        for (const json& command : {json{{"op", "execute"}, {"image", c.image}},
                                    json{{"op", "raw"}, {"hex", "01000000"}, {"images", {c.image}}}}) {
            const json answer = driver->command(command, 3000);
            ASSERT_TRUE(answer.is_object()) << c.image << ": no answer";
            EXPECT_EQ(answer.value("ok", false), c.accepted) << c.image << ": " << answer.dump();
            if (!c.accepted) {
                EXPECT_NE(answer.value("error", std::string()).find("not a regular file"), std::string::npos)
                    << answer.dump();
            }
        }
    }
    EXPECT_EQ(script({{"op", "state"}})["queued"].get<int>(), 2);
}

TEST_F(VldriverTest, SigtermEndsTheDriverWhateverItIsDoing) {
    const auto control = root.path() / "control.sock";
    struct Case {
        const char* name;
        std::function<int()> busy;  // returns a descriptor to close afterwards, or -1
    };
    const std::vector<Case> cases = {
        {"idle", [] { return -1; }},
        {"a device client stopped inside its request",
         [] {
             const int fd = connectTo(DeviceChannel::socketPath());
             const std::uint8_t part[3] = {0x00, 0x20, 0x22};
             EXPECT_EQ(::send(fd, part, sizeof part, MSG_NOSIGNAL), 3);
             return fd;
         }},
        {"a control client that does not read",
         [&] {
             const int fd = connectTo(control.string());
             ::fcntl(fd, F_SETFL, O_NONBLOCK);
             std::string lines;
             for (int i = 0; i < 2000; ++i) lines += "{\"op\":\"state\"}\n";
             std::size_t sent = 0;
             for (ssize_t n; sent < lines.size() &&
                             (n = ::send(fd, lines.data() + sent, lines.size() - sent, MSG_NOSIGNAL)) > 0;) {
                 sent += static_cast<std::size_t>(n);
             }
             return fd;
         }},
    };
    for (const auto& c : cases) {
        startDriver({"--control", control.string()});
        const int fd = c.busy();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(::kill(driver->pid(), SIGTERM), 0);
        EXPECT_TRUE(driver->waitExit(8000)) << c.name << ": SIGTERM did not end the driver";
        EXPECT_EQ(driver->exitCode(), 0) << c.name;
        if (fd >= 0) ::close(fd);
        driver.reset();
        EXPECT_FALSE(std::filesystem::exists(DeviceChannel::socketPath())) << c.name;
    }
}

TEST_F(VldriverTest, HelpDescribesOptionsAndCommandsAndBadArgumentsAreRefused) {
    auto help = run({"--help"}, 0, false);
    ASSERT_TRUE(help->waitExit(5000));
    EXPECT_EQ(help->exitCode(), 0);
    const std::string text = help->outText();
    for (const char* needle : {"--socket", "--control", "--stdin", "--watch", "--deadline-ms", "--log", "--log-max-bytes",
                               "--allow-all", "--no-hold", "--namespaces-per-user",
                               "\"op\":\"execute\"", "\"op\":\"fileOpen\"", "\"op\":\"raw\"", "\"op\":\"wait\"",
                               "\"op\":\"quit\"", "\"op\":\"state\""}) {
        EXPECT_NE(text.find(needle), std::string::npos) << needle;
    }
    struct Case {
        std::vector<std::string> args;
        const char* mentioned;
    };
    const std::vector<Case> cases = {
        {{"--deadline-ms", "5abc"}, "5abc"}, {{"--deadline-ms", "0"}, "--deadline-ms"},
        {{"--deadline-ms", "-5"}, "-5"},     {{"--deadline-ms", "99999999999"}, "99999999999"},
        {{"--deadline-ms"}, "--deadline-ms"}, {{"--bogus"}, "--bogus"},
        {{"--no-hold", "--watch", "/"}, "--no-hold"},
        {{"--no-hold", "--allow-all"}, "--no-hold"},
        {{"--log", "relative.log"}, "relative.log"}, {{"--log"}, "--log"},
        {{"--log-max-bytes", "4095"}, "4095"}, {{"--log-max-bytes", "1k"}, "1k"},
        {{"--namespaces-per-user", "0"}, "--namespaces-per-user"}, {{"--namespaces-per-user"}, "--namespaces-per-user"},
    };
    for (const auto& c : cases) {
        auto bad = run(c.args, 0, false);
        ASSERT_TRUE(bad->waitExit(5000)) << c.args[0] << ": the driver started";
        EXPECT_EQ(bad->exitCode(), 2) << c.args[0];
        EXPECT_NE(bad->errText().find(c.mentioned), std::string::npos) << bad->errText();
    }
}

TEST_F(VldriverTest, AFieldOfTheWrongTypeIsAnErrorReplyAndQueuesNothing) {
    startDriver();
    const std::vector<std::pair<json, const char*>> cases = {
        {{{"op", "execute"}, {"pid", "abc"}}, "pid"},
        {{{"op", "execute"}, {"image", 5}}, "image"},
        {{{"op", "execute"}, {"count", -3}}, "count"},
        {{{"op", "execute"}, {"echo", 1.5}}, "echo"},
        {{{"op", "execute"}, {"deviceNameLength", 70000}}, "deviceNameLength"},
        {{{"op", "create"}, {"pid", -1}}, "pid"},
        {{{"op", "exit"}, {"parent", "1"}}, "parent"},
        {{{"op", "fileOpen"}, {"pid", 1}, {"force", "yes"}}, "force"},
        {{{"op", "fileOpen"}, {"pid", 1}, {"handle", nullptr}, {"force", true}}, "handle"},
        {{{"op", "renameTarget"}, {"path", 7}, {"force", true}}, "path"},
        {{{"op", "noop"}, {"type", "x"}}, "type"},
        {{{"op", "eventsLost"}, {"flag", "1"}}, "flag"},
        {{{"op", "raw"}, {"hex", 1}}, "hex"},
        {{{"op", "raw"}, {"hex", "01000000"}, {"images", "/dev/null"}}, "images"},
        {{{"op", "wait"}, {"verdicts", "x"}}, "verdicts"},
        {{{"op", 7}}, "op"},
    };
    for (const auto& [command, field] : cases) {
        const json answer = driver->command(command);
        ASSERT_TRUE(answer.is_object()) << command.dump();
        EXPECT_FALSE(answer.value("ok", true)) << command.dump() << " -> " << answer.dump();
        EXPECT_NE(answer.value("error", std::string()).find(field), std::string::npos) << answer.dump();
    }
    EXPECT_EQ(script({{"op", "state"}})["queued"].get<int>(), 0);
}

namespace {

std::vector<P::DriverEventEntry> ofKind(const std::vector<P::DriverEventEntry>& entries, std::uint32_t kind) {
    std::vector<P::DriverEventEntry> found;
    for (const auto& entry : entries) {
        if ((entry.requestType & ~1u) == kind) found.push_back(entry);
    }
    return found;
}

std::uint64_t identityOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return VlDriver::fileIdentity(info.st_dev, info.st_ino);
}

}  // namespace

TEST_F(VldriverTest, FilesThatAReportedProcessTreeWritesAndRenamesArriveAsFileEntries) {
    const auto watched = root.path() / "w";
    std::filesystem::create_directory(watched);
    startDriver({"--watch", watched.string()});
    ASSERT_TRUE(driver->readyLine().contains("fileEvents")) << driver->readyLine().dump();
    if (!driver->readyLine().value("fileEvents", false)) {
        GTEST_SKIP() << "no file events here: " << driver->readyLine().value("fileEventsSkipped", std::string());
    }
    const bool renames = driver->readyLine().value("renameEvents", false);
    Session session = openSession();
    ASSERT_TRUE(session.channel);
    const std::string w = watched.string();
    // The shell writes; the rename is done by its own child (mv), reported under the shell.
    ShellChild trusted("read go; printf x > " + w + "/a.bin; mv " + w + "/a.bin " + w + "/b.bin; "
                       "read again; printf z > " + w + "/c.bin; read last; printf q > " + w + "/d.bin");
    ASSERT_GT(trusted.pid(), 0);
    ASSERT_EQ(sendPid(*session.channel, P::IOCTL_REPORT_OPEN_FILES_PID, static_cast<std::uint64_t>(trusted.pid())),
              S::Success);
    trusted.say("go");
    // Another process writing in the same folder is not reported.
    ShellChild other("printf y > " + w + "/other.bin");
    ASSERT_TRUE(other.finished(5000));

    const auto entries = collect(*session.channel, 5000, [&](const auto& got) {
        return !ofKind(got, P::REQUEST_FILE_OPEN).empty() && (!renames || !ofKind(got, P::REQUEST_RENAME_TARGET).empty());
    });
    const auto opens = ofKind(entries, P::REQUEST_FILE_OPEN);
    ASSERT_EQ(opens.size(), 1u);
    const std::uint64_t identity = identityOf(watched / "b.bin");
    EXPECT_EQ(opens[0].processId, static_cast<std::uint64_t>(trusted.pid()));
    EXPECT_EQ(opens[0].parentProcessId, 0u);
    EXPECT_EQ(opens[0].reportForProcess, 1u);
    EXPECT_EQ(opens[0].fileHandle, identity);
    EXPECT_EQ(opens[0].deviceNameLength, 0u);
    EXPECT_TRUE(endsWith(opens[0].path, L"\\w\\a.bin")) << VL::Platform::Text::toUtf8(opens[0].path);
    EXPECT_TRUE(opens[0].path.rfind(L"\\Device\\", 0) == 0);
    EXPECT_NE(identity, identityOf(watched / "other.bin"));
    if (renames) {
        const auto sources = ofKind(entries, P::REQUEST_RENAME_SOURCE);
        const auto targets = ofKind(entries, P::REQUEST_RENAME_TARGET);
        ASSERT_EQ(sources.size(), 1u) << driver->errText();
        ASSERT_EQ(targets.size(), 1u);
        EXPECT_TRUE(endsWith(sources[0].path, L"\\w\\a.bin"));
        EXPECT_TRUE(endsWith(targets[0].path, L"\\w\\b.bin"));
        EXPECT_EQ(targets[0].fileHandle, identity);
        EXPECT_EQ(targets[0].processId, static_cast<std::uint64_t>(trusted.pid()));
        // The source comes right before its target.
        const auto source = std::find_if(entries.begin(), entries.end(), [](const auto& e) {
            return (e.requestType & ~1u) == P::REQUEST_RENAME_SOURCE;
        });
        ASSERT_NE(source + 1, entries.end());
        EXPECT_EQ((source + 1)->requestType & ~1u, P::REQUEST_RENAME_TARGET);
    } else {
        std::cerr << "rename events not checked: " << driver->readyLine().value("fileEventsSkipped", std::string()) << "\n";
    }

    // Reporting off: nothing more.
    ASSERT_EQ(session.channel->control(P::IOCTL_REPORT_OPEN_FILES_OFF, nullptr, 0, nullptr, 0, nullptr), S::Success);
    trusted.say("again");
    for (int i = 0; i < 300 && !std::filesystem::exists(watched / "c.bin"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(collect(*session.channel, 500, [](const auto&) { return false; }).empty());

    // Every process reported: files come under their writer's own pid, not for it alone.
    ASSERT_EQ(session.channel->control(P::IOCTL_REPORT_OPEN_FILES_ALL, nullptr, 0, nullptr, 0, nullptr), S::Success);
    trusted.say("last");
    ASSERT_TRUE(trusted.finished(5000));
    const auto all = ofKind(collect(*session.channel, 5000, [](const auto& got) {
        return !ofKind(got, P::REQUEST_FILE_OPEN).empty();
    }), P::REQUEST_FILE_OPEN);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(endsWith(all[0].path, L"\\w\\d.bin"));
    EXPECT_EQ(all[0].reportForProcess, 0u);
    EXPECT_EQ(all[0].fileHandle, identityOf(watched / "d.bin"));
}

TEST_F(VldriverTest, AllowAllAnswersHeldStartsAtOnceAndQueuesNothing) {
    const auto watched = root.path() / "w";
    std::filesystem::create_directory(watched);
    const auto program = watched / "prog";
    std::filesystem::copy_file("/bin/true", program);
    startDriver({"--watch", watched.string(), "--allow-all", "--deadline-ms", "30000"});
    if (!driver->readyLine().value("fanotify", false)) GTEST_SKIP() << "no fanotify here";
    Session session = openSession();
    ASSERT_TRUE(session.channel);
    const auto start = Clock::now();
    ShellChild run(program.string());
    ASSERT_TRUE(run.finished(5000));
    EXPECT_LT(msSince(start), 5000.0);
    const json state = script({{"op", "state"}});
    EXPECT_EQ(state["queued"].get<int>(), 0);
    EXPECT_EQ(state["held"].get<int>(), 0);
}

namespace {

// The execution entries among `entries` of process `pid` whose path ends with `tail`: its
// program starts, or (`module` 1) its module opens. Another process may open the test's files
// meanwhile (a machine-wide agent beside the test hashing them): its requests are not counted.
std::vector<P::DriverEventEntry> executionsOf(const std::vector<P::DriverEventEntry>& entries, const std::wstring& tail,
                                              pid_t pid, std::uint8_t module = 0) {
    std::vector<P::DriverEventEntry> found;
    for (const auto& entry : ofKind(entries, P::REQUEST_EXECUTE)) {
        if (endsWith(entry.path, tail) && entry.processId == static_cast<std::uint64_t>(pid) && entry.module == module) {
            found.push_back(entry);
        }
    }
    return found;
}

std::uint32_t answer(DeviceChannel& channel, const P::DriverEventEntry& entry, bool block, bool anyOpener = false) {
    const auto reply = P::DriverReply{entry.processId, entry.parentProcessId, block, anyOpener}.toBytes();
    return channel.control(P::IOCTL_REPLY, reply.data(), static_cast<std::uint32_t>(reply.size()), nullptr, 0, nullptr);
}

// The service's side of a session, fetching on a thread of its own: the execution entries of the
// starts the test made (start()) wait for the test's own answer; every other one is allowed at
// once, as a service that answers would (another process may open the test's files meanwhile: an
// agent beside the test hashing them).
class AnsweringService {
public:
    explicit AnsweringService(DeviceChannel& channel) : _channel(channel), _thread([this] { loop(); }) {}
    ~AnsweringService() {
        _stop = true;
        _thread.join();
    }

    // A start whose entries the test answers itself.
    std::unique_ptr<ShellChild> start(const std::string& script) {
        std::lock_guard lock(_mutex);
        auto child = std::make_unique<ShellChild>(script);
        _claimed.insert(child->pid());
        return child;
    }
    // The entries of `pid` whose path ends with `tail`, as far as they came within `forMs`.
    std::vector<P::DriverEventEntry> entriesOf(pid_t pid, const std::wstring& tail, int forMs) {
        const auto until = Clock::now() + std::chrono::milliseconds(forMs);
        for (;;) {
            {
                std::lock_guard lock(_mutex);
                const auto found = executionsOf(_entries, tail, pid);
                if (!found.empty() || Clock::now() >= until) return found;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    void loop() {
        std::vector<std::uint8_t> buffer(P::EVENT_BUFFER_SIZE);
        while (!_stop) {
            bool any = false;
            if (_channel.control(P::IOCTL_GET_EVENTS, nullptr, 0, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                                 nullptr) == S::Success) {
                P::DriverEventChain chain(buffer.data(), buffer.size());
                P::DriverEventEntry entry;
                for (int guard = 0; guard < 1000 && chain.next(entry); ++guard) {
                    if ((entry.requestType & ~1u) != P::REQUEST_EXECUTE) continue;
                    any = true;
                    std::lock_guard lock(_mutex);
                    if (_claimed.count(static_cast<pid_t>(entry.processId)) != 0) {
                        _entries.push_back(entry);
                    } else {
                        answer(_channel, entry, false);
                    }
                }
            }
            if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    DeviceChannel& _channel;
    std::atomic<bool> _stop{false};
    std::mutex _mutex;
    std::set<pid_t> _claimed;
    std::vector<P::DriverEventEntry> _entries;
    std::thread _thread;
};

}  // namespace

TEST_F(VldriverTest, ASlowServiceGetsItsAnswerForContentWithoutAHashPerStartAndAGoneOneHoldsNothing) {
    constexpr int Deadline = 1000;
    const auto watched = root.path() / "w";
    std::filesystem::create_directory(watched);
    const auto program = watched / "prog";
    std::filesystem::copy_file("/bin/true", program);
    // Other users reach the program.
    std::filesystem::permissions(root.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    const auto log = root.path() / "VlDriver.log";
    startDriver({"--watch", watched.string(), "--deadline-ms", std::to_string(Deadline), "--log", log.string()});
    if (!driver->readyLine().value("fanotify", false)) GTEST_SKIP() << "no fanotify here";
    const auto logText = [&] {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // Users of no account: nothing else on the machine runs as them.
    const std::uint32_t refused = 61000 + static_cast<std::uint32_t>(::getpid() % 1000);
    const std::uint32_t allowed = refused + 1000;
    struct Start {
        const char* what;
        std::optional<std::uint32_t> user;  // root without
        bool runs;
    };
    // How long the start took, and whether it ran as `runs` says.
    const auto start = [&](const Start& s) {
        const std::string as = s.user ? "setpriv --reuid " + std::to_string(*s.user) + " --regid " +
                                            std::to_string(*s.user) + " --clear-groups "
                                      : std::string();
        const std::string line = as + program.string();
        const auto at = Clock::now();
        ShellChild run(s.runs ? "exec " + line : "if " + line + "; then exit 1; fi");
        EXPECT_TRUE(run.finished(10000)) << s.what << (s.runs ? ": did not run" : ": ran");
        return msSince(at);
    };
    // No session: nobody to ask, the start goes on at once.
    EXPECT_LT(start({"no session", std::nullopt, true}), Deadline * 0.7);

    Session session = openSession();
    ASSERT_TRUE(session.channel);
    P::UnhashedAnswers answers;
    answers.users = {{refused, true}, {allowed, false}};
    const auto bytes = answers.toBytes();
    ASSERT_EQ(session.channel->control(P::IOCTL_UNHASHED_ANSWERS, bytes.data(), bytes.size(), nullptr, 0, nullptr),
              S::Success);
    const std::uint8_t badFlags[8] = {2, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(session.channel->control(P::IOCTL_UNHASHED_ANSWERS, badFlags, 8, nullptr, 0, nullptr), S::InvalidParameter);
    EXPECT_EQ(script({{"op", "state"}})["unhashedAnswers"]["refusing"], json::array({refused}));

    // The service opened its session and answers nothing: every start waits for its deadline
    // and gets the service's answer for its user, again and again; never all at once.
    const Start slow[] = {{"root", std::nullopt, true},
                          {"a refusing user", refused, false},
                          {"an allowed user", allowed, true},
                          {"a refusing user again", refused, false},
                          {"root again", std::nullopt, true}};
    for (const auto& s : slow) EXPECT_GE(start(s), Deadline * 0.9) << s.what << ": not held for the service";
    json state = script({{"op", "state"}});
    EXPECT_EQ(state["refusedAtDeadline"].get<int>(), 2) << state.dump();
    EXPECT_EQ(state["allowedAtDeadline"].get<int>(), 3) << state.dump();
    EXPECT_TRUE(state["slow"].get<bool>());
    EXPECT_NE(logText().find("WARN the service gave no verdict within 1000 ms while its process lives"), std::string::npos)
        << logText();

    // A verdict for a start the driver answered itself is too late (NotFound), and shows a
    // service that answers again.
    const json verdicts = script({{"op", "verdicts"}});
    ASSERT_FALSE(verdicts["expired"].empty());
    P::DriverEventEntry late;
    late.processId = verdicts["expired"][0]["pid"].get<std::uint64_t>();
    late.parentProcessId = verdicts["expired"][0]["echo"].get<std::uint64_t>();
    EXPECT_EQ(answer(*session.channel, late, true), S::NotFound);
    EXPECT_FALSE(script({{"op", "state"}})["slow"].get<bool>());
    EXPECT_NE(logText().find("WARN the service answers again after"), std::string::npos) << logText();

    // Gone: its connection closed ends the session, and nothing is held for it any more.
    session = Session{};
    EXPECT_LT(start({"root after the service went", std::nullopt, true}), Deadline * 0.7);
    EXPECT_LT(start({"a refusing user after the service went", refused, true}), Deadline * 0.7);
    EXPECT_FALSE(script({{"op", "state"}})["session"].get<bool>());
    // The lines are the driver's standard error's too.
    EXPECT_NE(driver->errText().find("vldriver: WARN the service gave no verdict"), std::string::npos);
}

TEST_F(VldriverTest, TheKernelGateRefusesWhatNoMarkHoldsForARefusingUserAndAnExecChangedAfterItWasHandedOver) {
    const auto watched = root.path() / "w";
    std::filesystem::create_directory(watched);
    const auto probe = watched / "probe";
    std::filesystem::copy_file(VL_GATE_PROBE, probe);
    std::filesystem::permissions(root.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    startDriver({"--watch", watched.string(), "--deadline-ms", "5000"});
    if (!driver->readyLine().value("fanotify", false)) GTEST_SKIP() << "no fanotify here";
    const json gate = script({{"op", "state"}})["hold"]["kernelGate"];
    if (!gate.value("active", false)) GTEST_SKIP() << "no kernel gate here: " << gate.dump();
    Session session = openSession();
    ASSERT_TRUE(session.channel);
    // Users of no account: nothing else on the machine runs as them.
    const std::uint32_t refused = 62000 + static_cast<std::uint32_t>(::getpid() % 1000);
    const std::uint32_t allowed = refused + 1000;
    P::UnhashedAnswers answers;
    answers.refuseByDefault = true;  // not the machine's with --watch: only the users named refuse
    answers.users = {{refused, true}, {allowed, false}};
    const auto bytes = answers.toBytes();
    ASSERT_EQ(session.channel->control(P::IOCTL_UNHASHED_ANSWERS, bytes.data(), bytes.size(), nullptr, 0, nullptr),
              S::Success);
    EXPECT_EQ(script({{"op", "state"}})["hold"]["kernelGate"]["refusingUsers"], json::array({refused}));
    AnsweringService service(*session.channel);

    const std::string tmpfs = (root.path() / "t").string();
    std::filesystem::create_directory(tmpfs);
    // A tmpfs mounted after the driver (in a mount namespace of the row's own), not marked.
    const std::string unmarked = "unshare -m sh -c 'mount -t tmpfs none " + tmpfs + " && cp " + probe.string() + " " +
                                 tmpfs + "/p && exec \"$0\" \"$@\"' ";
    struct Row {
        const char* what;
        std::optional<std::uint32_t> user;  // root without
        bool onTmpfs;
        std::string args;
        int exit;  // 0 ran, 1 refused with EPERM
    };
    const std::string onTmpfs = tmpfs + "/p";
    const Row rows[] = {
        {"a refusing user's memfd exec", refused, false, "memfd-exec", 1},
        {"a refusing user's memfd mapped for execution (dlopen)", refused, false, "memfd-map", 1},
        {"a refusing user's exec from an unmarked tmpfs", refused, true, "exec " + onTmpfs, 1},
        {"a refusing user's mapping from an unmarked tmpfs", refused, true, "map " + onTmpfs, 1},
        {"a refusing user's exec from the marked folder", refused, false, "exec " + probe.string(), 0},
        {"another user's memfd exec", allowed, false, "memfd-exec", 0},
        {"another user's memfd mapping", allowed, false, "memfd-map", 0},
        {"another user's exec from an unmarked tmpfs", allowed, true, "exec " + onTmpfs, 0},
        {"a user the service did not name: the default is not the machine's", refused + 7, false, "memfd-exec", 0},
        {"root's memfd exec", std::nullopt, false, "memfd-exec", 0},
    };
    for (const Row& row : rows) {
        const std::string as = row.user ? "setpriv --reuid " + std::to_string(*row.user) + " --regid " +
                                              std::to_string(*row.user) + " --clear-groups "
                                        : std::string();
        ShellChild run((row.onTmpfs ? unmarked : std::string("exec ")) + as + probe.string() + " " + row.args);
        EXPECT_EQ(run.exitCode(10000), row.exit) << row.what;
    }

    // Changed after it was handed to the service, allowed by it: the exec is refused, for root too.
    const auto victim = watched / "victim";
    std::filesystem::copy_file(VL_GATE_PROBE, victim);
    auto start = service.start("exec " + probe.string() + " exec " + victim.string());
    const auto first = service.entriesOf(start->pid(), L"\\w\\probe", 5000);
    ASSERT_EQ(first.size(), 1u) << script({{"op", "state"}}).dump();
    EXPECT_EQ(answer(*session.channel, first[0], false), S::Success);
    const auto held = service.entriesOf(start->pid(), L"\\w\\victim", 5000);
    ASSERT_EQ(held.size(), 1u) << script({{"op", "state"}}).dump();
    // A change of its inode (chmod moves the change time as a write does).
    std::filesystem::permissions(victim, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    EXPECT_EQ(answer(*session.channel, held[0], false), S::Success);
    EXPECT_EQ(start->exitCode(10000), 1) << "an exec changed after the service read it ran";
    EXPECT_GE(script({{"op", "state"}})["hold"]["kernelGate"]["execStamps"].get<int>(), 2);
    // Unchanged since it was handed over: it runs.
    auto again = service.start("exec " + probe.string() + " exec " + victim.string());
    for (const wchar_t* tail : {L"\\w\\probe", L"\\w\\victim"}) {
        const auto entries = service.entriesOf(again->pid(), tail, 5000);
        ASSERT_EQ(entries.size(), 1u) << script({{"op", "state"}}).dump();
        EXPECT_EQ(answer(*session.channel, entries[0], false), S::Success);
    }
    EXPECT_EQ(again->exitCode(10000), 0);
}

TEST_F(VldriverTest, ABusyServiceThatAnswersSomeStartsWhileOthersExpireIsWaitedFor) {
    constexpr int Deadline = 3000;
    const auto watched = root.path() / "w";
    std::filesystem::create_directory(watched);
    const char* names[] = {"slow1", "slow2", "slow3", "quick"};
    for (const char* name : names) std::filesystem::copy_file("/bin/true", watched / name);
    startDriver({"--watch", watched.string(), "--deadline-ms", std::to_string(Deadline)});
    if (!driver->readyLine().value("fanotify", false)) GTEST_SKIP() << "no fanotify here";
    Session session = openSession();
    ASSERT_TRUE(session.channel);

    // Four starts at once: the service answers one of them and is still busy with the other
    // three when their deadline comes, each allowed alone.
    AnsweringService service(*session.channel);
    std::vector<std::unique_ptr<ShellChild>> starts;
    for (const char* name : names) starts.push_back(service.start("exec " + (watched / name).string()));
    // Answered once all four wait, so each of the other three waits through the verdict.
    std::vector<P::DriverEventEntry> held;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const auto found = service.entriesOf(starts[i]->pid(), L"\\w\\" + VL::Platform::Text::fromUtf8(names[i]), 5000);
        ASSERT_EQ(found.size(), 1u) << names[i] << " " << script({{"op", "state"}}).dump();
        held.push_back(found[0]);
    }
    EXPECT_EQ(answer(*session.channel, held.back(), false), S::Success);
    std::set<std::uint64_t> slow;
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) slow.insert(static_cast<std::uint64_t>(starts[i]->pid()));
    for (auto& start : starts) EXPECT_TRUE(start->finished(10000));
    json state = script({{"op", "state"}});
    EXPECT_EQ(state["allowedAtDeadline"].get<int>(), 3) << state.dump() << script({{"op", "verdicts"}}).dump();
    std::size_t expired = 0;
    const json verdicts = script({{"op", "verdicts"}});
    for (const auto& e : verdicts["expired"]) expired += slow.count(e["pid"].get<std::uint64_t>());
    EXPECT_EQ(expired, 3u);

    // The next start still waits for the service, which answers it.
    auto next = service.start("exec " + (watched / "quick").string());
    const auto again = service.entriesOf(next->pid(), L"\\w\\quick", 5000);
    ASSERT_EQ(again.size(), 1u) << script({{"op", "state"}}).dump();
    EXPECT_FALSE(next->finished(300)) << "allowed before its verdict: " << script({{"op", "verdicts"}}).dump();
    EXPECT_EQ(answer(*session.channel, again[0], false), S::Success);
    EXPECT_TRUE(next->finished(5000));
    EXPECT_FALSE(script({{"op", "state"}})["slow"].get<bool>());
}

TEST_F(VldriverTest, AModuleAllowIsCachedOnlyWhenTheServiceSaidItHoldsForAnyOpener) {
    constexpr int Deadline = 1000;
    std::string library;
    for (const char* path : {"/lib/x86_64-linux-gnu/libm.so.6", "/lib/aarch64-linux-gnu/libm.so.6", "/lib64/libm.so.6"}) {
        if (std::filesystem::exists(path)) library = path;
    }
    if (library.empty()) GTEST_SKIP() << "no libm where this test looks";
    const auto watched = root.path() / "w";
    std::filesystem::create_directory(watched);
    enum class First { AnyOpener, ThisOpener, Deadline, NoSession };
    struct Case {
        const char* name;
        First first;
        bool askedAgain;
    };
    const std::vector<Case> cases = {
        {"allow-any.so", First::AnyOpener, false},
        {"allow-this.so", First::ThisOpener, true},
        {"deadline.so", First::Deadline, true},
        {"no-session.so", First::NoSession, true},
    };
    // Root's own, writable by nobody else: the kind of file the driver may let the kernel answer for.
    for (const auto& c : cases) {
        std::filesystem::copy_file(library, watched / c.name);
        ::chmod((watched / c.name).c_str(), 0755);
    }
    startDriver({"--watch", watched.string(), "--deadline-ms", std::to_string(Deadline)});
    if (!driver->readyLine().value("fanotify", false)) GTEST_SKIP() << "no fanotify here";
    // cat itself, in the shell's place: the process whose open is held.
    const auto cat = [&](const Case& c) {
        return std::make_unique<ShellChild>("exec cat " + (watched / c.name).string() + " >/dev/null");
    };
    // The module entries of this file that `read` opened, arriving within `forMs`.
    const auto askedFor = [&](Session& session, const Case& c, const ShellChild& read, int forMs) {
        const std::wstring tail = L"\\w\\" + VL::Platform::Text::fromUtf8(c.name);
        return executionsOf(collect(*session.channel, forMs, [&](const auto& got) {
            return !executionsOf(got, tail, read.pid(), 1).empty();
        }), tail, read.pid(), 1);
    };

    // Opened while no session is open: allowed at once, and nothing cached.
    for (const auto& c : cases) {
        if (c.first != First::NoSession) continue;
        auto read = cat(c);
        EXPECT_TRUE(read->finished(5000)) << c.name;
    }
    Session session = openSession();
    ASSERT_TRUE(session.channel);
    for (const auto& c : cases) {
        if (c.first == First::NoSession) continue;
        auto read = cat(c);
        const auto asked = askedFor(session, c, *read, 5000);
        ASSERT_EQ(asked.size(), 1u) << c.name;
        if (c.first == First::Deadline) {
            EXPECT_TRUE(read->finished(5000)) << c.name;
            EXPECT_EQ(answer(*session.channel, asked[0], false, true), S::NotFound) << c.name << ": too late";
        } else {
            EXPECT_EQ(answer(*session.channel, asked[0], false, c.first == First::AnyOpener), S::Success) << c.name;
            EXPECT_TRUE(read->finished(5000)) << c.name;
        }
    }
    // The next open of each: the kernel answers only for the one allowed for any opener.
    for (const auto& c : cases) {
        auto read = cat(c);
        const auto asked = askedFor(session, c, *read, c.askedAgain ? 5000 : 500);
        EXPECT_EQ(asked.size(), c.askedAgain ? 1u : 0u) << c.name;
        for (const auto& entry : asked) EXPECT_EQ(answer(*session.channel, entry, false), S::Success) << c.name;
        EXPECT_TRUE(read->finished(5000)) << c.name;
    }
}

TEST_F(VldriverTest, WarningsReachTheLogFileAndSyslogAndTheFileKeepsOneOldCopyPastItsCap) {
    // A system log of the test's own.
    const auto syslogPath = root.path() / "syslog.sock";
    VL::Platform::UniqueFd syslog(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, syslogPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(syslog.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    VL::Test::ScopedEnv syslogSocket("VL_SYSLOG_SOCKET", syslogPath.c_str());
    // The log as an earlier run, or someone else, left it: readable by all, not root's.
    const auto log = root.path() / "VlDriver.log";
    std::ofstream(log) << "before\n";
    std::ofstream(log.string() + ".1") << "much older\n";
    ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
    ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
    startDriver({"--log", log.string(), "--log-max-bytes", "4096"});
    struct stat info {};
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);

    // Sixty events whose path no buffer holds: each is a WARN when a fetch drops it.
    Session session = openSession();
    ASSERT_TRUE(session.channel);
    script({{"op", "execute"}, {"count", 60}, {"path", std::string(70000, 'x')}});
    std::vector<P::DriverEventEntry> entries;
    ASSERT_EQ(fetch(*session.channel, entries), S::Success);
    const auto text = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const auto count = [](const std::string& haystack, const std::string& needle) {
        std::size_t found = 0;
        for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++found;
        return found;
    };
    const std::string line = "WARN dropped an event whose path does not fit the buffer";
    const std::string now = text(log), old = text(log.string() + ".1");
    EXPECT_EQ(count(now, line) + count(old, line), 60u) << "every line is in the log or its one old copy";
    EXPECT_EQ(old.rfind("before\n", 0), 0u) << "the old copy is the log as it was, appended to";
    EXPECT_EQ(old.find("much older"), std::string::npos) << "an older copy is replaced";
    EXPECT_GE(old.size(), 4096u);
    EXPECT_LT(now.size(), 4096u);
    EXPECT_EQ(now.find(line), 24u) << "each line starts with its time: " << now.substr(0, 80);
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // The same lines went to the system log, as the daemon facility's warnings, as far as its
    // queue held them: this log reads nothing until now, and the driver never waited for it.
    std::size_t logged = 0;
    char datagram[4096];
    for (pollfd p{syslog.get(), POLLIN, 0}; ::poll(&p, 1, 2000) > 0;) {
        const ssize_t n = ::recv(syslog.get(), datagram, sizeof datagram, 0);
        if (n <= 0) break;
        const std::string message(datagram, static_cast<std::size_t>(n));
        if (message.rfind("<28>", 0) == 0 && message.find(" vldriver[") != std::string::npos &&
            message.find(line) != std::string::npos) {
            ++logged;
        }
    }
    EXPECT_GE(logged, 1u);
    EXPECT_EQ(count(driver->errText(), "vldriver: " + line), 60u);
}

TEST_F(VldriverTest, ALogThatIsNotARegularFileOfItsOwnIsNeverWrittenAndTheDriverRunsOn) {
    const auto target = root.path() / "target";
    std::ofstream(target) << "precious\n";
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const std::vector<Case> cases = {
        {"a symbolic link", [&](const std::filesystem::path& log) { std::filesystem::create_symlink(target, log); }},
        {"a second name of another file", [&](const std::filesystem::path& log) { std::filesystem::create_hard_link(target, log); }},
        {"a FIFO", [](const std::filesystem::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        const auto log = root.path() / ("log-" + std::to_string(runs));
        c.make(log);
        startDriver({"--log", log.string()});
        EXPECT_NE(driver->errText().find("vldriver: WARN"), std::string::npos) << c.name << ": " << driver->errText();
        EXPECT_NE(driver->errText().find(log.string()), std::string::npos) << c.name;
        // It still serves, and holds what it should.
        EXPECT_TRUE(openSession().channel) << c.name;
        driver.reset();
        std::ifstream in(target);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "precious\n")
            << c.name;
    }
}

TEST_F(VldriverTest, OnlyAnAllowedStartsOwnOpenPassesWithoutAVerdictAndOnlyOnce) {
    const auto watched = root.path() / "w";
    std::filesystem::create_directory(watched);
    // cat: run as `cat <itself>` it opens its own file once more after its start.
    for (const char* name : {"denied", "allowed"}) {
        std::filesystem::copy_file("/bin/cat", watched / name);
        ::chmod((watched / name).c_str(), 0755);
    }
    startDriver({"--watch", watched.string(), "--deadline-ms", "10000"});
    if (!driver->readyLine().value("fanotify", false)) GTEST_SKIP() << "no fanotify here";
    Session session = openSession();
    ASSERT_TRUE(session.channel);
    // One process (bash, whose image lies outside the agent's folder, unlike a fork of this
    // test): an exec of the file as `file file`; should it fail, an open of the same file.
    // Exit 10: the open succeeded; 20: it was refused.
    struct Run {
        pid_t pid = -1;
    };
    const auto startRun = [](const std::filesystem::path& file) {
        Run run;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        std::string shell = "/bin/bash", flag = "-c", path = file.string(),
                    script = "shopt -s execfail; exec \"$0\" \"$0\"; if exec 3<\"$0\"; then exit 10; fi; exit 20";
        char* argv[] = {shell.data(), flag.data(), script.data(), path.data(), nullptr};
        if (posix_spawn(&run.pid, argv[0], &actions, nullptr, argv, environ) != 0) run.pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return run;
    };
    // Answers every entry of `run` with `block` (its start) and `blockModules` (its opens) until
    // it ends; the module entries it had.
    const auto answerUntilEnd = [&](const Run& run, const std::wstring& tail, bool block, bool blockModules, int& status) {
        int modules = 0;
        status = -1;
        for (const auto until = Clock::now() + std::chrono::seconds(15); Clock::now() < until && status == -1;) {
            for (const auto& entry : collect(*session.channel, 200, [](const auto& got) { return !got.empty(); })) {
                if ((entry.requestType & ~1u) != P::REQUEST_EXECUTE || entry.processId != static_cast<std::uint64_t>(run.pid) ||
                    !endsWith(entry.path, tail)) {
                    answer(*session.channel, entry, false);
                    continue;
                }
                modules += entry.module;
                EXPECT_EQ(answer(*session.channel, entry, entry.module ? blockModules : block), S::Success);
            }
            int got = 0;
            if (::waitpid(run.pid, &got, WNOHANG) == run.pid) status = got;
        }
        if (status == -1) {
            ::kill(run.pid, SIGKILL);
            ::waitpid(run.pid, nullptr, 0);
        }
        // Late entries of it (none should come) count too.
        for (const auto& entry : executionsOf(collect(*session.channel, 300, [](const auto&) { return false; }), tail,
                                              run.pid, 1)) {
            ++modules;
            answer(*session.channel, entry, false);
        }
        return modules;
    };

    // Refused: the failed start leaves no pass, so the process's open of the file is judged
    // (refused here) instead of passing at once.
    {
        const Run run = startRun(watched / "denied");
        ASSERT_GT(run.pid, 0);
        int status = -1;
        // Two opens, both judged: bash reads the head of a program the kernel refused to run
        // (to tell why), then the redirection opens it.
        EXPECT_EQ(answerUntilEnd(run, L"\\w\\denied", true, true, status), 2);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_NE(WEXITSTATUS(status), 0) << "the start ran";
        EXPECT_EQ(WEXITSTATUS(status), 20) << "the open after the refused start was let through";
    }
    // Allowed: the start's own open passes, once; cat's own open of its file is judged.
    {
        const Run run = startRun(watched / "allowed");
        ASSERT_GT(run.pid, 0);
        int status = -1;
        EXPECT_EQ(answerUntilEnd(run, L"\\w\\allowed", false, false, status), 1);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}
