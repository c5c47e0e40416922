#pragma once
// printf-style formatting with the Windows meaning of the conversions, which every log format
// of the system is written in:
//   wide formats:   %s wide text, %S narrow text, %c wide character, %C narrow character
//   narrow formats: %s narrow text, %S wide text, %c narrow character, %C wide character
//   both:           %d %i %u %x %X %o as 32-bit ("l" is 32-bit too), "ll" / "I64" 64-bit,
//                   "h" 16-bit, "hh" 8-bit, %f %e %g %a (double), %p, %%, flags "-+ #0",
//                   width and precision (also "*")
// Arguments are passed type-safely as FormatArg values, so nothing ever reads garbage:
//   - a text argument may be narrow or wide whatever the conversion says; in wide output
//     narrow bytes widen one byte to one character (as toWide), in narrow output wide
//     characters keep their low 8 bits (as toNarrow);
//   - a text given to a number or character conversion (%d, %x, %f, %c, %p) is written as
//     text, with the width and "-" flag of the conversion;
//   - a number given to %s / %S is written as its value (%lld, %llu, %g; a pointer as %p);
//   - a double given to an integer conversion is truncated toward zero (clamped at the range).
// %p writes 16 upper-case hexadecimal digits without "0x". Text is padded with "0" when the
// "0" flag is given, as on Windows. A null text pointer prints "(null)". Conversions without
// an argument print nothing; "%n" writes nothing; an unknown or cut-off conversion is copied
// to the output as it stands. Width and precision are capped at 65536.
// User text is never a format: pass it as an argument of "%s".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace VL::Platform {

class FormatArg {
public:
    enum class Kind { Signed, Unsigned, Double, Narrow, Wide, Pointer };

    template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
    FormatArg(T v) : _kind(Kind::Signed), _signed(v) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                            !std::is_same_v<T, bool>, int> = 0>
    FormatArg(T v) : _kind(Kind::Unsigned), _unsigned(v) {}
    FormatArg(bool v) : _kind(Kind::Signed), _signed(v ? 1 : 0) {}
    template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
    FormatArg(T v) : FormatArg(static_cast<std::underlying_type_t<T>>(v)) {}
    FormatArg(double v) : _kind(Kind::Double), _double(v) {}
    FormatArg(float v) : _kind(Kind::Double), _double(v) {}
    FormatArg(const char* s) : _kind(Kind::Narrow), _narrow(s ? std::string_view(s) : std::string_view()), _null(!s) {}
    FormatArg(char* s) : FormatArg(static_cast<const char*>(s)) {}
    FormatArg(const wchar_t* s) : _kind(Kind::Wide), _wide(s ? std::wstring_view(s) : std::wstring_view()), _null(!s) {}
    FormatArg(wchar_t* s) : FormatArg(static_cast<const wchar_t*>(s)) {}
    FormatArg(const std::string& s) : _kind(Kind::Narrow), _narrow(s) {}
    FormatArg(const std::wstring& s) : _kind(Kind::Wide), _wide(s) {}
    FormatArg(std::string_view s) : _kind(Kind::Narrow), _narrow(s) {}
    FormatArg(std::wstring_view s) : _kind(Kind::Wide), _wide(s) {}
    FormatArg(const void* p) : _kind(Kind::Pointer), _unsigned(reinterpret_cast<std::uintptr_t>(p)) {}

    Kind kind() const { return _kind; }
    bool isNull() const { return _null; }
    std::int64_t asSigned() const;      // numbers converted; texts give 0
    std::uint64_t asUnsigned() const;
    double asDouble() const;
    std::string_view narrow() const { return _narrow; }
    std::wstring_view wide() const { return _wide; }

private:
    Kind _kind;
    std::int64_t _signed = 0;
    std::uint64_t _unsigned = 0;
    double _double = 0;
    std::string_view _narrow;
    std::wstring_view _wide;
    bool _null = false;
};

// Formats into out[0..capacity-1], always terminated when capacity > 0. Returns the number of
// characters written without the terminator, or -1 when the text did not fit (out then holds
// the first capacity-1 characters), as the Windows bounded formatters do.
int formatWideArgs(wchar_t* out, std::size_t capacity, const wchar_t* format,
                   const FormatArg* args, std::size_t count);
int formatNarrowArgs(char* out, std::size_t capacity, const char* format,
                     const FormatArg* args, std::size_t count);

// Unbounded forms.
std::wstring formatWideStringArgs(const wchar_t* format, const FormatArg* args, std::size_t count);
std::string formatNarrowStringArgs(const char* format, const FormatArg* args, std::size_t count);

template <class... A>
int formatWide(wchar_t* out, std::size_t capacity, const wchar_t* format, const A&... a) {
    const FormatArg args[] = {FormatArg(a)..., FormatArg(0)};
    return formatWideArgs(out, capacity, format, args, sizeof...(A));
}
template <class... A>
int formatNarrow(char* out, std::size_t capacity, const char* format, const A&... a) {
    const FormatArg args[] = {FormatArg(a)..., FormatArg(0)};
    return formatNarrowArgs(out, capacity, format, args, sizeof...(A));
}
template <class... A>
std::wstring formatWideString(const wchar_t* format, const A&... a) {
    const FormatArg args[] = {FormatArg(a)..., FormatArg(0)};
    return formatWideStringArgs(format, args, sizeof...(A));
}
template <class... A>
std::string formatNarrowString(const char* format, const A&... a) {
    const FormatArg args[] = {FormatArg(a)..., FormatArg(0)};
    return formatNarrowStringArgs(format, args, sizeof...(A));
}

}  // namespace VL::Platform
