#pragma once
// What the permission readers must know to answer a held open at once, shared with the poll
// loop that changes it: whether a session is open, and which processes are the agent's own.
// The agent's own are the service (its protected processes and the peer that opened the
// session) and the root processes whose image lies in the service's own program folder (the
// scanner it starts): their opens of program files are the agent reading files, never a
// program loading a module, and must never wait on the agent's own verdict.
// The service's processes are known by the pidfd opened when each was named (it was alive
// then): one that ended is nobody's, whoever gets its pid later.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Fd.h"
#include "ProcessLives.h"

namespace VlDriver {

class Gate {
public:
    // A process of the agent's by its pid, with the pidfd opened when it was named (invalid:
    // it was gone already).
    using AgentProcesses = std::map<std::uint32_t, std::shared_ptr<const Fd>>;

    explicit Gate(bool allowAll) : _allowAll(allowAll) {}

    // Every held start is allowed at once (benchmark floor).
    bool allowAll() const { return _allowAll; }
    bool sessionOpen() const { return _session.load(std::memory_order_acquire); }
    void setSessionOpen(bool open) { _session.store(open, std::memory_order_release); }

    // The agent's processes; their program folder is read from the first one's image.
    void setAgentProcesses(const AgentProcesses& processes);
    // Told every new set of the agent's live processes (the kernel gate lets them pass).
    void onAgentProcesses(std::function<void(const std::set<std::uint32_t>&)> told) { _agentTold = std::move(told); }
    // Whether `pid` is the agent's: one of its live processes, or a root process run from its folder.
    bool isAgentOwn(std::uint32_t pid) const;
    // Forgets the agent's processes that ended (and tells the rest).
    void forgetEnded();
    // The connector reported the end of `pid`: forgotten at once when it was one of the agent's.
    void ended(std::uint32_t pid);

private:
    // The live ones of _agent, told; under _mutex.
    void tell();

    const bool _allowAll;
    std::atomic<bool> _session{false};
    mutable std::mutex _mutex;
    AgentProcesses _agent;
    std::string _agentFolder;  // with its trailing "/"; empty when unknown
    std::function<void(const std::set<std::uint32_t>&)> _agentTold;
};

}  // namespace VlDriver
