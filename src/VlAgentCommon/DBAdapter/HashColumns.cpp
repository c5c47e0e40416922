/*
 * Stores a 40-digit hex hash as three SQLite integers and rebuilds the text from them. On the way
 * in, bindHash checks and cuts the text through splitHash, then binds the parts; on the way out,
 * readHash joins three neighbouring columns. Both move the caller's position on by three, so
 * further columns can follow. The cut is 8, 16 and 16 digits, that is 4, 8 and 8 bytes, and both
 * directions must keep it.
 */
#include "VlAgentCommon/DBAdapter/DBEntity.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::DBAdapter::DBAdapterImpl::HashColumns {

namespace {

int hexValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Works only on digits already checked: hexValue's -1 would turn into all one bits here. "1f"
// gives 1, then 1 * 16 + 15 = 31.
std::uint64_t parseHex(const std::wstring& text, std::size_t from, std::size_t count)
{
    std::uint64_t value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        value = (value << 4) | static_cast<std::uint64_t>(hexValue(text[i]));
    }
    return value;
}

}  // namespace

bool splitHash(const std::wstring& hash, std::int64_t parts[3])
{
    if (hash.size() != 40) {
        return false;
    }
    for (wchar_t c : hash) {
        if (hexValue(c) < 0) {
            return false;
        }
    }
    parts[0] = static_cast<std::int64_t>(parseHex(hash, 0, 8));
    // Sixteen digits fill all 64 bits, so a part starting with 8 to f is stored as a negative
    // number; readHash casts it back to unsigned and gets the same bits.
    parts[1] = static_cast<std::int64_t>(parseHex(hash, 8, 16));
    parts[2] = static_cast<std::int64_t>(parseHex(hash, 24, 16));
    return true;
}

std::wstring readHash(sqlite3_stmt* stmt, int& column)
{
    const std::int64_t first = sqlite3_column_int64(stmt, column);
    const std::uint64_t second = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, column + 1));
    const std::uint64_t third = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, column + 2));
    column += 3;
    // The first part comes from 8 digits, so a value outside 32 bits cannot have been written by
    // splitHash.
    if (first < 0 || first > 0xFFFFFFFFLL) {
        throw std::runtime_error("int to hash failed");
    }
    std::wstring hash(40, L'0');
    // Writes from the last digit backwards, so small values keep their leading zeros: 31 in 8
    // digits becomes "0000001f". Digits come out in lower case even if the bound text had
    // capitals.
    auto put = [&hash](std::size_t end, std::uint64_t value, int digits) {
        static const wchar_t hex[] = L"0123456789abcdef";
        for (int i = 0; i < digits; ++i, value >>= 4) {
            hash[end - 1 - static_cast<std::size_t>(i)] = hex[value & 15];
        }
    };
    put(8, static_cast<std::uint64_t>(first), 8);
    put(24, second, 16);
    put(40, third, 16);
    return hash;
}

int bindHash(sqlite3_stmt* stmt, const std::wstring& hash, int& index)
{
    std::int64_t parts[3];
    if (!splitHash(hash, parts)) {
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::GENERAL,
               L"Exception on converting the hash '%s' into integers: %S.", hash, "invalid stoull argument");
        return SQLITE_MISUSE;
    }
    for (int i = 0; i < 3; ++i) {
        const int rc = sqlite3_bind_int64(stmt, index + i, parts[i]);
        if (rc != SQLITE_OK) {
            return rc;
        }
    }
    // Moves on only after all three binds succeeded; on an error the caller's index is unchanged.
    index += 3;
    return SQLITE_OK;
}

}  // namespace VL::DBAdapter::DBAdapterImpl::HashColumns
