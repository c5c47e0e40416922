/*
 * Looks enumeration values up in a table of texts and back, once for narrow and once for wide
 * characters. The four public functions pick the rule flag for their direction and character type,
 * then call textFor or valueFor, which hold the shared logic. A value or text that the table lacks
 * ends in one of the two throw functions, so -1 is the only "no value" result of a parse. Nothing
 * here changes state, and returned texts point into the table's literals.
 */
#include "VlAgentCommon/Enums/EnumTable.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace VL::Enums::Detail {

namespace {

constexpr std::int32_t noValue = -1;

template <class Char>
const Char* textOf(const EnumText& entry)
{
    if constexpr (std::is_same_v<Char, char>) {
        return entry.narrow;
    } else {
        return entry.wide;
    }
}

template <class Char>
constexpr std::basic_string_view<Char> nullMarker()
{
    if constexpr (std::is_same_v<Char, char>) {
        return "<<NULL>>";
    } else {
        return L"<<NULL>>";
    }
}

const EnumText* find(const EnumTable& table, std::int32_t value)
{
    // Most tables are dense from 0, so try the direct slot first.
    if (value >= 0 && static_cast<std::size_t>(value) < table.texts.size() &&
        table.texts[static_cast<std::size_t>(value)].value == value) {
        return &table.texts[static_cast<std::size_t>(value)];
    }
    // Tables with gaps end up here: with the values 0, 2, 3, looking up 2 finds 3 in slot 2, and
    // the scan then finds 2 in slot 1.
    for (const EnumText& entry : table.texts) {
        if (entry.value == value) {
            return &entry;
        }
    }
    return nullptr;
}

template <class Char>
const Char* textFor(const EnumTable& table, std::int32_t value, bool noneThrows)
{
    // When noneThrows is set, -1 goes on to find, which has no entry for it in a table of
    // non-negative values, and so throws.
    if (value == noValue && !noneThrows) {
        return nullptr;
    }
    const EnumText* entry = find(table, value);
    if (entry == nullptr) {
        throwUndefinedValue(value, table.typeName);
    }
    return textOf<Char>(*entry);
}

template <class Char>
std::int32_t valueFor(const EnumTable& table, const Char* text, std::size_t length, bool emptyThrows)
{
    if (text == nullptr) {
        return noValue;
    }
    const std::basic_string_view<Char> view(text, length);
    // The marker is tested before the empty rule and the table, so it means "no value" under each
    // set of rules.
    if (view == nullMarker<Char>()) {
        return noValue;
    }
    if (view.empty() && !emptyThrows) {
        return noValue;
    }
    for (const EnumText& entry : table.texts) {
        // The comparison is exact, including case: "ok" doesn't match "OK".
        if (entry.length == length && view == std::basic_string_view<Char>(textOf<Char>(entry), entry.length)) {
            return entry.value;
        }
    }
    throwUnconvertibleText(table.typeName);
}

// Messages are cut where a fixed buffer of 1024 characters would cut them.
constexpr std::size_t messageLimit = 1023;

std::string limited(std::string message)
{
    if (message.size() > messageLimit) {
        message.resize(messageLimit);
    }
    return message;
}

} // namespace

void throwUndefinedValue(std::int32_t value, const char* typeName)
{
    throw std::out_of_range(limited("The enum value '" + std::to_string(value) + "' is not defined in the type '" +
                                    typeName + "'."));
}

void throwUnconvertibleText(const char* typeName)
{
    throw std::out_of_range(
        limited(std::string("The string couldn't be converted to the desired enum type '") + typeName + "'."));
}

const char* narrowText(const EnumTable& table, std::int32_t value)
{
    return textFor<char>(table, value, table.rules.narrowNoneThrows);
}

const wchar_t* wideText(const EnumTable& table, std::int32_t value)
{
    return textFor<wchar_t>(table, value, table.rules.wideNoneThrows);
}

std::int32_t parseText(const EnumTable& table, const char* text, std::size_t length)
{
    return valueFor(table, text, length, table.rules.narrowEmptyThrows);
}

std::int32_t parseText(const EnumTable& table, const wchar_t* text, std::size_t length)
{
    // Wide parsing ignores narrowEmptyThrows, so L"" gives -1 for each table.
    return valueFor(table, text, length, false);
}

} // namespace VL::Enums::Detail
