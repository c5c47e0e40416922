/*
 * Checks the base64 and quoted-printable codecs against tables of exact bytes. Four helpers wrap a
 * fresh codec per call, and the second argument of setInput picks the direction: true encodes,
 * false decodes. The encoding helpers also hold each output against getEncodeLength, so every
 * encoding row tests that the announced length is an upper bound.
 */
#include "Keelhold/MIME/CMimeCodeBase64.h"
#include "Keelhold/MIME/CMimeCodeQP.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The sentence with its trailing blank is 45 bytes, so four copies give 180, enough for the
// longest prefix of 114 that the base64 table cuts from it.
const std::string kFox = [] {
    std::string text;
    for (int i = 0; i < 4; ++i)
        text += "The quick brown fox jumps over the lazy dog. ";
    return text;
}();

std::string base64Encode(const std::string& in, bool lineBreaks)
{
    CMimeCodeBase64 codec(lineBreaks);
    codec.setInput(in, true);
    std::string out = codec.getOutput();
    EXPECT_LE(out.size(), codec.getEncodeLength());
    return out;
}

std::string base64Decode(const std::string& in)
{
    CMimeCodeBase64 codec;
    codec.setInput(in, false);
    return codec.getOutput();
}

std::string qpEncode(const std::string& in)
{
    CMimeCodeQP codec;
    codec.setInput(in, true);
    std::string out = codec.getOutput();
    EXPECT_LE(out.size(), codec.getEncodeLength());
    return out;
}

std::string qpDecode(const std::string& in)
{
    CMimeCodeQP codec;
    codec.setInput(in, false);
    return codec.getOutput();
}

} // namespace

TEST(MimeBase64, EncodesWithAndWithoutLineBreaks)
{
    struct Case {
        std::size_t length;
        const char* broken;
    };
    // 57 bytes make exactly one full line of 76 characters, so 58 spills a single byte into a
    // second line, "bw==". The last line gets its CR LF too, while empty input gives no line at
    // all.
    const Case cases[] = {
        {0, ""},
        {1, "VA==\r\n"},
        {2, "VGg=\r\n"},
        {3, "VGhl\r\n"},
        {57, "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZy4gVGhlIHF1aWNrIGJy\r\n"},
        {58, "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZy4gVGhlIHF1aWNrIGJy\r\nbw==\r\n"},
        {114, "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZy4gVGhlIHF1aWNrIGJy\r\n"
              "b3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZy4gVGhlIHF1aWNrIGJyb3duIGZveCBqdW1w\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string input = kFox.substr(0, c.length);
        std::string flat = c.broken;
        // Removing the line ends from the broken form yields the flat expectation, so the table
        // needs only one text per length.
        for (std::size_t at = flat.find("\r\n"); at != std::string::npos; at = flat.find("\r\n"))
            flat.erase(at, 2);
        EXPECT_EQ(base64Encode(input, true), c.broken);
        EXPECT_EQ(base64Encode(input, false), flat);
        EXPECT_EQ(base64Decode(c.broken), input);
    }
}

TEST(MimeBase64, DecodingSkipsLineEndsAndStopsAtTheFirstForeignByte)
{
    // A blank counts as foreign: "QU JD" stops after two characters, whose 12 bits hold one whole
    // byte, "A". The single "Q" has only 6 bits and gives nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"QUJD\r\nREVG", "ABCDEF"},
        {"QU\nJD\rREVG", "ABCDEF"},
        {"QUI=QUI=", "AB"},
        {"QUJD*REVG", "ABC"},
        {"QU JD", "A"},
        {"Q", ""},
    };
    for (const auto& [in, expected] : cases)
        EXPECT_EQ(base64Decode(in), expected) << in;
    // The explicit length is needed because the data starts with a zero byte. The CR LF at its end
    // is content and must survive, unlike line ends in the encoded text.
    const std::string binary("\x00\xff\x80\x7f\r\n", 6);
    EXPECT_EQ(base64Decode(base64Encode(binary, true)), binary);
}

TEST(MimeQuotedPrintable, EncodesAsTheLinesRequire)
{
    const std::string hundred(100, 'a');
    const std::string seventy(70, 'a');
    // A blank is escaped only before a line end or at the end of input. A dot is escaped when it
    // stands alone on a line after a CR LF, so neither ".y" nor a dot on the first line changes.
    // In the last row 74 letters plus "=3D" would be 77 characters, so the escape moves whole to
    // the next line.
    const std::pair<std::string, std::string> cases[] = {
        {"a \r\nb", "a=20\r\nb"},
        {"a\t\r\nb", "a=09\r\nb"},
        {"a b", "a b"},
        {"end ", "end=20"},
        {"end\t", "end=09"},
        {"a=b", "a=3Db"},
        {"caf\xC3\xA9", "caf=C3=A9"},
        {"x\r\n.\r\ny", "x\r\n=2E\r\ny"},
        {".\r\nx", ".\r\nx"},
        {"x\r\n.y\r\n", "x\r\n.y\r\n"},
        {"a\nb\rc", "a\nb\rc"},
        {hundred, std::string(75, 'a') + "=\r\n" + std::string(25, 'a')},
        // The text after the line's last blank moves to the new line.
        {seventy + " bcdefgh", seventy + " =\r\nbcdefgh"},
        {std::string(74, 'a') + "=", std::string(74, 'a') + "=\r\n=3D"},
    };
    for (const auto& [in, expected] : cases) {
        EXPECT_EQ(qpEncode(in), expected) << in;
        EXPECT_EQ(qpDecode(expected), in) << in;
    }
}

TEST(MimeQuotedPrintable, LinesNeverExceedSeventySixCharacters)
{
    std::string text;
    // The changing number of x's shifts where each line fills up, so breaks fall near blanks, tabs
    // and the two escapes of the umlaut in turn.
    for (int i = 0; i < 40; ++i)
        text += "w\xC3\xBCrd" + std::string(static_cast<std::size_t>(i % 7), 'x') + (i % 3 ? " " : "\t");
    const std::string encoded = qpEncode(text);
    std::size_t start = 0;
    while (start < encoded.size()) {
        std::size_t end = encoded.find("\r\n", start);
        if (end == std::string::npos)
            end = encoded.size();
        EXPECT_LE(end - start, 76u);
        start = end + 2;
    }
    EXPECT_EQ(qpDecode(encoded), text);
}

TEST(MimeQuotedPrintable, DecodesEscapesAndCopiesMalformedOnes)
{
    // Hex digits may be lower case. A bad second digit leaves the escape as it stands, a bad first
    // digit loses only the "=", and an escape cut off by the end of input is dropped.
    const std::pair<const char*, const char*> cases[] = {
        {"a=3Db", "a=b"},
        {"soft=\r\nbreak", "softbreak"},
        {"=4a", "J"},
        {"=4z", "=4z"},
        {"=zz", "zz"},
        {"abc=4", "abc"},
        {"abc=", "abc"},
        {"a_b", "a_b"},
        {"=C3=A9", "\xC3\xA9"},
    };
    for (const auto& [in, expected] : cases)
        EXPECT_EQ(qpDecode(in), expected) << in;
}
