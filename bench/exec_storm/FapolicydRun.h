#pragma once
// fapolicyd (the Debian package) in permissive mode for the length of one object, with its own
// configuration, trust database and run folder from a private folder: they are bound over the
// package's folders in a mount namespace of its own, so the machine's files stay untouched. A
// file-system mark (allow_filesystem_mark) lets it see the starts of every namespace. Its
// rules allow the trusted program (the trust file lists it) and then everything else.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "support/TempDir.h"

namespace ExecStorm {

class FapolicydRun {
public:
    static constexpr const char* Binary = "/usr/sbin/fapolicyd";
    static bool installed();

    ~FapolicydRun();

    // Starts it watching the file system of `program` and waits until it listens; false with
    // `error` otherwise.
    bool start(const std::filesystem::path& program, std::string& error);
    // SIGTERM to its pid and a bounded wait; the end of its log when it did not end well.
    void stop();
    pid_t pid() const { return _pid; }

private:
    bool writeConfiguration(const std::filesystem::path& program, std::string& error);

    VL::Test::TempDir _dir;
    pid_t _pid = -1;
};

}  // namespace ExecStorm
