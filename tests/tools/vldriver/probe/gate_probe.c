/* A static program the kernel gate's tests run as other users (no loader or library to map):
 *   gate_probe exit            ends with 0
 *   gate_probe exec PATH       executes PATH with "exit"
 *   gate_probe map PATH        maps PATH for execution
 *   gate_probe memfd-exec      executes a memfd copy of itself with "exit"
 *   gate_probe memfd-map       maps a memfd for execution
 * Exit status: 0 done, 1 refused with EPERM, 2 any other failure. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int failed(const char *what) {
    const int error = errno;
    fprintf(stderr, "gate_probe: %s: %s\n", what, strerror(error));
    return error == EPERM ? 1 : 2;
}

static int map(int fd) {
    void *at = mmap(NULL, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) return failed("mmap");
    munmap(at, 4096);
    return 0;
}

static int memfd(void) {
    const int fd = (int)syscall(SYS_memfd_create, "gate_probe", 0);
    if (fd < 0) return -1;
    const int self = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (self < 0 || fstat(self, &st) != 0) return -1;
    off_t offset = 0;
    while (offset < st.st_size) {
        if (sendfile(fd, self, &offset, (size_t)(st.st_size - offset)) <= 0) return -1;
    }
    close(self);
    return fd;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "exit") == 0) return 0;
    char *const again[] = {argv[0], "exit", NULL};
    char *const empty[] = {NULL};
    if (argc == 3 && strcmp(argv[1], "exec") == 0) {
        char *const args[] = {argv[2], "exit", NULL};
        execve(argv[2], args, empty);
        return failed("execve");
    }
    if (argc == 3 && strcmp(argv[1], "map") == 0) {
        const int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
        return fd < 0 ? failed("open") : map(fd);
    }
    if (argc == 2 && (strcmp(argv[1], "memfd-exec") == 0 || strcmp(argv[1], "memfd-map") == 0)) {
        const int fd = memfd();
        if (fd < 0) return failed("memfd");
        if (argv[1][6] == 'm') return map(fd);
        syscall(SYS_execveat, fd, "", again, empty, AT_EMPTY_PATH);
        return failed("execveat");
    }
    fprintf(stderr, "gate_probe: unknown arguments\n");
    return 2;
}
