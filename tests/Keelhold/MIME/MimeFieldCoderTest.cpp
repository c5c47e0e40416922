/*
 * Checks how header field values are turned into encoded words and back. The field name passed to
 * createFieldCoder decides how a value is split and folded, while the charset and the share of
 * high bytes decide what each encoded word looks like. encodeField and decodeField run one coder
 * each, and many tests chain them to show that a value survives the round trip. The default
 * charset is state shared through CMimeEnvironment, which one test changes.
 */
#include "Keelhold/MIME/CFieldCodeBase.h"
#include "Keelhold/MIME/CMimeEncodedWord.h"
#include "MimeTestSetup.h"

#include <string>
#include <vector>

namespace {

class MimeFieldCoder : public MimeServiceEnvironment {
protected:
    // An empty charset falls back on the environment's default, which the expected texts show to
    // be UTF-8. A named charset only labels the bytes and does not convert them: "\xE9" sent as
    // ISO-8859-1 comes out as "=E9". Each call also checks that getEncodeLength is an upper bound.
    static std::string encodeField(const std::string& fieldName, const std::string& value,
                                   const std::string& charset = {})
    {
        std::unique_ptr<CFieldCodeBase> coder = CMimeEnvironment::createFieldCoder(fieldName);
        coder->setCharset(charset);
        coder->setInput(value, true);
        std::string out;
        coder->encode(out);
        EXPECT_LE(out.size(), coder->getEncodeLength());
        return out;
    }

    // The charset reported is that of the first encoded word, spelled as on the wire, and stays
    // empty when none was decoded. Callers that don't need it leave the pointer null.
    static std::string decodeField(const std::string& wire, std::string* charset = nullptr)
    {
        std::unique_ptr<CFieldCodeBase> coder = CMimeEnvironment::createFieldCoder("X-Any");
        coder->setInput(wire, false);
        std::string out;
        coder->decode(out);
        if (charset != nullptr)
            *charset = coder->getCharset();
        return out;
    }
};

const std::string kEuro = "\xE2\x82\xAC";   // three high bytes
const std::string kOUml = "\xC3\xB6";       // two high bytes
const std::string kEAcute = "\xC3\xA9";

} // namespace

TEST_F(MimeFieldCoder, ChoosesBOrQByLengthAndShareOfHighBytes)
{
    struct Case {
        std::string word;
        std::string wire;
    };
    // B needs both conditions, a base64 text shorter than n+2k and 5k greater than n. The third
    // row passes with 20 < 23 and 20 > 15; the second fails because 5k is 15, equal to n.
    const Case cases[] = {
        // n=12, k=3: base64 (16) beats n+2k (18) and more than one byte in five is high.
        {kEuro + "abcdefghi", "=?UTF-8?B?4oKsYWJjZGVmZ2hp?="},
        // n=15, k=3: base64 is still shorter, but only one byte in five is high.
        {kEuro + "abcdefghijkl", "=?UTF-8?Q?=E2=82=ACabcdefghijkl?="},
        // n=15, k=4 is B; n=16, k=4 ties base64 (24) with n+2k (24), so Q.
        {kOUml + kOUml + "abcdefghijk", "=?UTF-8?B?w7bDtmFiY2RlZmdoaWpr?="},
        {kOUml + kOUml + "abcdefghijkl", "=?UTF-8?Q?=C3=B6=C3=B6abcdefghijkl?="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encodeField("X-Any", c.word), c.wire);
        EXPECT_EQ(decodeField(c.wire), c.word);
    }
}

