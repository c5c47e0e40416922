#pragma once
// Where a message is written while it is made: a buffer handed on to the request body (and to
// the debug copy, when one is open) each time it holds a megabyte, so a message of any size
// costs one megabyte here on top of what the body keeps.
#include <cstddef>
#include <ostream>
#include <string>

#include "Platform/File/UniqueFd.h"

namespace VL::MIME {

class MimeOutput {
public:
    // `debugCopy` may be invalid: no copy. Nothing is written to either before flush().
    MimeOutput(std::ostream& out, VL::Platform::UniqueFd debugCopy);

    // The buffer the message's pieces are appended to.
    std::string& buffer() { return _buffer; }
    // Hands the buffer on once it is full.
    void flushIfFull()
    {
        if (_buffer.size() >= FlushBytes) flush();
    }
    // Hands the buffer on; false once the body refused bytes (a failed debug copy is only
    // dropped).
    bool flush();
    // Every byte handed on so far.
    std::size_t written() const { return _written; }

private:
    static constexpr std::size_t FlushBytes = 1u << 20;

    std::ostream& _out;
    VL::Platform::UniqueFd _debugCopy;
    std::string _buffer;
    std::size_t _written = 0;
};

}  // namespace VL::MIME
