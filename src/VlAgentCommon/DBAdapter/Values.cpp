/*
 * Converts single field values into SQLite parameters and result columns back into values, and
 * packs lists into one text column. The list functions build on the text ones: a list is joined
 * and bound as text, or read as text, split and, for integers, parsed piece by piece. Binders hand
 * back SQLite's result code, while reading an integer list can throw from parseInt32, so row
 * readers must expect exceptions. Parameter indexes count from 1 and result columns from 0.
 */
#include "VlAgentCommon/DBAdapter/Values.h"

#include <cwctype>
#include <limits>

#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::DBAdapter::DBAdapterImpl::Values {

int bindText(sqlite3_stmt* stmt, int index, const std::wstring& text)
{
    const std::u16string units = toUtf16(text);
    // The length is in bytes, so two UTF-16 units give 4. SQLITE_TRANSIENT makes SQLite copy the
    // text, which is needed because `units` dies on return.
    return sqlite3_bind_text16(stmt, index, units.data(),
                               static_cast<int>(units.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
}

int bindMarkerText(sqlite3_stmt* stmt, int index, const std::wstring& text)
{
    if (text == kNullMarker) {
        return bindNull(stmt, index);
    }
    return bindText(stmt, index, text);
}

int bindInt64(sqlite3_stmt* stmt, int index, std::int64_t value)
{
    return sqlite3_bind_int64(stmt, index, value);
}

int bindNullableInt64(sqlite3_stmt* stmt, int index, std::int64_t value)
{
    if (value == -1) {
        return bindNull(stmt, index);
    }
    return bindInt64(stmt, index, value);
}

int bindBool(sqlite3_stmt* stmt, int index, bool value)
{
    return sqlite3_bind_int64(stmt, index, value ? 1 : 0);
}

int bindNull(sqlite3_stmt* stmt, int index)
{
    return sqlite3_bind_null(stmt, index);
}

bool isNull(sqlite3_stmt* stmt, int column)
{
    return sqlite3_column_type(stmt, column) == SQLITE_NULL;
}

std::wstring readText(sqlite3_stmt* stmt, int column)
{
    const void* units = sqlite3_column_text16(stmt, column);
    if (units == nullptr) {
        return std::wstring();
    }
    // Asked for after the text16 call, which has converted the value, so the count belongs to the
    // UTF-16 form. The pointer lasts only until the next conversion or step, hence the immediate
    // copy.
    const int bytes = sqlite3_column_bytes16(stmt, column);
    return fromUtf16(static_cast<const char16_t*>(units), static_cast<std::size_t>(bytes) / sizeof(char16_t));
}

std::wstring readMarkerText(sqlite3_stmt* stmt, int column)
{
    // Tested first because readText turns NULL into the empty text and the difference would be
    // lost.
    if (isNull(stmt, column)) {
        return kNullMarker;
    }
    return readText(stmt, column);
}

std::int64_t readInt64(sqlite3_stmt* stmt, int column)
{
    return sqlite3_column_int64(stmt, column);
}

std::int64_t readNullableInt64(sqlite3_stmt* stmt, int column)
{
    // The type check comes before the read because SQLite would convert other types: the text
    // 'abc' would come out as 0, a plausible value.
    if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER) {
        return -1;
    }
    return sqlite3_column_int64(stmt, column);
}

bool readBool(sqlite3_stmt* stmt, int column)
{
    return sqlite3_column_int64(stmt, column) != 0;
}

// Nothing is escaped, so elements must not contain ";": the single element "a;b" reads back as
// two.
std::wstring joinList(const std::vector<std::wstring>& list)
{
    std::wstring out;
    join(list, L";", out);
    return out;
}

std::wstring joinIntList(const std::vector<std::int32_t>& list)
{
    std::wstring out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) {
            out += L';';
        }
        out += std::to_wstring(list[i]);
    }
    return out;
}

std::vector<std::wstring> splitList(const std::wstring& text)
{
    std::vector<std::wstring> out;
    // Without this the loop would return one empty piece. Other texts keep their empty pieces:
    // "a;;b;" gives "a", "", "b", "".
    if (text.empty()) {
        return out;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t sep = text.find(L';', start);
        if (sep == std::wstring::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, sep - start));
        start = sep + 1;
    }
}

std::int32_t parseInt32(const std::wstring& piece)
{
    std::size_t i = 0;
    while (i < piece.size() && std::iswspace(static_cast<wint_t>(piece[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < piece.size() && (piece[i] == L'+' || piece[i] == L'-')) {
        negative = piece[i] == L'-';
        ++i;
    }
    // A sign alone, an empty piece or a leading letter ends here, while "12abc" passes and yields
    // 12.
    if (i >= piece.size() || piece[i] < L'0' || piece[i] > L'9') {
        throw std::invalid_argument("invalid stoi argument");
    }
    // Accumulate with headroom, so any run of digits is detected as out of range.
    std::int64_t value = 0;
    bool overflow = false;
    for (; i < piece.size() && piece[i] >= L'0' && piece[i] <= L'9'; ++i) {
        if (!overflow) {
            value = value * 10 + (piece[i] - L'0');
            // The bound is one above the 32-bit maximum because 2147483648 is valid with a minus
            // sign; without one the final check rejects it. Once over, digits are skipped, so
            // `value` cannot overflow 64 bits.
            if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) {
                overflow = true;
            }
        }
    }
    if (negative) {
        value = -value;
    }
    if (overflow || value > std::numeric_limits<std::int32_t>::max() ||
        value < std::numeric_limits<std::int32_t>::min()) {
        throw std::out_of_range("stoi argument out of range");
    }
    return static_cast<std::int32_t>(value);
}

std::vector<std::int32_t> splitIntList(const std::wstring& text)
{
    std::vector<std::int32_t> out;
    for (const std::wstring& piece : splitList(text)) {
        // One bad piece fails the whole list: "1;;2" throws at its empty middle piece.
        out.push_back(parseInt32(piece));
    }
    return out;
}

std::vector<std::wstring> readTextList(sqlite3_stmt* stmt, int column, NullList onNull)
{
    if (isNull(stmt, column)) {
        // A list of just the marker joins back to the marker, so bindTextList stores NULL again
        // and the round trip holds.
        if (onNull == NullList::Marker) {
            return {kNullMarker};
        }
        return {};
    }
    return splitList(readText(stmt, column));
}

std::vector<std::int32_t> readIntList(sqlite3_stmt* stmt, int column)
{
    if (isNull(stmt, column)) {
        return {};
    }
    return splitIntList(readText(stmt, column));
}

int bindTextList(sqlite3_stmt* stmt, int index, const std::vector<std::wstring>& list)
{
    return bindMarkerText(stmt, index, joinList(list));
}

int bindIntList(sqlite3_stmt* stmt, int index, const std::vector<std::int32_t>& list)
{
    // An empty list is stored as '', not NULL; readIntList returns the empty list for both.
    return bindText(stmt, index, joinIntList(list));
}

}  // namespace VL::DBAdapter::DBAdapterImpl::Values
