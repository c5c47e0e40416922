#include "Keelhold/MIME/CFieldCodeBase.h"

#include "Keelhold/MIME/CMimeEncodedWord.h"
#include "Keelhold/MIME/CMimeEnvironment.h"
#include "Keelhold/MIME/MimeChars.h"

#include <vector>

namespace {

// One word of a value and the byte that ended it (-1 at the end of the value).
struct Word {
    std::size_t start;
    std::size_t length;
    int end;
    bool high;
};

unsigned char closerOf(unsigned char opener)
{
    switch (opener) {
    case '"': return '"';
    case '(': return ')';
    case '<': return '>';
    default: return 0;
    }
}

bool endsWithWhite(const Word& word)
{
    return word.end >= 0 && isAsciiBlank(static_cast<unsigned char>(word.end));
}

} // namespace

bool CFieldCodeBase::isDelimiter(unsigned char) const
{
    return false;
}

unsigned char CFieldCodeBase::getEnclosingChar() const
{
    return 0;
}

std::size_t CFieldCodeBase::getEncodeLength() const
{
    // Field values are short; measuring the real output is the tightest bound there is.
    std::string out;
    encodeValue(out);
    return out.size();
}

std::size_t CFieldCodeBase::getDecodeLength() const
{
    return _input.size();
}

void CFieldCodeBase::encode(std::string& out)
{
    encodeValue(out);
}

void CFieldCodeBase::encodeValue(std::string& out) const
{
    const std::string& charset = _charset.empty() ? CMimeEnvironment::getDefaultCharset() : _charset;
    if (charset.empty() && !CMimeEnvironment::isAutoFolding()) {
        out.append(_input);
        return;
    }

    const std::string_view in = _input;
    const std::size_t n = in.size();
    // Without a byte to encode and a delimiter to break the line after, every word goes out
    // as it came with the byte that ended it: the value itself (most values of a report).
    bool plain = true;
    for (std::size_t i = 0; i < n && plain; ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        plain = c < 0x80 && !isDelimiter(c);
    }
    if (plain) {
        out.append(in);
        return;
    }
    std::vector<Word> words;
    unsigned char closer = getEnclosingChar();
    std::size_t pos = 0;
    while (pos < n) {
        Word word{pos, 0, -1, false};
        while (pos < n) {
            const unsigned char c = static_cast<unsigned char>(in[pos]);
            if (c >= 0x80) {
                word.high = true;
            } else if (closer != 0) {
                if (c == closer)
                    break;
            } else if (isAsciiBlank(c) || mimeIsSpecial(c)) {
                break;
            }
            ++pos;
        }
        word.length = pos - word.start;
        if (pos < n) {
            const unsigned char c = static_cast<unsigned char>(in[pos]);
            word.end = c;
            ++pos;
            if (closer != 0)
                closer = 0; // the section's closing byte
            else
                closer = closerOf(c);
            if (isDelimiter(c)) {
                while (pos < n && isAsciiBlank(static_cast<unsigned char>(in[pos])))
                    ++pos;
            }
        }
        words.push_back(word);
    }

    for (std::size_t i = 0; i < words.size(); ++i) {
        const Word& first = words[i];
        if (first.high && !charset.empty()) {
            // Two encoded words with only white space between them would lose that white space
            // in every decoder, so such a run is encoded as one text, blanks included.
            std::size_t last = i;
            for (;;) {
                if (!endsWithWhite(words[last]) || isDelimiter(static_cast<unsigned char>(words[last].end)))
                    break;
                std::size_t m = last + 1;
                while (m < words.size() && words[m].length == 0 && endsWithWhite(words[m]))
                    ++m;
                if (m >= words.size() || !words[m].high)
                    break;
                last = m;
            }
            const std::size_t runEnd = words[last].start + words[last].length;
            const std::string_view run = in.substr(first.start, runEnd - first.start);
            std::size_t high = 0;
            for (const char ch : run)
                high += static_cast<unsigned char>(ch) >= 0x80 ? 1 : 0;
            const std::size_t len = run.size();
            const bool useB = 4 * ((len + 2) / 3) < len + 2 * high && len < 5 * high;
            CMimeEncodedWord encoder(useB ? 'B' : 'Q', charset);
            encoder.setInput(run, true);
            encoder.encode(out);
            i = last;
        } else {
            out.append(in.substr(first.start, first.length));
        }
        const Word& ended = words[i];
        if (ended.end >= 0) {
            out.push_back(static_cast<char>(ended.end));
            if (isDelimiter(static_cast<unsigned char>(ended.end)))
                out.append("\r\n\t");
        }
    }
}

void CFieldCodeBase::decode(std::string& out)
{
    std::string unfolded;
    std::string_view value = _input;
    if (CMimeEnvironment::isAutoFolding()) {
        // Folding on: continuation lines are joined (the CR LF before a blank is removed).
        unfolded.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\r' && i + 2 < value.size() && value[i + 1] == '\n' &&
                (value[i + 2] == ' ' || value[i + 2] == '\t')) {
                ++i;
                continue;
            }
            unfolded.push_back(value[i]);
        }
        value = unfolded;
    }
    CMimeEncodedWord decoder;
    decoder.setInput(value, false);
    decoder.decode(out);
    _charset = decoder.getCharset();
}

std::unique_ptr<CFieldCodeBase> CFieldCodeBase::create()
{
    return std::make_unique<CFieldCodeBase>();
}
