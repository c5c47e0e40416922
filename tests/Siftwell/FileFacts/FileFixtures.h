#pragma once
// Small helpers for tests of file facts: the scanner's hash of bytes, and another process
// holding a file open.
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace VL::Test {

// SHA-1 of bytes as the scanner writes it: 40 upper-case hexadecimal digits.
inline std::wstring sha1(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    static const char* Digits = "0123456789ABCDEF";
    std::wstring out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(static_cast<wchar_t>(Digits[digest[i] >> 4]));
        out.push_back(static_cast<wchar_t>(Digits[digest[i] & 15]));
    }
    return out;
}

// Another process that holds a file open (O_WRONLY or O_RDONLY) until this object ends; it
// is stopped by its pid.
class HoldingProcess {
public:
    HoldingProcess(const std::filesystem::path& file, int flags)
    {
        int ready[2];
        if (::pipe(ready) != 0) return;
        _pid = ::fork();
        if (_pid == 0) {
            ::close(ready[0]);
            const int fd = ::open(file.c_str(), flags);
            const char ok = fd >= 0 ? '1' : '0';
            if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char ok = '0';
        _holding = _pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
    }
    ~HoldingProcess()
    {
        if (_pid <= 0) return;
        ::kill(_pid, SIGKILL);
        int status = 0;
        ::waitpid(_pid, &status, 0);
    }
    HoldingProcess(const HoldingProcess&) = delete;
    HoldingProcess& operator=(const HoldingProcess&) = delete;
    bool holding() const { return _holding; }

private:
    pid_t _pid = -1;
    bool _holding = false;
};

}  // namespace VL::Test
