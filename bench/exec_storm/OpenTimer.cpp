// exec_storm_opener LISTFILE PASSES: opens every file named in LISTFILE (one path a line) for
// reading, PASSES times in a row, and prints one line per pass: the number of opens that failed,
// then the time of each open in microseconds. A program of its own (not the benchmark): the
// agent's own processes are never held, and this one must be.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: exec_storm_opener LISTFILE PASSES\n");
        return 2;
    }
    std::vector<std::string> paths;
    std::ifstream list(argv[1]);
    for (std::string line; std::getline(list, line);) {
        if (!line.empty()) paths.push_back(line);
    }
    const int passes = std::atoi(argv[2]);
    std::vector<double> micros(paths.size());
    for (int pass = 0; pass < passes; ++pass) {
        std::size_t failed = 0;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const auto begin = std::chrono::steady_clock::now();
            const int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
            micros[i] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
            if (fd < 0) {
                ++failed;
            } else {
                ::close(fd);
            }
        }
        std::printf("%zu", failed);
        for (double m : micros) std::printf(" %.2f", m);
        std::printf("\n");
    }
    return 0;
}
