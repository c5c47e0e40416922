/*
 * Checks header fields on their own, without bodies: reading and setting parameters, replacing
 * fields, generating a boundary, and parsing and writing field lines. CMimeHeaderField is tested
 * directly for parameters, and the other tests go through CMimeHeader, which keeps its fields in
 * order. load reports how many bytes it used, and store should give the same bytes back. Folding
 * is a setting shared through CMimeEnvironment, so the test that changes it also puts it back.
 */
#include "Keelhold/MIME/CMimeBoundary.h"
#include "Keelhold/MIME/CMimeHeader.h"
#include "MimeTestSetup.h"

#include <cstring>
#include <regex>
#include <string>

namespace {

class MimeHeaderTest : public MimeServiceEnvironment {};

// The leading zero in both six-digit groups holds because the random numbers stay below 32768. The
// counter is limited to 001 to 009.
const std::regex kBoundaryForm(R"(__=_Part_Boundary_00[1-9]_0[0-9]{5}\.0[0-9]{5})");

} // namespace

TEST_F(MimeHeaderTest, FindsParameters)
{
    struct Case {
        const char* value;
        const char* name;
        const char* expected;
    };
    // A name must match as a whole but in any case, so neither "bound" nor "boundaryx" is found. A
    // ";" inside quotes does not separate parameters, an unquoted value ends at "(", and an open
    // quote runs to the end. A parameter without "=" ends the search, and a missing parameter
    // reads as an empty string.
    const Case cases[] = {
        {"multipart/mixed; boundary=\"abc\"", "boundary", "abc"},
        {"multipart/mixed; BOUNDARY=abc", "boundary", "abc"},
        {"multipart/mixed; boundary=abc", "Boundary", "abc"},
        {"multipart/mixed;\r\n\tboundary=\"__=_Part_Boundary_001_000001.000002\"", "boundary",
         "__=_Part_Boundary_001_000001.000002"},
        {"multipart/mixed; boundary=abc", "bound", ""},
        {"multipart/mixed; boundaryx=abc", "boundary", ""},
        {"multipart/mixed; boundary =abc", "boundary", "abc"},
        {"text/plain", "boundary", ""},
        {"a; charset=utf-8; boundary=xyz", "boundary", "xyz"},
        {"a;; ;boundary=xyz", "boundary", "xyz"},
        {"a; name=\"x;boundary=no\"; boundary=z", "boundary", "z"},
        {"a; boundary=tok(en)", "boundary", "tok"},
        {"a; charset; boundary=z", "boundary", ""},
        {"a; boundary=\"open", "boundary", "open"},
    };
    for (const Case& c : cases) {
        CMimeHeaderField field("Content-Type", c.value);
        EXPECT_EQ(field.getParameter(c.name), c.expected) << c.value;
    }
}

TEST_F(MimeHeaderTest, SetsParameters)
{
    struct Case {
        const char* before;
        const char* value;
        const char* after;
    };
    // The value is written in quotes whether or not the caller supplied them, never doubled. An
    // existing parameter is replaced where it stands, leaving the fold before it and the
    // parameters after it alone; a missing one is appended after "; ".
    const Case cases[] = {
        {"multipart/mixed", "b1", "multipart/mixed; boundary=\"b1\""},
        {"multipart/mixed; boundary=\"old\"", "new", "multipart/mixed; boundary=\"new\""},
        {"multipart/mixed; boundary=old; x=y", "\"new\"", "multipart/mixed; boundary=\"new\"; x=y"},
        {"multipart/mixed;\r\n\tboundary=\"old\"", "new", "multipart/mixed;\r\n\tboundary=\"new\""},
    };
    for (const Case& c : cases) {
        CMimeHeaderField field("Content-Type", c.before);
        field.setParameter("boundary", c.value);
        EXPECT_EQ(field.getValue(), c.after) << c.before;
    }
}

TEST_F(MimeHeaderTest, SetFieldReplacesTheFirstMatchInPlace)
{
    CMimeHeader header;
    header.setField("A", "1");
    header.addField(CMimeHeaderField("Content-Type", "text/plain", "UTF-8"));
    // addField appends even when the name is already there, which gives setField two candidates
    // that differ only in case.
    header.addField(CMimeHeaderField("content-type", "second"));
    header.setField("CONTENT-TYPE", "application/x");
    ASSERT_EQ(header.getFields().size(), 3u);
    // The replaced field takes over the new spelling of the name and loses its old charset, so the
    // value is no longer tied to UTF-8.
    EXPECT_EQ(header.getFields()[1].getName(), "CONTENT-TYPE");
    EXPECT_EQ(header.getFields()[1].getValue(), "application/x");
    EXPECT_EQ(header.getFields()[1].getCharset(), "");
    EXPECT_EQ(header.getFields()[2].getValue(), "second");
    EXPECT_EQ(*header.getContentType(), "application/x");
    EXPECT_EQ(header.getMainType(), "application");
    EXPECT_FALSE(header.isMultipart());
    EXPECT_EQ(header.getTransferEncoding(), nullptr);

    // Without a Content-Type the main type counts as "text", so such a part is a leaf and its
    // boundary is empty.
    CMimeHeader empty;
    EXPECT_EQ(empty.getMainType(), "text");
    EXPECT_FALSE(empty.isMultipart());
    EXPECT_EQ(empty.getBoundary(), "");
}

