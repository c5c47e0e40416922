#pragma once
// Base64 content codec. With line breaks on (the codec of the "base64" transfer encoding) every
// 76 characters and the last line end in CR LF; encoded words use it with line breaks off.
// Decoding skips CR and LF and stops at the first other byte outside the alphabet, "=" included.
#include "Keelhold/MIME/CMimeCodeBase.h"

#include <memory>

class CMimeCodeBase64 : public CMimeCodeBase {
public:
    explicit CMimeCodeBase64(bool lineBreaks = true) : _lineBreaks(lineBreaks) {}

    void setLineBreaks(bool on) { _lineBreaks = on; }
    bool hasLineBreaks() const { return _lineBreaks; }

    std::size_t getEncodeLength() const override;
    std::size_t getDecodeLength() const override;
    void encode(std::string& out) override;
    void decode(std::string& out) override;

    static std::unique_ptr<CMimeCodeBase> create();

private:
    bool _lineBreaks;
};
