#pragma once
// The thread of the fanotify permission group of the local file systems (FUSE and network file
// systems have groups of their own: SlowGroup). It reads the held opens and answers at once
// every one that needs no verdict, so the poll loop sees only the starts the service must judge.
// A local file system never makes the fstat or the ELF check here wait on a peer. Answered at
// once:
//   - opens by the driver itself, and every open while no session is open (or --allow-all);
//   - the open that follows a program start the driver just held (the same process and file:
//     the kernel asks for the exec, then for the open of the same file);
//   - opens of files that are not loadable ELF files (data, scripts, object files) and of
//     directories, FIFOs and devices; when only root can change such a file, an ignore mark
//     lets the kernel answer its later opens until it is modified;
//   - opens by the agent's own processes (Gate::isAgentOwn).
// The rest, program starts and opens of loadable ELF files (modules: shared objects, and
// programs the loader maps, `ld.so ./program`), are handed to the poll loop (take()).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "AllowedExecOpens.h"
#include "Fd.h"
#include "Gate.h"
#include "MarkHeldStarts.h"
#include "PermissionEvent.h"
#include "Platform/File/WakeFd.h"

struct fanotify_event_metadata;

namespace VlDriver {

class PermissionReader {
public:
    struct Counts {
        std::uint64_t events = 0;      // held opens read
        std::uint64_t atOnce = 0;      // answered by the reader
        std::uint64_t ignoreMarks = 0; // files the kernel answers for from now on
        std::uint64_t handedOver = 0;  // passed to the poll loop
    };

    PermissionReader(const Gate& gate, MarkHeldStarts& held) : _gate(gate), _held(held) {}
    ~PermissionReader();
    PermissionReader(const PermissionReader&) = delete;
    PermissionReader& operator=(const PermissionReader&) = delete;

    // Reads `group` (owned by the caller, alive until stop()) on a thread of its own.
    bool start(int group, std::string& error);
    // Readable when take() has something.
    int wakeFd() const { return _wake.get(); }
    std::vector<PermissionEvent> take();
    // Ends the thread; what it had not handed over is allowed.
    void stop();
    Counts counts() const;

private:
    void loop();
    void handle(const fanotify_event_metadata& event);
    void atOnce(int fd);
    void handOver(PermissionEvent open);

    const Gate& _gate;
    MarkHeldStarts& _held;
    int _group = -1;
    VL::Platform::WakeFd _stop;
    VL::Platform::WakeFd _wake;
    std::thread _thread;
    mutable std::mutex _mutex;
    std::vector<PermissionEvent> _ready;
    std::atomic<std::uint64_t> _events{0}, _atOnce{0}, _ignoreMarks{0}, _handedOver{0};
    // The passes of the opens the kernel asks for after an allowed exec, by (pid, file).
    std::shared_ptr<AllowedExecOpens> _execOpens = std::make_shared<AllowedExecOpens>();
};

}  // namespace VlDriver
