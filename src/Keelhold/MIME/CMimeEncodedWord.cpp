/*
 * Writes text as encoded words and reads such words back out of mixed text. Encoding cuts the
 * input into words that each fit a budget, measured in whole characters when the charset is UTF-8,
 * and delegates base64 to CMimeCodeBase64. Decoding scans for "=?", copies ordinary text, and
 * decodes words through the base64 or quoted-printable decoder. The charset member is an input to
 * encoding but is overwritten by decoding, so set it again before encoding with an object that has
 * decoded.
 */
#include "Keelhold/MIME/CMimeEncodedWord.h"

#include "Keelhold/MIME/CMimeCodeBase64.h"
#include "Keelhold/MIME/CMimeCodeQP.h"
#include "Keelhold/MIME/MimeChars.h"
#include "Platform/Text/Utf.h"

namespace {

// Encoded text per word: 68 characters less the charset name keeps a word within a line.
constexpr std::size_t kWordBudget = 68;

bool isQPlain(unsigned char c)
{
    // A raw "?" or "=" could be taken for the end of the word or the start of an escape. Blanks
    // fall outside the range, so a word never contains one.
    return c >= 0x21 && c <= 0x7E && c != '=' && c != '?' && c != '_';
}

void openWord(std::string& out, const std::string& charset, char letter)
{
    out.append("=?");
    out.append(charset);
    out.push_back('?');
    out.push_back(letter);
    out.push_back('?');
}

// Input bytes of the character at `pos`: a UTF-8 character is never split between words.
std::size_t unitLength(std::string_view in, std::size_t pos, bool utf8)
{
    // Both encoders advance by this value, so it has to be at least 1 and must not reach past the
    // end of the input.
    return utf8 ? VL::Platform::Text::utf8SequenceLength(in, pos) : 1;
}

} // namespace

std::size_t CMimeEncodedWord::getEncodeLength() const
{
    // Runs a complete encoding on a copy, so the result is exact rather than a bound, but it costs
    // as much as encode itself.
    std::string out;
    CMimeEncodedWord copy(_encoding, _charset);
    copy.setInput(_input, true);
    copy.encode(out);
    return out.size();
}

std::size_t CMimeEncodedWord::getDecodeLength() const
{
    return _input.size();
}

void CMimeEncodedWord::encode(std::string& out)
{
    // Without this return, encodeQ would write a word with no text, because it opens its first
    // word before looking at the input.
    if (_input.empty())
        return;
    if (_encoding == 'Q' || _encoding == 'q')
        encodeQ(out);
    else
        encodeB(out);
}

void CMimeEncodedWord::encodeB(std::string& out) const
{
    const std::size_t c = _charset.size();
    // Bytes per word: whole base64 quanta within the budget, at least one quantum.
    std::size_t perWord = c < kWordBudget ? (kWordBudget - c) / 4 * 3 : 0;
    // With the charset "UTF-8", 63 characters remain, which is 15 quanta or 45 bytes per word. A
    // charset name of 65 characters or more leaves no whole quantum, and the minimum applies.
    if (perWord < 3)
        perWord = 3;
    const bool utf8 = mimeIsUtf8Charset(_charset);
    std::size_t pos = 0;
    bool first = true;
    while (pos < _input.size()) {
        std::size_t end = pos;
        while (end < _input.size()) {
            const std::size_t unit = unitLength(_input, end, utf8);
            // A character wider than a whole word still goes into a word of its own.
            if (end + unit - pos > perWord && end > pos)
                break;
            end += unit;
        }
        if (!first)
            out.push_back(' ');
        first = false;
        openWord(out, _charset, 'B');
        // Line breaks stay off because a CR LF would otherwise land inside the word.
        CMimeCodeBase64 base64(false);
        base64.setInput(_input.substr(pos, end - pos), true);
        base64.encode(out);
        out.append("?=");
        pos = end;
    }
}

