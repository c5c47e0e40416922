#pragma once
// How long the installer helper waits, as the installer package expects by default; tests
// pass shorter ones.
#include <chrono>

namespace VL::Pakrun {

struct StopTiming {
    // After the stop request: the service process is looked for up to this many times, this
    // far apart (about 238 s in all).
    int checks = 119;
    std::chrono::milliseconds checkInterval{2000};
    // One wait for room in the pipe's queue; a full queue is tried again until `busyFor` has
    // passed (bounded, so a flood of other clients cannot hold the installer forever).
    std::chrono::milliseconds connectWait{1000};
    std::chrono::milliseconds busyFor{60000};
    // The wait for the reply (and for room to write the request). Longer than a queue of
    // silent clients ahead of us takes to drain (the service drops each after 1 s); a service
    // that accepts and never answers cannot hang the installer.
    std::chrono::milliseconds reply{15000};
};

struct RemovalTiming {
    std::chrono::milliseconds folderPause{2000};   // before each per-user folder
    int attempts = 10;                             // emptying attempts per folder
    std::chrono::milliseconds attemptPause{500};   // after each failed attempt
};

struct Timings {
    StopTiming stop;
    RemovalTiming removal;
};

}  // namespace VL::Pakrun
