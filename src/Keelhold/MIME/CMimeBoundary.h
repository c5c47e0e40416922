#pragma once
// Boundary texts for the multipart parts of one message: "__=_Part_Boundary_" + a three-digit
// counter that runs 001..009 over the whole process + two pseudo-random numbers below 32768.
// One generator serves one message: seeded from the time and its own address when the message
// begins, it gives each part the next state of a generator that runs through all of its 2^30
// states before it repeats one, and the two numbers are that state. So no two parts of one
// message share a boundary, however many parts it has or however long it takes to write.
// Used by the thread that builds the message; the counter is shared by every thread.
#include <cstdint>
#include <functional>
#include <string>

class CMimeBoundary {
public:
    using Source = std::function<std::string()>;

    CMimeBoundary();

    // The boundary text of the message's next part.
    std::string next();

    // Replaces the generator with `source` (an empty function restores the real one) and returns
    // the previous replacement. Meant for byte-exact comparisons; set it before threads run.
    static Source setSource(Source source);

private:
    std::uint32_t _state;
};

// Installs a boundary source for one scope.
class CMimeBoundaryScope {
public:
    explicit CMimeBoundaryScope(CMimeBoundary::Source source)
        : _previous(CMimeBoundary::setSource(std::move(source))) {}
    ~CMimeBoundaryScope() { CMimeBoundary::setSource(std::move(_previous)); }
    CMimeBoundaryScope(const CMimeBoundaryScope&) = delete;
    CMimeBoundaryScope& operator=(const CMimeBoundaryScope&) = delete;

private:
    CMimeBoundary::Source _previous;
};
