#pragma once
// A libcurl option that the easy handle refused, with libcurl's result and its text.
#include <cstdint>
#include <exception>
#include <string>

namespace VL::Transfer::TransferImpl {

class CurlException : public std::exception {
public:
    // The text is libcurl's own for `code`.
    CurlException(std::int32_t option, std::int32_t code);
    CurlException(std::int32_t option, std::int32_t code, std::string text);
    ~CurlException() override = default;

    // "CURL error [<code>] for option [<option>]: <text>"
    const char* what() const noexcept override { return _message.c_str(); }

    std::int32_t option() const { return _option; }
    std::int32_t code() const { return _code; }
    const std::string& text() const { return _text; }

private:
    std::int32_t _option;
    std::int32_t _code;
    std::string _text;
    std::string _message;
};

}  // namespace VL::Transfer::TransferImpl
