#pragma once
// What waits to be sent to one client, sent as far as the peer takes it without ever waiting:
// a peer that stops reading holds up only itself. Descriptors travel with the first byte of
// their chunk; the outbox sends its own copies, so a descriptor closed meanwhile (a held
// start answered at its deadline) can never be replaced by another file under the same number.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Fd.h"
#include "PendingEvent.h"
#include "Platform/DeviceChannel/SharedHandle.h"

namespace VlDriver {

class Outbox {
public:
    // `socket` false: a pipe or file (standard output), written with write(2).
    explicit Outbox(bool socket = true) : _socket(socket) {}

    void push(std::vector<std::uint8_t> bytes,
              const std::vector<VL::Platform::SharedHandlePtr>& handles = {});
    void push(const std::string& text);

    bool empty() const { return _chunks.empty(); }
    std::size_t size() const { return _size; }

    // Sends what the peer takes now; false when the connection failed.
    bool flush(int fd);
    // Something waits and nothing went out for `limit`: the peer stopped reading.
    bool stalled(SteadyTime now, std::chrono::milliseconds limit) const;
    SteadyTime lastProgress() const { return _lastProgress; }

private:
    struct Chunk {
        std::vector<std::uint8_t> bytes;
        std::vector<Fd> fds;
        std::size_t sent = 0;
    };

    bool _socket;
    std::deque<Chunk> _chunks;
    std::size_t _size = 0;
    SteadyTime _lastProgress{};
};

}  // namespace VlDriver