TEST_F(MimeHeaderTest, GenerateBoundaryMakesThePartMultipart)
{
    struct Case {
        const char* before; // nullptr: no Content-Type field
        const char* type;
    };
    // A type that is already multipart keeps its subtype and spelling. Any other type, or none,
    // becomes multipart/mixed, because only a multipart can hold the parts a boundary separates.
    const Case cases[] = {
        {"application/x-vlmx-client-info", "multipart/mixed"},
        {"multipart/x-vlmx-report", "multipart/x-vlmx-report"},
        {"MultiPart/Alternative", "MultiPart/Alternative"},
        {nullptr, "multipart/mixed"},
    };
    CMimeBoundary boundaries;
    for (const Case& c : cases) {
        CMimeHeader header;
        // This field in front puts Content-Type at index 1 in every case, whether it was replaced
        // in place or newly added.
        header.setField("X-First", "1");
        if (c.before != nullptr)
            header.setField("Content-Type", c.before);
        header.generateBoundary(boundaries);
        ASSERT_NE(header.getContentType(), nullptr);
        const std::string& value = *header.getContentType();
        EXPECT_EQ(value.substr(0, value.find(';')), c.type);
        EXPECT_TRUE(header.isMultipart());
        EXPECT_TRUE(std::regex_match(header.getBoundary(), kBoundaryForm)) << header.getBoundary();
        EXPECT_EQ(header.getFields()[1].getName(), "Content-Type");
    }
}

TEST_F(MimeHeaderTest, ParsesFieldLines)
{
    struct Case {
        const char* text;
        std::int64_t consumed; // -1: the load fails
        std::vector<std::pair<std::string, std::string>> fields;
    };
    // The count includes the blank line but not the body: 6 + 5 + 2 = 13 in the first row. A bare
    // LF does not end a line, and a continuation line stays in the value with its break. Input may
    // stop right after a complete line, but not inside one or after a lone CR. A first line that
    // starts with a blank has no field to continue and is dropped, while a line without a colon is
    // kept under an empty name.
    const Case cases[] = {
        {"A: 1\r\nB:2\r\n\r\nbody", 13, {{"A", "1"}, {"B", "2"}}},
        {"A: 1\nB: 2\r\n\r\n", 13, {{"A", "1\nB: 2"}}},
        {"Subject: a\r\n\tb\r\n c\r\n\r\n", 22, {{"Subject", "a\r\n\tb\r\n c"}}},
        {"no colon here\r\nX: y\r\n\r\n", 23, {{"", "no colon here"}, {"X", "y"}}},
        {" leading blank\r\nX: y\r\n\r\n", 24, {{"X", "y"}}},
        {"X:   \t spaced \r\n\r\n", 18, {{"X", "spaced "}}},
        {"X:\r\n\tnext\r\n\r\n", 13, {{"X", "\r\n\tnext"}}},
        {"X: y\r\n", 6, {{"X", "y"}}},
        {"\r\nbody", 2, {}},
        {"X: y", -1, {}},
        {"X: y\r\n\tmore", -1, {}},
        {"X: y\r\n\r", -1, {}},
    };
    for (const Case& c : cases) {
        CMimeHeader header;
        const std::int64_t consumed = header.load(c.text, std::strlen(c.text));
        if (c.consumed < 0) {
            // Zero and negative results both mean failure, so callers should test for a positive
            // count. The fields left by a failed load are not compared.
            EXPECT_LE(consumed, 0) << c.text;
            continue;
        }
        EXPECT_EQ(consumed, c.consumed) << c.text;
        ASSERT_EQ(header.getFields().size(), c.fields.size()) << c.text;
        for (std::size_t i = 0; i < c.fields.size(); ++i) {
            EXPECT_EQ(header.getFields()[i].getName(), c.fields[i].first) << c.text;
            EXPECT_EQ(header.getFields()[i].getValue(), c.fields[i].second) << c.text;
        }
    }
}

TEST_F(MimeHeaderTest, LoadedValuesAreDecodedAndKeepTheirBreaks)
{
    // A value read in another charset is written back in that charset, not the default one.
    const std::string text = "Subject: =?UTF-8?B?w7Y=?=\r\n"
                             "Comments: =?ISO-8859-1?Q?caf=E9?=\r\n"
                             "Content-Type: multipart/mixed;\r\n\tboundary=\"b1\"\r\n\r\n";
    CMimeHeader header;
    ASSERT_EQ(header.load(text.data(), text.size()), static_cast<std::int64_t>(text.size()));
    EXPECT_EQ(header.findField("subject")->getValue(), "\xC3\xB6");
    EXPECT_EQ(header.findField("Subject")->getCharset(), "UTF-8");
    EXPECT_EQ(header.findField("Comments")->getValue(), "caf\xE9");
    EXPECT_EQ(header.findField("Comments")->getCharset(), "ISO-8859-1");
    EXPECT_EQ(*header.getContentType(), "multipart/mixed;\r\n\tboundary=\"b1\"");
    EXPECT_EQ(header.getBoundary(), "b1");
    // The bytes match only because the text already has the form the encoder chooses: B for the
    // two-byte umlaut, Q for one high byte among four, and a fold before the quoted boundary.
    std::string out;
    header.store(out);
    EXPECT_EQ(out, text);

    // Folding on (the library's state before the service configures it) joins the lines.
    CMimeEnvironment::setAutoFolding(true);
    // The setting takes effect while loading: the CR LF is removed from the value and the tab
    // after it stays.
    CMimeHeader folded;
    folded.load(text.data(), text.size());
    CMimeEnvironment::setAutoFolding(false);
    EXPECT_EQ(*folded.getContentType(), "multipart/mixed;\tboundary=\"b1\"");
}
