#pragma once
// The installer helper: one job per run, chosen by the first argument (any case):
//   -sd                  stop the service and wait for its process to end (0, 1603, 1699)
//   -cr key name mode    set ("yes") or remove a DWORD flag under HKEY_LOCAL_MACHINE (0, 1603)
//   -r                   remove every profile's per-user data folder (0, 1627)
// Anything else, "-cr" with fewer than three further arguments, or no argument: nothing, 0,
// and one line that says so. Errors go to `errors`, each line flushed.
#include <ostream>
#include <string>
#include <vector>

#include "Pakrun/Timings.h"

namespace VL::Pakrun {

// What "--help" and "-h" print on standard output (they name no job: the program then ends with 0).
extern const char* const kHelp;

int run(const std::vector<std::wstring>& args, std::ostream& errors, const Timings& timings = {});

}  // namespace VL::Pakrun
