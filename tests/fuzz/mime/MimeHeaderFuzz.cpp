// Header text from outside: MIME header fields, encoded words and HTTP response headers.
// Nothing may crash or throw; field values without "=?" survive encoding and decoding.
#include "FuzzSetup.h"

#include "Keelhold/MIME/CFieldCodeBase.h"
#include "Keelhold/MIME/CMimeHeader.h"
#include "Keelhold/Transfer/HttpHeaders.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

// Puts one input through three separate paths: a MIME header block, an HTTP response header
// stream, and the raw value of four fields, each encoded by one coder and decoded by a fresh one.
// Apart from crashes, a trap fires when the header reports more bytes than it was given or a plain
// value changes on the round trip.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    configureMimeForFuzzing();
    const std::string text(reinterpret_cast<const char*>(data), size);

    CMimeHeader header;
    if (header.load(text.data(), text.size()) > static_cast<std::int64_t>(size))
        __builtin_trap();
    for (const CMimeHeaderField& field : header.getFields())
        (void)field.getParameter("boundary");
    std::string stored;
    header.store(stored);

    std::istringstream stream(text);
    VL::HttpHeaders headers;
    headers.parseHeaders(stream);
    (void)headers.getValue("ETag");

    for (const char* name : {"X-Any", "Content-Type", "To", "Subject"}) {
        std::unique_ptr<CFieldCodeBase> coder = CMimeEnvironment::createFieldCoder(name);
        coder->setInput(text, true);
        std::string wire;
        coder->encode(wire);
        std::unique_ptr<CFieldCodeBase> decoder = CMimeEnvironment::createFieldCoder(name);
        decoder->setInput(wire, false);
        std::string back;
        decoder->decode(back);
        // Only X-Any is compared, and only without "=?", which opens an encoded word that decoding
        // may turn into other text.
        if (std::string(name) == "X-Any" && text.find("=?") == std::string::npos && back != text)
            __builtin_trap();
    }
    return 0;
}
