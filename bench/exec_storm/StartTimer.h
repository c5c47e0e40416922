#pragma once
// Timed starts of one program: each start is spawned and waited for, its wall time kept.
#include <cstddef>
#include <string>
#include <vector>

namespace ExecStorm {

struct Starts {
    std::vector<double> micros;  // one per start, in order
    std::size_t failed = 0;      // did not start, or ended other than with exit code 0
};

Starts runStarts(const std::string& program, std::size_t count);

struct Figures {
    double median = 0;
    double p90 = 0;
};

Figures figuresOf(std::vector<double> micros);

}  // namespace ExecStorm
