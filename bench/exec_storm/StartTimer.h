#pragma once
// Timed starts of one program: each start is spawned and waited for, its wall time kept, and
// what it printed compared with what it should print (read after the timed part).
#include <cstddef>
#include <string>
#include <vector>

namespace ExecStorm {

struct Command {
    std::string program;
    std::vector<std::string> args;
    std::string output;  // what every start must print on its standard output
};

struct Starts {
    std::vector<double> micros;  // one per start, in order
    std::size_t failed = 0;      // did not start, ended other than with exit code 0, or printed else
};

Starts runStarts(const Command& command, std::size_t count);

// One start of a program that must be refused: the errno of its failed start (EPERM when the
// agent blocked it), 0 when it ran.
int refusedStart(const std::string& program);

struct Figures {
    double median = 0;
    double p90 = 0;
    double max = 0;
};

Figures figuresOf(std::vector<double> micros);

}  // namespace ExecStorm