// A whole encoded word may have 75 characters. Its fixed marks take 7, so a five-character charset
// leaves 63 for text. An e acute needs six of them as "=C3=A9", and 59 + 6 is 65.
TEST_F(MimeFieldCoder, QWordsSplitAtTheBudgetLessTheCharsetWithoutBreakingCharacters)
{
    // UTF-8: 63 characters of encoded text per word.
    EXPECT_EQ(encodeField("X-Any", std::string(100, 'a') + kEAcute),
              "=?UTF-8?Q?" + std::string(63, 'a') + "?= =?UTF-8?Q?" + std::string(37, 'a') + "=C3=A9?=");
    // 59 letters and "=C3" would fit 63, but the character goes whole into the next word.
    EXPECT_EQ(encodeField("X-Any", std::string(59, 'a') + kEAcute),
              "=?UTF-8?Q?" + std::string(59, 'a') + "?= =?UTF-8?Q?=C3=A9?=");
    // A ten-character charset leaves 58.
    EXPECT_EQ(encodeField("X-Any", std::string(57, 'a') + "\xE9", "ISO-8859-1"),
              "=?ISO-8859-1?Q?" + std::string(57, 'a') + "?= =?ISO-8859-1?Q?=E9?=");
    // 55 letters and the three characters of "=E9" fill the 58 exactly, so no second word is
    // started.
    EXPECT_EQ(encodeField("X-Any", std::string(55, 'a') + "\xE9", "ISO-8859-1"),
              "=?ISO-8859-1?Q?" + std::string(55, 'a') + "=E9?=");
}

TEST_F(MimeFieldCoder, BWordsCarryWholeCharacters)
{
    // Thirty characters of two bytes are 60 bytes. The first word takes 22 of them, 44 bytes, and
    // the remaining eight go into the second.
    std::string word;
    for (int i = 0; i < 30; ++i)
        word += kEAcute;
    const std::string wire = encodeField("X-Any", word);
    // 45 bytes fit a word; the character that would straddle them starts the second word.
    const std::string firstWord = wire.substr(0, wire.find(' '));
    // The first word is decoded on its own because decodeField would join both words and hide
    // where the split fell.
    CMimeEncodedWord first;
    first.setInput(firstWord, false);
    EXPECT_EQ(first.getOutput().size(), 44u);
    EXPECT_EQ(decodeField(wire), word);
}

TEST_F(MimeFieldCoder, EncodesOnlyTheWordsThatNeedIt)
{
    struct Case {
        const char* field;
        std::string value;
        std::string wire;
    };
    // The same kind of text is treated differently by field: File-Location encodes only the path
    // segment that needs it, User-Name only the word, Subject the whole value. Content-Type folds
    // after each ";" and To after each ",", and the fold replaces the blanks that followed.
    const Case cases[] = {
        {"File-Location", "C:\\Users\\B" + std::string("\xC3\xBC") + "cher\\file.txt",
         "C:\\Users\\=?UTF-8?Q?B=C3=BCcher?=\\file.txt"},
        {"User-Name", "J" + kOUml + "rg Smith", "=?UTF-8?B?SsO2cmc=?= Smith"},
        {"Machine-Name", "plain ascii value", "plain ascii value"},
        {"Content-Type", "multipart/mixed; boundary=\"abc\"", "multipart/mixed;\r\n\tboundary=\"abc\""},
        {"Content-Type", "a;b;  c", "a;\r\n\tb;\r\n\tc"},
        {"To", "a@x.de, b@y.de", "a@x.de,\r\n\tb@y.de"},
        {"Subject", "Gr" + kOUml + "sse aus K" + kOUml + "ln am Rhein",
         "=?UTF-8?Q?Gr=C3=B6sse=20aus=20K=C3=B6ln=20am=20Rhein?="},
        // Inside a Q word "=", "?" and "_" are escaped like the blank.
        {"Subject", "Gr" + kOUml + "sse? a_b=c", "=?UTF-8?Q?Gr=C3=B6sse=3F=20a=5Fb=3Dc?="},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encodeField(c.field, c.value), c.wire) << c.value;
}

