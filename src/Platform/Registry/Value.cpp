/*
 * Builds registry values as a type tag plus raw bytes and reads them back. The factories lay out
 * numbers as little-endian bytes and text as UTF-16LE with a terminator. The readers check the
 * type tag first, and the numeric ones the byte count as well, answering nullopt on a mismatch.
 * Type names such as REG_SZ convert both ways, so a stored name can select the type again.
 */
#include "Platform/Registry/Registry.h"

#include "Platform/Text/Utf.h"

namespace VL::Platform::Registry {

namespace {
// The two zero bytes are one UTF-16 terminator: "ab" becomes 61 00 62 00 00 00, and empty text
// still gets its 00 00.
std::vector<std::uint8_t> terminated(const std::wstring& text) {
    auto bytes = Text::toUtf16le(text);
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

template <class N>
std::vector<std::uint8_t> littleEndian(N number) {
    // Shifting instead of copying memory makes the result independent of the host's byte order:
    // 0x12345678 gives 78 56 34 12.
    std::vector<std::uint8_t> out(sizeof(N));
    for (std::size_t i = 0; i < sizeof(N); ++i) out[i] = static_cast<std::uint8_t>(number >> (8 * i));
    return out;
}

template <class N>
std::optional<N> readLittleEndian(const std::vector<std::uint8_t>& data) {
    // Only the exact width is read; three bytes tagged as a DWORD give nullopt, not a padded
    // number.
    if (data.size() != sizeof(N)) return std::nullopt;
    N number = 0;
    // The cast comes before the shift because a plain byte would be promoted to int, too narrow
    // for the shifts up to 56 that a QWORD needs.
    for (std::size_t i = 0; i < sizeof(N); ++i) number |= static_cast<N>(data[i]) << (8 * i);
    return number;
}
}  // namespace

const char* typeName(ValueType type) {
    switch (type) {
        case ValueType::String: return "REG_SZ";
        case ValueType::ExpandString: return "REG_EXPAND_SZ";
        case ValueType::Binary: return "REG_BINARY";
        case ValueType::Dword: return "REG_DWORD";
        case ValueType::MultiString: return "REG_MULTI_SZ";
        case ValueType::Qword: return "REG_QWORD";
    }
    // Reached for a number outside the enumeration; encodeEntry relies on this null to refuse such
    // a value.
    return nullptr;
}

std::optional<ValueType> typeFromName(const std::string& name) {
    // Names match exactly, including case. A new type has to be added to this list as well as to
    // typeName, or its stored entries cannot be decoded.
    for (auto t : {ValueType::String, ValueType::ExpandString, ValueType::Binary, ValueType::Dword,
                   ValueType::MultiString, ValueType::Qword}) {
        if (name == typeName(t)) return t;
    }
    return std::nullopt;
}

Value Value::string(const std::wstring& text) { return {ValueType::String, terminated(text)}; }
Value Value::expandString(const std::wstring& text) { return {ValueType::ExpandString, terminated(text)}; }
Value Value::dword(std::uint32_t number) { return {ValueType::Dword, littleEndian(number)}; }
Value Value::qword(std::uint64_t number) { return {ValueType::Qword, littleEndian(number)}; }
Value Value::binary(std::vector<std::uint8_t> bytes) { return {ValueType::Binary, std::move(bytes)}; }

Value Value::multiString(const std::vector<std::wstring>& texts) {
    Value v{ValueType::MultiString, {}};
    for (const auto& t : texts) {
        auto part = terminated(t);
        v.data.insert(v.data.end(), part.begin(), part.end());
    }
    // One more terminator closes the list: {"a", "b"} becomes 61 00 00 00 62 00 00 00 00 00, and
    // an empty list is just 00 00.
    v.data.push_back(0);
    v.data.push_back(0);
    return v;
}

std::optional<std::wstring> Value::asString() const {
    if (type != ValueType::String && type != ValueType::ExpandString) return std::nullopt;
    return Text::fromUtf16le(data.data(), data.size());
}

std::optional<std::uint32_t> Value::asDword() const {
    if (type != ValueType::Dword) return std::nullopt;
    return readLittleEndian<std::uint32_t>(data);
}

std::optional<std::uint64_t> Value::asQword() const {
    if (type != ValueType::Qword) return std::nullopt;
    return readLittleEndian<std::uint64_t>(data);
}

std::optional<std::vector<std::wstring>> Value::asMultiString() const {
    if (type != ValueType::MultiString) return std::nullopt;
    std::vector<std::wstring> out;
    std::size_t at = 0;
    // A full two-byte unit must remain, so a stray last byte is ignored and empty data yields an
    // empty list. Reading stops at the first empty string.
    while (at + 1 < data.size()) {
        std::size_t used = 0;
        auto text = Text::fromUtf16le(data.data() + at, data.size() - at, &used);
        if (text.empty()) break;
        out.push_back(std::move(text));
        at += used;
    }
    return out;
}

}  // namespace VL::Platform::Registry
