// The installer helper looks for the service's process among all processes of the machine,
// and other test programs run service programs of their own at the same time. So, as root,
// this program runs its tests in a process-id namespace and a mount namespace of its own with
// its own /proc: only the processes the tests start are visible, a mount a test makes stays
// private, and everything left running ends with the namespace.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kInsideMark = "VL_TEST_OWN_NAMESPACES";

int runTests(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

int statusCode(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The namespace's first process: mounts its /proc, starts the tests and reaps every process
// that ends up as its child until the tests end.
[[noreturn]] void beInit(int argc, char** argv)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NOEXEC | MS_NODEV, nullptr) != 0) {
        std::perror("mount /proc");
        ::_exit(1);
    }
    const pid_t runner = ::fork();
    if (runner < 0) ::_exit(1);
    if (runner == 0) {
        ::setenv(kInsideMark, "1", 1);
        std::exit(runTests(argc, argv));
    }
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, 0);
        if (ended == runner) ::_exit(statusCode(status));
        if (ended < 0 && errno != EINTR) ::_exit(1);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (::geteuid() != 0 || std::getenv(kInsideMark) != nullptr) return runTests(argc, argv);
    // Without them the tests still run, only not shielded from other programs' processes.
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("own namespaces");
        return runTests(argc, argv);
    }
    const pid_t init = ::fork();
    if (init < 0) return 1;
    if (init == 0) beInit(argc, argv);
    int status = 0;
    while (::waitpid(init, &status, 0) < 0) {
        if (errno != EINTR) ::_exit(1);
    }
    // Straight out: new processes of this one would belong to the ended namespace, so the
    // leak checker's helper at a normal exit could not start. This process ran no test.
    ::_exit(statusCode(status));
}
