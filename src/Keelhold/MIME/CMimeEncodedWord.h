#pragma once
// Encoded words of RFC 2047. Encoding turns the whole input into "=?charset?B?...?=" or
// "=?charset?Q?...?=" words separated by one space, each short enough for a header line; a
// UTF-8 character is never split between two words. Decoding replaces every well-formed
// encoded word of a text by its bytes and keeps the charset of the first one.
#include "Keelhold/MIME/CMimeCodeBase.h"

#include <string>

class CMimeEncodedWord : public CMimeCodeBase {
public:
    CMimeEncodedWord() = default;
    CMimeEncodedWord(char encoding, std::string charset)
        : _encoding(encoding), _charset(std::move(charset)) {}

    // 'B' or 'Q'.
    void setEncoding(char encoding) { _encoding = encoding; }
    char getEncoding() const { return _encoding; }
    void setCharset(std::string charset) { _charset = std::move(charset); }
    // After decode: the charset of the first encoded word met (empty when there was none).
    const std::string& getCharset() const { return _charset; }

    std::size_t getEncodeLength() const override;
    std::size_t getDecodeLength() const override;
    void encode(std::string& out) override;
    void decode(std::string& out) override;

private:
    void encodeB(std::string& out) const;
    void encodeQ(std::string& out) const;

    char _encoding = 'B';
    std::string _charset;
};
