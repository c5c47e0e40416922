#include "Keelhold/Transfer/RequestBody.h"

namespace VL::Transfer {

RequestBody::RequestBody() : std::ostream(nullptr), _buffer(std::make_unique<TransferImpl::GzipSpoolBuffer>())
{
    rdbuf(_buffer.get());
}

// The buffer moves as it is (zlib's state must not move); the stream state comes along.
RequestBody::RequestBody(RequestBody&& other) noexcept : std::ostream(std::move(other)), _buffer(std::move(other._buffer))
{
    set_rdbuf(_buffer.get());
    other.set_rdbuf(nullptr);
    other.setstate(std::ios_base::badbit);
}

}  // namespace VL::Transfer
