#pragma once
// Boundary texts for multipart parts: "__=_Part_Boundary_" + a three-digit counter that runs
// 001..009 over the whole process + two random numbers. The random source is per thread and is
// seeded on every call from the time and a value that differs between parts.
#include <functional>
#include <string>

class CMimeBoundary {
public:
    using Source = std::function<std::string()>;

    // The next boundary text; `salt` is the part asking (its address goes into the seed).
    static std::string next(const void* salt);

    // Replaces the generator with `source` (an empty function restores the real one) and returns
    // the previous replacement. Meant for byte-exact comparisons; set it before threads run.
    static Source setSource(Source source);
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
