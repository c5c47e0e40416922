#pragma once
// A codec over one input: the identity codec, which serves "7bit", "8bit" and every
// transfer-encoding name without a codec of its own. Subclasses turn bytes into their transfer
// form (encode) and back (decode). Output is appended to a growing string, so no length is ever
// taken from a fixed buffer.
#include <cstddef>
#include <string>
#include <string_view>

class CMimeCodeBase {
public:
    CMimeCodeBase() = default;
    virtual ~CMimeCodeBase() = default;
    CMimeCodeBase(const CMimeCodeBase&) = delete;
    CMimeCodeBase& operator=(const CMimeCodeBase&) = delete;

    // The bytes to work on; they must stay alive while the codec is used.
    void setInput(std::string_view input, bool encoding = true);
    void setInput(const char* data, std::size_t length, bool encoding = true);
    bool isEncoding() const { return _encoding; }

    // Upper bounds of the bytes encode and decode append.
    virtual std::size_t getEncodeLength() const;
    virtual std::size_t getDecodeLength() const;
    // Append the encoded or decoded form of the input to `out`.
    virtual void encode(std::string& out);
    virtual void decode(std::string& out);

    // Runs the direction given to setInput and returns the result.
    std::string getOutput();

protected:
    std::string_view _input;
    bool _encoding = true;
};
