/*
 * Hands the input through unchanged in both directions. setInput stores only a view and a
 * direction; getOutput collects the result through the virtual encode or decode, so a subclass
 * that overrides those two needs no getOutput of its own.
 */
#include "Keelhold/MIME/CMimeCodeBase.h"

void CMimeCodeBase::setInput(std::string_view input, bool encoding)
{
    _input = input;
    _encoding = encoding;
}

void CMimeCodeBase::setInput(const char* data, std::size_t length, bool encoding)
{
    setInput(std::string_view(data, length), encoding);
}

std::size_t CMimeCodeBase::getEncodeLength() const
{
    return _input.size();
}

std::size_t CMimeCodeBase::getDecodeLength() const
{
    return _input.size();
}

void CMimeCodeBase::encode(std::string& out)
{
    out.append(_input);
}

void CMimeCodeBase::decode(std::string& out)
{
    out.append(_input);
}

std::string CMimeCodeBase::getOutput()
{
    std::string out;
    if (_encoding)
        encode(out);
    else
        decode(out);
    return out;
}
