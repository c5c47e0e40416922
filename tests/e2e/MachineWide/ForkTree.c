/* vl_fork_tree: a small static program for the tests of late starts (no loader, so nothing of
 * it is held before its image runs). Every process it makes prints "<role> <pid>" on standard
 * output (with the time, CLOCK_MONOTONIC in nanoseconds) and then waits to be ended; an alarm ends each after a minute, so none outlives a test.
 *   vl_fork_tree tree         forks a child, which forks a grandchild and ends, leaving it an
 *                             orphan (roles image, child, grandchild)
 *   vl_fork_tree launch MARK  forks a child (role early), then runs its own image with MARK
 *                             appended (as the tests mark the files they deny) from a memfd as
 *                             "tree"; a denied file could not even be read to copy it
 *   vl_fork_tree idle         only waits (role idle)
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

/* The role, the pid and CLOCK_MONOTONIC in nanoseconds. */
static void say(const char* role) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[96];
    const int n = snprintf(line, sizeof line, "%s %d %lld\n", role, (int)getpid(),
                           (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    if (write(1, line, (size_t)n) != n) _exit(3);
}

static void wait_to_be_ended(void) {
    alarm(60);
    for (;;) pause();
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "idle") == 0) {
        say("idle");
        wait_to_be_ended();
    }
    if (argc == 2 && strcmp(argv[1], "tree") == 0) {
        say("image");
        if (fork() == 0) {
            say("child");
            if (fork() == 0) {
                say("grandchild");
                wait_to_be_ended();
            }
            _exit(0);
        }
        wait_to_be_ended();
    }
    if (argc == 3 && strcmp(argv[1], "launch") == 0) {
        if (fork() == 0) {
            say("early");
            wait_to_be_ended();
        }
        const int in = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        const int memfd = (int)syscall(SYS_memfd_create, "vl-late", MFD_CLOEXEC);
        if (in < 0 || memfd < 0) return 4;
        char buffer[65536];
        for (ssize_t n; (n = read(in, buffer, sizeof buffer)) > 0;) {
            if (write(memfd, buffer, (size_t)n) != n) return 5;
        }
        const size_t mark = strlen(argv[2]);
        if (write(memfd, "\n", 1) != 1 || write(memfd, argv[2], mark) != (ssize_t)mark || write(memfd, "\n", 1) != 1) return 5;
        char name[] = "vl_fork_tree", mode[] = "tree";
        char* args[] = {name, mode, NULL};
        syscall(SYS_execveat, memfd, "", args, environ, AT_EMPTY_PATH);
        return 6;
    }
    return 2;
}
