#pragma once
// A real, unprivileged login account for one test program (root only): made with useradd
// ("vlt" + a random suffix, uid from the normal range, home in a private folder owned by the
// account, shell /bin/sh), removed with userdel at the end. Concurrent test programs each
// make their own; useradd's lock on the account files is retried for a bounded time. The GECOS
// field and the home's folder name the creating process (support/Leftovers): an account whose
// test was ended before it could remove it is removed by the next create() of any test program.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace VL::Test {

class TestAccount {
public:
    // nullptr when not root or useradd is missing or keeps failing (the reason in `why`).
    static std::unique_ptr<TestAccount> create(std::string& why);
    ~TestAccount();
    TestAccount(const TestAccount&) = delete;
    TestAccount& operator=(const TestAccount&) = delete;

    const std::string& name() const { return _name; }
    uid_t uid() const { return _uid; }
    gid_t gid() const { return _gid; }
    const std::filesystem::path& home() const { return _home; }

private:
    TestAccount() = default;
    std::string _name;
    uid_t _uid = 0;
    gid_t _gid = 0;
    std::filesystem::path _home;
    std::filesystem::path _base;   // the private folder that holds the home
};

}  // namespace VL::Test
