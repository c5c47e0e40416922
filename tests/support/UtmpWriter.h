#pragma once
// Writes a test's utmp file the way login programs do, through glibc's utmpx calls.
#include <sys/time.h>
#include <utmpx.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace VL::Test {

class UtmpWriter {
public:
    explicit UtmpWriter(std::filesystem::path file) : _file(std::move(file)) {}

    // A session's entry (id names the slot, as a terminal would); false when glibc refused.
    bool logon(const std::string& id, const std::string& user, pid_t pid) const
    {
        return put(USER_PROCESS, id, user, pid);
    }
    // Ends the session of that slot.
    bool logoff(const std::string& id) const { return put(DEAD_PROCESS, id, "", 0); }

private:
    bool put(short type, const std::string& id, const std::string& user, pid_t pid) const
    {
        if (::utmpxname(_file.c_str()) != 0) return false;
        ::setutxent();
        utmpx entry{};
        entry.ut_type = type;
        entry.ut_pid = pid;
        std::strncpy(entry.ut_id, id.c_str(), sizeof entry.ut_id);
        std::strncpy(entry.ut_line, ("pts/" + id).c_str(), sizeof entry.ut_line);
        // Exactly as long as the field: no terminator, as the format allows.
        std::memcpy(entry.ut_user, user.data(), std::min(user.size(), sizeof entry.ut_user));
        timeval now{};
        ::gettimeofday(&now, nullptr);
        entry.ut_tv.tv_sec = static_cast<decltype(entry.ut_tv.tv_sec)>(now.tv_sec);
        const bool written = ::pututxline(&entry) != nullptr;
        ::endutxent();
        return written;
    }

    std::filesystem::path _file;
};

}  // namespace VL::Test
