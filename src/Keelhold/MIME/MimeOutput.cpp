/*
 * Passes the gathered bytes to the request body and, until a write to it fails, to the debug copy,
 * then empties the buffer for the next pieces.
 */
#include "Keelhold/MIME/MimeOutput.h"

#include "Platform/File/WriteAll.h"

namespace VL::MIME {

MimeOutput::MimeOutput(std::ostream& out, VL::Platform::UniqueFd debugCopy)
    : _out(out), _debugCopy(std::move(debugCopy))
{
    // The size check comes after an append, so room for 1.25 MiB absorbs the overshoot.
    _buffer.reserve(FlushBytes + (FlushBytes >> 2));
}

bool MimeOutput::flush()
{
    if (!_buffer.empty()) {
        _out.write(_buffer.data(), static_cast<std::streamsize>(_buffer.size()));
        if (_debugCopy && !VL::Platform::writeAll(_debugCopy.get(), _buffer.data(), _buffer.size())) _debugCopy.reset();
        _written += _buffer.size();
        _buffer.clear();
    }
    return static_cast<bool>(_out);
}

}  // namespace VL::MIME
