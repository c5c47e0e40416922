#pragma once
// A test login account with a display (root only): a process of the account with DISPLAY set
// stands for its session, and the test's own utmp file (VL_UTMP_FILE, set for the object's life)
// is where that session logs on. The including target links platform_process.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Platform/Process/StartProcess.h"
#include "support/TempDir.h"
#include "support/TestAccount.h"
#include "support/UtmpWriter.h"

namespace VL::Test {

class DisplayUser {
public:
    // nullptr with `why` when the account or its session process could not be had.
    static std::unique_ptr<DisplayUser> create(const std::filesystem::path& utmp, std::string& why) {
        auto user = std::unique_ptr<DisplayUser>(new DisplayUser(utmp));
        user->_account = TestAccount::create(why);
        if (!user->_account) return nullptr;
        std::string failure;
        user->_session = VL::Platform::startProcess(user->request(L"/bin/sleep 300"), failure);
        if (!user->_session || !user->_session->resume(failure)) {
            why = "the session process did not start: " + failure;
            return nullptr;
        }
        return user;
    }

    const TestAccount& account() const { return *_account; }
    // Its session logs on in the utmp file, in slot `line`.
    bool logon(const std::string& line) const { return UtmpWriter(_utmp).logon(line, _account->name(), _session->pid()); }
    // A start of `commandLine` as the account, in its session's environment.
    VL::Platform::StartRequest request(const std::wstring& commandLine) const {
        VL::Platform::StartRequest request;
        request.commandLine = commandLine;
        request.identity = VL::Platform::StartIdentity{_account->uid(), _account->gid(), {}};
        request.environment = {"DISPLAY=:77"};
        return request;
    }

private:
    explicit DisplayUser(const std::filesystem::path& utmp)
        : _utmp(utmp), _utmpFile("VL_UTMP_FILE", utmp.c_str()) {
        std::ofstream(_utmp).close();
    }

    std::filesystem::path _utmp;
    ScopedEnv _utmpFile;
    std::unique_ptr<TestAccount> _account;
    std::unique_ptr<VL::Platform::StartedProcess> _session;
};

}  // namespace VL::Test
