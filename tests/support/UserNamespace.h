#pragma once
// A user's own mount namespace, as `unshare -Urm` makes it (root only): a shell of the test
// account unshares, runs the test's setup script there (its mounts: tmpfs, overlay, bind...),
// prints "ready" and then waits, keeping the namespace, until the object goes (the shell is
// ended by its pid). Root reaches the namespace's files through /proc/<pid>/root.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/AccountProcess.h"

namespace VL::Test {

class UserNamespace {
public:
    // Runs `setup` (sh, `set -e`) in the namespace; nullptr with `why` when it did not come up.
    static std::unique_ptr<UserNamespace> start(const TestAccount& account, const std::string& setup, std::string& why) {
        auto ns = std::unique_ptr<UserNamespace>(new UserNamespace(account, setup));
        const std::string& out =
            ns->_shell.readUntil([](const std::string& text) { return text.find("ready\n") != std::string::npos; },
                                 std::chrono::seconds(20));
        if (out.find("ready\n") == std::string::npos) {
            why = "the user's namespace did not come up: " + out;
            return nullptr;
        }
        return ns;
    }

    pid_t pid() const { return _shell.pid(); }
    // `path` as the namespace shows it, reached from outside.
    std::filesystem::path inside(const std::filesystem::path& path) const {
        return "/proc/" + std::to_string(pid()) + "/root" + path.string();
    }

private:
    UserNamespace(const TestAccount& account, const std::string& setup)
        : _shell(account, {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                           "set -e\n" + setup + "\necho ready\nexec sleep 600"}) {}

    AccountProcess _shell;
};

}  // namespace VL::Test
