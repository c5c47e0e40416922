#include "SignalPipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace VlDriver {

namespace {

volatile sig_atomic_t g_raised = 0;
int g_wakeFd = -1;

void onSignal(int, siginfo_t* info, void*) {
    // Only root's, or the kernel's (a terminal's interrupt): never a user's, however it got a
    // path to this process.
    if (info != nullptr && info->si_code <= 0 && info->si_uid != 0) return;
    const int saved = errno;
    g_raised = 1;
    if (g_wakeFd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(g_wakeFd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

bool SignalPipe::install() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    _read.reset(fds[0]);
    _write.reset(fds[1]);
    g_wakeFd = _write.get();
    struct sigaction action {};
    action.sa_sigaction = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;  // no SA_RESTART: a waiting call returns at once
    if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0) {
        return false;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // A mask inherited from the parent must not hold them back.
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    return true;
}

bool SignalPipe::raised() { return g_raised != 0; }

void SignalPipe::drain() {
    char buffer[64];
    while (::read(_read.get(), buffer, sizeof buffer) > 0) {
    }
}

}  // namespace VlDriver
