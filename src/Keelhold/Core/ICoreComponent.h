#pragma once
// A component that the Core runs on a thread of its own: initialize() runs it until it ends
// (terminate() cleared the running flag, or an error), terminate() asks it to end from another
// thread. The UI handler and the Scheduler are components.
#include <atomic>
#include <stdexcept>
#include <string>

namespace VL {

class ICoreComponent {
public:
    virtual ~ICoreComponent() = default;
    virtual void initialize() = 0;
    virtual void terminate() = 0;

    bool isRunning() const { return _running.load(); }

protected:
    std::atomic<bool> _running{false};
};

// A component that cannot be built or started: the code tells which (45 no messenger events,
// 43 no scan-count lock, 42 the messenger did not start).
class ComponentFailure : public std::runtime_error {
public:
    ComponentFailure(int code, const std::string& what) : std::runtime_error(what), _code(code) {}
    int code() const { return _code; }

private:
    int _code;
};

}  // namespace VL
