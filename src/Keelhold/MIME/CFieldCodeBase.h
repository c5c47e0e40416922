#pragma once
// Header-field coder: turns a field value into its wire form and back. Words that hold bytes of
// 0x80 and above become encoded words in the coder's charset (or the default charset); after a
// delimiter byte the line is broken with CR LF and a tab. Subclasses choose the delimiters and
// whether the value is cut into words at all.
#include "Keelhold/MIME/CMimeCodeBase.h"

#include <memory>
#include <string>

class CFieldCodeBase : public CMimeCodeBase {
public:
    // Empty: the default charset of the MIME environment.
    void setCharset(std::string charset) { _charset = std::move(charset); }
    // After decode: the charset of the first encoded word of the value (empty when none).
    const std::string& getCharset() const { return _charset; }

    std::size_t getEncodeLength() const override;
    std::size_t getDecodeLength() const override;
    void encode(std::string& out) override;
    void decode(std::string& out) override;

    virtual bool isDelimiter(unsigned char c) const;
    // A closing byte the value starts enclosed in; 0 for none, 255 for the whole value as one
    // word (no 7-bit byte is 255, so it never closes).
    virtual unsigned char getEnclosingChar() const;

    static std::unique_ptr<CFieldCodeBase> create();

private:
    void encodeValue(std::string& out) const;

    std::string _charset;
};
