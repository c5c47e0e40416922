#pragma once

// Shared lookups behind the converters of Enums.h: each enumeration is one
// table of value/text pairs plus a few switches for its odd cases.

#include <cstddef>
#include <cstdint>
#include <span>

namespace VL::Enums::Detail {

struct EnumText {
    std::int32_t value;
    const char* narrow;
    const wchar_t* wide;
    std::size_t length;
};

// One literal gives both forms, so the two can never drift apart.
#define VL_ENUM_TEXT(value, text) ::VL::Enums::Detail::EnumText{(value), text, L"" text, sizeof(text) - 1}

struct EnumRules {
    bool narrowNoneThrows = false; // toString(-1) throws instead of giving null
    bool wideNoneThrows = false;   // toWString(-1) throws instead of giving null
    bool narrowEmptyThrows = false; // fromString("") throws instead of giving -1
};

struct EnumTable {
    const char* typeName;
    std::span<const EnumText> texts;
    EnumRules rules;
};

[[noreturn]] void throwUndefinedValue(std::int32_t value, const char* typeName);
[[noreturn]] void throwUnconvertibleText(const char* typeName);

const char* narrowText(const EnumTable& table, std::int32_t value);
const wchar_t* wideText(const EnumTable& table, std::int32_t value);

// text may be null; length counts the characters without a terminator.
std::int32_t parseText(const EnumTable& table, const char* text, std::size_t length);
std::int32_t parseText(const EnumTable& table, const wchar_t* text, std::size_t length);

} // namespace VL::Enums::Detail
