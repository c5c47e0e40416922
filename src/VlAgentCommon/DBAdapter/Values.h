#pragma once
// How record fields travel to and from columns. Every reader and binder of the entity records
// goes through these, so the NULL marker, the -1 convention and the ";" lists are the same
// everywhere.
#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "VlAgentCommon/Enums/Enums.h"

namespace VL::DBAdapter::DBAdapterImpl::Values {

// The text a nullable column reads as when it is NULL, and which binds NULL.
inline const std::wstring kNullMarker = L"<<NULL>>";

// --- binding (each returns 0 or the SQLite result) ------------------------------------------

// The text as it stands (an empty text binds '' , never NULL).
int bindText(sqlite3_stmt* stmt, int index, const std::wstring& text);
// NULL for exactly the marker, else the text.
int bindMarkerText(sqlite3_stmt* stmt, int index, const std::wstring& text);
int bindInt64(sqlite3_stmt* stmt, int index, std::int64_t value);
// NULL for -1, else the value.
int bindNullableInt64(sqlite3_stmt* stmt, int index, std::int64_t value);
int bindBool(sqlite3_stmt* stmt, int index, bool value);
int bindNull(sqlite3_stmt* stmt, int index);

// The wide text form, or NULL for -1. An undefined value throws std::out_of_range.
template <class E>
int bindEnum(sqlite3_stmt* stmt, int index, E value)
{
    if (static_cast<std::int32_t>(value) == -1) {
        return bindNull(stmt, index);
    }
    const wchar_t* text = VL::Enums::toWString(value);
    if (text == nullptr) {
        return bindNull(stmt, index);
    }
    return bindText(stmt, index, text);
}

// --- reading --------------------------------------------------------------------------------

bool isNull(sqlite3_stmt* stmt, int column);
// NULL reads as the empty text.
std::wstring readText(sqlite3_stmt* stmt, int column);
// NULL reads as the marker.
std::wstring readMarkerText(sqlite3_stmt* stmt, int column);
std::int64_t readInt64(sqlite3_stmt* stmt, int column);
// -1 whenever the value is not of integer type (NULL included).
std::int64_t readNullableInt64(sqlite3_stmt* stmt, int column);
bool readBool(sqlite3_stmt* stmt, int column);

// NULL, the marker and the empty text give -1; a text that is no form of E throws
// std::out_of_range.
template <class E>
E readEnum(sqlite3_stmt* stmt, int column)
{
    if (isNull(stmt, column)) {
        return static_cast<E>(-1);
    }
    return VL::Enums::fromWString<E>(readText(stmt, column));
}

// --- lists ----------------------------------------------------------------------------------

// Elements joined with ";" (the empty list is the empty text).
std::wstring joinList(const std::vector<std::wstring>& list);
std::wstring joinIntList(const std::vector<std::int32_t>& list);
// Empty text gives the empty list; otherwise split at every ";", empty pieces kept.
std::vector<std::wstring> splitList(const std::wstring& text);
// Each piece as the standard text-to-int conversion reads it: leading white space, optional
// sign, digits, rest ignored. No number throws std::invalid_argument "invalid stoi argument",
// outside 32 bits std::out_of_range "stoi argument out of range".
std::vector<std::int32_t> splitIntList(const std::wstring& text);
std::int32_t parseInt32(const std::wstring& piece);

enum class NullList { Marker, Empty };
// NULL gives [marker] (NullList::Marker) or the empty list.
std::vector<std::wstring> readTextList(sqlite3_stmt* stmt, int column, NullList onNull);
// NULL gives the empty list.
std::vector<std::int32_t> readIntList(sqlite3_stmt* stmt, int column);
// Joined, then under the marker rule.
int bindTextList(sqlite3_stmt* stmt, int index, const std::vector<std::wstring>& list);
int bindIntList(sqlite3_stmt* stmt, int index, const std::vector<std::int32_t>& list);

}  // namespace VL::DBAdapter::DBAdapterImpl::Values
