#pragma once
// An unnamed shared-memory section, the stand-in for a page-file-backed section: a memfd of a
// fixed size, mapped shared for reading and writing. The creator seals it against shrinking,
// growing and further seals, so a peer that holds the descriptor can neither cut the mapping
// under the creator (SIGBUS) nor change the size the creator checked. The descriptor number is
// what crosses to a child (inherited at a fixed number).
#include <cstddef>
#include <memory>

#include "Platform/File/UniqueFd.h"

namespace VL::Platform {

class SharedSection {
public:
    // A zero-filled, sealed section of `size` bytes, mapped; nullptr on any failure (errno set).
    static std::unique_ptr<SharedSection> create(std::size_t size);
    // Maps a section received from a peer; takes `fd` in every case. nullptr unless it is a memfd
    // of at least `minimumSize` bytes that carries the shrink and grow seals.
    static std::unique_ptr<SharedSection> attach(int fd, std::size_t minimumSize);

    ~SharedSection();
    SharedSection(const SharedSection&) = delete;
    SharedSection& operator=(const SharedSection&) = delete;

    void* data() const { return _data; }
    std::size_t size() const { return _size; }
    // The section's descriptor (close-on-exec), -1 after closeDescriptor.
    int fd() const { return _fd.get(); }
    // Drops the descriptor; the mapping stays valid.
    void closeDescriptor() { _fd.reset(); }

private:
    SharedSection(UniqueFd fd, void* data, std::size_t size) : _fd(std::move(fd)), _data(data), _size(size) {}

    UniqueFd _fd;
    void* _data;
    std::size_t _size;
};

}  // namespace VL::Platform
