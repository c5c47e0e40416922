/*
 * Converts between bytes and base64 text, using one alphabet for both directions: encode indexes
 * it, and decode uses a table derived from it at compile time. Encoding takes three bytes at a
 * time and pads the remainder; decoding shifts six bits per character into an accumulator and
 * emits a byte whenever eight are pending. Both append to the caller's string after reserving the
 * bound from the matching length method.
 */
#include "Keelhold/MIME/CMimeCodeBase64.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kLineLength = 76;

// 0..63 for alphabet bytes, 0xFE for CR and LF (skipped), 0xFF for every other byte (stop).
constexpr std::array<std::uint8_t, 256> makeDecodeTable()
{
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table)
        entry = 0xFF;
    for (std::uint8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    table['\r'] = 0xFE;
    table['\n'] = 0xFE;
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecodeTable = makeDecodeTable();

} // namespace

std::size_t CMimeCodeBase64::getEncodeLength() const
{
    // Rounds up to whole groups of three: 4 bytes make 2 groups, so 8 characters.
    const std::size_t chars = 4 * ((_input.size() + 2) / 3);
    return _lineBreaks ? chars + 2 * (chars / kLineLength + 1) : chars;
}

std::size_t CMimeCodeBase64::getDecodeLength() const
{
    return _input.size() * 3 / 4 + 2;
}

void CMimeCodeBase64::encode(std::string& out)
{
    out.reserve(out.size() + getEncodeLength());
    const auto* in = reinterpret_cast<const unsigned char*>(_input.data());
    const std::size_t n = _input.size();
    std::size_t lineUsed = 0;
    auto put = [&](char c) {
        out.push_back(c);
        if (_lineBreaks && ++lineUsed == kLineLength) {
            out.append("\r\n");
            lineUsed = 0;
        }
    };
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        put(kAlphabet[(v >> 18) & 63]);
        put(kAlphabet[(v >> 12) & 63]);
        put(kAlphabet[(v >> 6) & 63]);
        put(kAlphabet[v & 63]);
    }
    // One or two bytes remain, and the missing ones count as zero bits: the single byte 0x41
    // becomes "QQ==".
    if (i < n) {
        const bool two = (n - i) == 2;
        const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (two ? std::uint32_t(in[i + 1]) << 8 : 0);
        put(kAlphabet[(v >> 18) & 63]);
        put(kAlphabet[(v >> 12) & 63]);
        put(two ? kAlphabet[(v >> 6) & 63] : '=');
        put('=');
    }
    // A last line of exactly 76 characters was already closed by put, and empty input gets no line
    // end.
    if (_lineBreaks && lineUsed > 0)
        out.append("\r\n");
}

void CMimeCodeBase64::decode(std::string& out)
{
    out.reserve(out.size() + getDecodeLength());
    std::uint32_t bits = 0;
    int count = 0;
    for (const char ch : _input) {
        const std::uint8_t v = kDecodeTable[static_cast<unsigned char>(ch)];
        if (v == 0xFE)
            continue;
        if (v == 0xFF)
            break;
        // Old bits are not cleared; they drop off the top, and only the low `count` bits are
        // pending. Four characters take count through 6, 4, 2 and 0, giving three bytes.
        bits = (bits << 6) | v;
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
}

std::unique_ptr<CMimeCodeBase> CMimeCodeBase64::create()
{
    return std::make_unique<CMimeCodeBase64>(true);
}