TEST_F(MimeFieldCoder, BlanksBetweenEncodedWordsSurviveTheRoundTrip)
{
    // A decoder drops white space between two adjacent encoded words, so blanks there must travel
    // inside the encoded text. The rows cover single and double blanks, a tab, and runs broken by
    // plain words, quotes and commas.
    const std::string values[] = {
        "J" + kOUml + "rg M" + "\xC3\xBC" + "ller",
        "C:\\Users\\J" + kOUml + "rg  M" + "\xC3\xBC" + "ller\\x",
        kEuro + " " + kEuro + "\t" + kEuro + " plain " + kEuro,
        "\"J" + kOUml + "rg M" + "\xC3\xBC" + "ller\" <j@x.de>, " + kEAcute + " " + kEAcute,
    };
    for (const std::string& value : values) {
        const std::string wire = encodeField("File-Location", value);
        // 0xC3 is the lead byte of the umlauts and the e acute used here, so finding it on the
        // wire would mean one passed through unencoded.
        EXPECT_EQ(wire.find('\xC3'), std::string::npos) << wire;
        EXPECT_EQ(decodeField(wire), value) << wire;
    }
    // One run, one encoded word: the blank is inside its text.
    EXPECT_EQ(encodeField("X-Any", "J" + kOUml + "rg M" + "\xC3\xBC" + "ller"), "=?UTF-8?B?SsO2cmcgTcO8bGxlcg==?=");
}

TEST_F(MimeFieldCoder, WithoutACharsetValuesPassUnchanged)
{
    // With no default charset the value is neither encoded nor folded, as the missing line break
    // after ";" shows. A charset set on the coder itself still applies.
    CMimeEnvironment::setDefaultCharset("");
    EXPECT_EQ(encodeField("Content-Type", "a; b=" + kOUml), "a; b=" + kOUml);
    EXPECT_EQ(encodeField("X-Any", kOUml, "UTF-8"), "=?UTF-8?B?w7Y=?=");
}

TEST_F(MimeFieldCoder, DecodesEncodedWordsAndCopiesEverythingElse)
{
    struct Case {
        std::string wire;
        std::string value;
        std::string charset;
    };
    // White space vanishes only between two encoded words, folded or not; next to plain text it
    // stays. A word without its closing "?=" is decoded up to the end of input, but one with an
    // unknown encoding letter, an empty charset or a blank in the charset is copied as it stands.
    // "_" is not turned into a blank.
    const Case cases[] = {
        {"=?UTF-8?Q?a_b?=", "a_b", "UTF-8"},
        {"=?UTF-8?Q?a?= =?UTF-8?Q?b?=", "ab", "UTF-8"},
        {"=?UTF-8?Q?a?=\r\n\t=?UTF-8?Q?b?=", "ab", "UTF-8"},
        {"=?UTF-8?Q?a?= x =?UTF-8?Q?b?=", "a x b", "UTF-8"},
        {"=?utf-8?b?w7Y=?=", kOUml, "utf-8"},
        {"=?ISO-8859-1?q?=E9?= =?UTF-8?B?w7Y=?=", "\xE9" + kOUml, "ISO-8859-1"},
        {"pre =?UTF-8?Q?abc", "pre abc", "UTF-8"},
        {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?=", ""},
        {"=??Q?abc?=", "=??Q?abc?=", ""},
        {"=?UTF-8?Q", "=?UTF-8?Q", ""},
        {"=?UTF 8?Q?a?=", "=?UTF 8?Q?a?=", ""},
        {"a =? b", "a =? b", ""},
        {"x=?UTF-8?Q?=C3=A9?=y", "x" + kEAcute + "y", "UTF-8"},
    };
    for (const Case& c : cases) {
        std::string charset;
        EXPECT_EQ(decodeField(c.wire, &charset), c.value) << c.wire;
        EXPECT_EQ(charset, c.charset) << c.wire;
    }
}

TEST_F(MimeFieldCoder, LongCharsetsStillMakeProgress)
{
    // By the sum that leaves 63 for UTF-8, an 80-character name leaves less than nothing (75 - 7 -
    // 80 = -12). Each word must still carry at least one character or encoding would never end.
    // The first value takes the B path and the second the Q path.
    const std::string charset(80, 'c');
    for (const std::string& value : {kEAcute + kEAcute + kEAcute, std::string(30, 'a') + kEAcute}) {
        const std::string wire = encodeField("X-Any", value, charset);
        EXPECT_EQ(decodeField(wire), value);
    }
}