void CMimeEncodedWord::encodeQ(std::string& out) const
{
    const std::size_t c = _charset.size();
    const std::size_t budget = c < kWordBudget ? kWordBudget - c : 0;
    const bool utf8 = mimeIsUtf8Charset(_charset);
    openWord(out, _charset, 'Q');
    std::size_t used = 0;
    std::size_t pos = 0;
    while (pos < _input.size()) {
        const std::size_t unit = unitLength(_input, pos, utf8);
        std::size_t width = 0;
        for (std::size_t i = pos; i < pos + unit; ++i)
            width += isQPlain(static_cast<unsigned char>(_input[i])) ? 1 : 3;
        // The test on `used` lets a character wider than the budget into an empty word instead of
        // closing that word without text. With "UTF-8" the budget is 63: ten two-byte characters
        // at 6 columns each fill 60, and the eleventh starts a new word.
        if (used > 0 && used + width > budget) {
            out.append("?= ");
            openWord(out, _charset, 'Q');
            used = 0;
        }
        for (std::size_t i = pos; i < pos + unit; ++i) {
            const unsigned char b = static_cast<unsigned char>(_input[i]);
            if (isQPlain(b))
                out.push_back(static_cast<char>(b));
            else
                mimeAppendEscaped(out, b);
        }
        used += width;
        pos += unit;
    }
    out.append("?=");
}

void CMimeEncodedWord::decode(std::string& out)
{
    // Cleared so that getCharset reports on this input alone; the first word found fills it again.
    _charset.clear();
    const std::string_view in = _input;
    const std::size_t n = in.size();
    out.reserve(out.size() + n);
    // Output size right after the last encoded word, while only white space followed it.
    std::size_t afterWord = std::string::npos;
    std::size_t i = 0;
    while (i < n) {
        const std::size_t open = in.find("=?", i);
        if (open == std::string_view::npos) {
            out.append(in.substr(i));
            return;
        }
        // Any byte other than a blank between two words makes the gap real text, so it must
        // survive.
        for (std::size_t k = i; k < open; ++k) {
            if (!isAsciiBlank(static_cast<unsigned char>(in[k])))
                afterWord = std::string::npos;
        }
        // The gap is written even when it is blank, since only a following well-formed word shows
        // that it should go; the resize below then takes it back.
        out.append(in.substr(i, open - i));

        // "=?" charset "?" letter "?" text "?=": the charset is a run of printable bytes.
        std::size_t q = open + 2;
        while (q < n && in[q] != '?' && static_cast<unsigned char>(in[q]) > 0x20 &&
               static_cast<unsigned char>(in[q]) < 0x7F)
            ++q;
        const bool wellFormed = q > open + 2 && q + 2 < n && in[q] == '?' &&
                                (in[q + 1] == 'B' || in[q + 1] == 'b' || in[q + 1] == 'Q' ||
                                 in[q + 1] == 'q') &&
                                in[q + 2] == '?';
        if (!wellFormed) {
            // Only the "=" is consumed, so the search resumes at the "?" and still finds a real
            // word that begins inside the rejected one.
            out.push_back('=');
            afterWord = std::string::npos;
            i = open + 1;
            continue;
        }
        const std::size_t textStart = q + 3;
        const std::size_t close = in.find("?=", textStart);
        // A word without its closing "?=" extends to the end of the input.
        const std::size_t textEnd = close == std::string_view::npos ? n : close;
        const std::size_t next = close == std::string_view::npos ? n : close + 2;

        if (afterWord != std::string::npos)
            out.resize(afterWord); // white space alone between two encoded words
        const std::string_view text = in.substr(textStart, textEnd - textStart);
        if (in[q + 1] == 'B' || in[q + 1] == 'b') {
            CMimeCodeBase64 base64(false);
            base64.setInput(text, false);
            base64.decode(out);
        } else {
            CMimeCodeQP::decodeText(text, out);
        }
        // A well-formed word has at least one charset byte, so empty reliably means that no word
        // came before.
        if (_charset.empty())
            _charset.assign(in.substr(open + 2, q - open - 2));
        afterWord = out.size();
        i = next;
    }
}
