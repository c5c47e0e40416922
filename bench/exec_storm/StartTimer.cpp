/*
 * Measures how long a program takes from spawn to exit, and checks that it ran as expected.
 * runStarts() stops the clock once the child is reaped and only then reads the pipe and compares
 * the output. figuresOf() reduces such times to a median, a 90th percentile and a maximum, while
 * refusedStart() reports the error of a start expected to fail.
 */
#include "StartTimer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

extern char** environ;

namespace ExecStorm {

namespace {

// Returns at end of file, which comes once no write end is open, so the caller has to close its
// own first. EINTR is retried; another error ends the text early.
std::string readAll(int fd) {
    std::string text;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return text;
        }
    }
}

}  // namespace

Starts runStarts(const Command& command, std::size_t count) {
    Starts starts;
    starts.micros.reserve(count);
    std::vector<std::string> texts{command.program};
    texts.insert(texts.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    for (std::size_t i = 0; i < count; ++i) {
        // The pipe is made before and read after the timed part; the output is far below a
        // pipe's buffer, so the program never waits for the reader.
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ++starts.failed;
            starts.micros.push_back(0);
            continue;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const auto begin = std::chrono::steady_clock::now();
        pid_t pid = -1;
        int status = -1;
        const bool spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        const bool waited = spawned && ::waitpid(pid, &status, 0) == pid;
        const auto end = std::chrono::steady_clock::now();
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        const std::string printed = readAll(out[0]);
        ::close(out[0]);
        if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || printed != command.output) ++starts.failed;
        starts.micros.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    }
    return starts;
}

int refusedStart(const std::string& program) {
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    // A failed exec in the child comes back as the return value, not in errno, and leaves no
    // process to wait for.
    const int error = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
    if (error != 0) return error;
    ::waitpid(pid, nullptr, 0);
    return 0;
}

Figures figuresOf(std::vector<double> micros) {
    Figures f;
    if (micros.empty()) return f;
    std::sort(micros.begin(), micros.end());
    // The upper middle for an even count: of 4 values the third. For 100 values p90 takes index
    // 90, the 91st smallest.
    f.median = micros[micros.size() / 2];
    f.p90 = micros[std::min(micros.size() - 1, micros.size() * 9 / 10)];
    f.max = micros.back();
    return f;
}

}  // namespace ExecStorm
