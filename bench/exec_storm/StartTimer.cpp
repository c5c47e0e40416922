#include "StartTimer.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>

extern char** environ;

namespace ExecStorm {

Starts runStarts(const std::string& program, std::size_t count) {
    Starts starts;
    starts.micros.reserve(count);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    for (std::size_t i = 0; i < count; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        pid_t pid = -1;
        int status = -1;
        const bool spawned = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0;
        const bool waited = spawned && ::waitpid(pid, &status, 0) == pid;
        const auto end = std::chrono::steady_clock::now();
        if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++starts.failed;
        starts.micros.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    }
    return starts;
}

Figures figuresOf(std::vector<double> micros) {
    Figures f;
    if (micros.empty()) return f;
    std::sort(micros.begin(), micros.end());
    f.median = micros[micros.size() / 2];
    f.p90 = micros[std::min(micros.size() - 1, micros.size() * 9 / 10)];
    return f;
}

}  // namespace ExecStorm
