/*
 * Checks whole messages: a tree of parts is built, stored, loaded and compared with one golden
 * text. The tree comes from createPart, which adds a child to its parent, and generateBoundary,
 * which must have run on each multipart before store can write it. store and load both return a
 * byte count, and a result of zero or less is a failure. Loading is tested for what it refuses as
 * well, including nesting beyond kMaxDepth.
 */
#include "Keelhold/MIME/CMimeBoundary.h"
#include "Keelhold/MIME/CMimeMessage.h"
#include "MimeTestSetup.h"

#include <string>
#include <vector>

namespace {

const std::string kB1 = "__=_Part_Boundary_001_012345.006789";
const std::string kB2 = "__=_Part_Boundary_002_000042.031000";

// Root (preamble, header), a text leaf, and a multipart child without content holding a
// header-only leaf and a leaf with content.
const std::string kGolden = "MIME-Version: 1.0\r\n"
                            "Content-Type: multipart/mixed;\r\n\tboundary=\"" + kB1 + "\"\r\n"
                            "\r\n"
                            "Preamble line.\r\n"
                            "\r\n--" + kB1 + "\r\n"
                            "Content-Type: text/plain\r\n"
                            "\r\n"
                            "Hello\r\n"
                            "\r\n--" + kB1 + "\r\n"
                            "Content-Type: multipart/x-list;\r\n\tboundary=\"" + kB2 + "\"\r\n"
                            "\r\n--" + kB2 + "\r\n"
                            "Content-Type: application/x-entry\r\n"
                            "Entry-Name: one\r\n"
                            "\r\n"
                            "\r\n--" + kB2 + "\r\n"
                            "Content-Type: application/x-entry\r\n"
                            "\r\n"
                            "line1\r\nline2"
                            "\r\n--" + kB2 + "--\r\n"
                            "\r\n--" + kB1 + "--\r\n";

class MimeMessageTest : public MimeServiceEnvironment {
protected:
    // Passes the size explicitly, so zero bytes in the text are part of the message. The result is
    // the number of bytes used, which can be less than the size when something follows the closing
    // line.
    static std::int64_t load(CMimeMessage& message, const std::string& text)
    {
        return message.load(text.data(), text.size());
    }

    // Builds from the leaf outwards, and the leaf counts as a level: depth 1 is the bare leaf,
    // depth 3 is b1x around b2x around the leaf. The final "x" keeps one boundary from being the
    // start of another, as "b1" would be of "b10".
    static std::string nested(int depth)
    {
        std::string text = "Content-Type: text/plain\r\n\r\nleaf";
        for (int level = depth - 1; level >= 1; --level) {
            const std::string b = "b" + std::to_string(level) + "x";
            text = "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n" + text +
                   "\r\n--" + b + "--\r\n";
        }
        return text;
    }
};

} // namespace

TEST_F(MimeMessageTest, StoresTheGoldenBytes)
{
    std::vector<std::string> boundaries = {kB1, kB2};
    std::size_t next = 0;
    // Hands out the two boundaries in the order of the generateBoundary calls, so the root has to
    // draw before the list. A third draw would make at() throw. The vector and the index are
    // captured by reference and are declared first so that they outlive the scope.
    CMimeBoundaryScope scope([&] { return boundaries.at(next++); });

    CMimeBoundary parts;
    CMimeMessage message;
    message.setField("MIME-Version", "1.0");
    message.setField("Content-Type", "multipart/mixed");
    message.generateBoundary(parts);
    // 14 characters and two CR LF make 18. The second CR LF is the one before the first delimiter
    // line: store adds none after a multipart's own content, whereas the content of a leaf is
    // followed by a CR LF that belongs to the delimiter.
    EXPECT_EQ(message.setContent("Preamble line.\r\n\r\n"), 18);
    CMimeBody* text = message.createPart();
    text->setField("Content-Type", "text/plain");
    text->setContent("Hello\r\n");
    CMimeBody* list = message.createPart();
    list->setField("Content-Type", "multipart/x-list");
    list->generateBoundary(parts);
    CMimeBody* headerOnly = list->createPart();
    headerOnly->setField("Content-Type", "application/x-entry");
    headerOnly->setField("Entry-Name", "one");
    CMimeBody* withContent = list->createPart();
    withContent->setField("Content-Type", "application/x-entry");
    withContent->setContent("line1\r\nline2");

    std::string out;
    EXPECT_EQ(message.store(out), static_cast<std::int64_t>(kGolden.size()));
    EXPECT_EQ(out, kGolden);

    // The length bound covers the output, and a buffer of that size takes it whole.
    const std::int64_t bound = message.getLength();
    EXPECT_GE(bound, static_cast<std::int64_t>(kGolden.size()));
    std::vector<char> buffer(static_cast<std::size_t>(bound));
    ASSERT_EQ(message.store(buffer.data(), buffer.size()), static_cast<std::int64_t>(kGolden.size()));
    EXPECT_EQ(std::string(buffer.data(), kGolden.size()), kGolden);
    // One byte too few gives 0 rather than a cut-off message.
    EXPECT_EQ(message.store(buffer.data(), kGolden.size() - 1), 0);
}

TEST_F(MimeMessageTest, LoadsTheGoldenBytesBackToTheLastByte)
{
    CMimeMessage message;
    ASSERT_EQ(load(message, kGolden), static_cast<std::int64_t>(kGolden.size()));
    // The content of a multipart is everything between its header and the first delimiter, so the
    // CR LF before that delimiter is kept. For the leaves below it is not part of the content.
    EXPECT_EQ(message.getContent(), "Preamble line.\r\n\r\n");
    EXPECT_EQ(message.getBoundary(), kB1);
    ASSERT_EQ(message.getParts().size(), 2u);
    EXPECT_EQ(message.getParts()[0]->getContent(), "Hello\r\n");
    const CMimeBody& list = *message.getParts()[1];
    EXPECT_EQ(list.getContent(), "");
    ASSERT_EQ(list.getParts().size(), 2u);
    EXPECT_EQ(list.getParts()[0]->findField("Entry-Name")->getValue(), "one");
    EXPECT_EQ(list.getParts()[0]->getContent(), "");
    EXPECT_EQ(list.getParts()[1]->getContent(), "line1\r\nline2");

    std::vector<CMimeBody*> leaves;
    // Leaves are collected in document order and across levels: the text, then the two entries of
    // the list. The multipart list itself is not among them. The pointers refer to parts the
    // message holds, so they are valid only as long as it is.
    EXPECT_EQ(message.collectLeafParts(leaves), 3u);
    ASSERT_EQ(leaves.size(), 3u);
    EXPECT_EQ(leaves[0], message.getParts()[0].get());
    EXPECT_EQ(leaves[2], list.getParts()[1].get());

    std::string again;
    message.store(again);
    EXPECT_EQ(again, kGolden);

    // One byte after the closing line is left over, so a caller sees the message was not all.
    CMimeMessage longer;
    EXPECT_EQ(load(longer, kGolden + "x"), static_cast<std::int64_t>(kGolden.size()));
    // A closing line without its CR LF still ends the message.
    CMimeMessage shorter;
    const std::string cut = kGolden.substr(0, kGolden.size() - 2);
    EXPECT_EQ(load(shorter, cut), static_cast<std::int64_t>(cut.size()));
}

TEST_F(MimeMessageTest, RefusesBrokenMessages)
{
    // The last line takes the boundary plus eight characters: CR LF and "--" before it, "--" and
    // CR LF after it.
    const std::string noClose = kGolden.substr(0, kGolden.size() - (kB1.size() + 8));
    struct Case {
        const char* what;
        std::string text;
    };
    // Some rows would parse if a rule were relaxed. With an empty boundary, "--" and "----" would
    // pass as delimiter and closing line, and the inner part that lacks its own closing line must
    // not accept the outer "--a--" instead.
    const Case cases[] = {
        {"no CR LF at all", "Content-Type: text/plain"},
        {"empty", ""},
        {"closing delimiter missing", noClose},
        {"inner closing delimiter missing",
         "Content-Type: multipart/mixed; boundary=a\r\n\r\n--a\r\n"
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nX: 1\r\n\r\n\r\n--a--\r\n"},
        {"no delimiter", "Content-Type: multipart/mixed; boundary=a\r\n\r\nonly a preamble\r\n"},
        {"empty boundary", "Content-Type: multipart/mixed; boundary=\"\"\r\n\r\n--\r\nX: 1\r\n\r\n\r\n----\r\n"},
        {"no boundary parameter", "Content-Type: multipart/mixed\r\n\r\n--\r\nX: 1\r\n\r\n\r\n----\r\n"},
        {"delimiter line without CR LF", "Content-Type: multipart/mixed; boundary=a\r\n\r\n--a"},
        {"child without a header end", "Content-Type: multipart/mixed; boundary=a\r\n\r\n--a\r\nabc\r\n--a--\r\n"},
        {"too deep", nested(CMimeBody::kMaxDepth + 1)},
    };
    for (const Case& c : cases) {
        CMimeMessage message;
        EXPECT_LE(load(message, c.text), 0) << c.what;
    }
    CMimeMessage deepest;
    // The limit itself is still allowed, so together with the row above this fixes the exact depth
    // at which loading starts to refuse.
    const std::string ok = nested(CMimeBody::kMaxDepth);
    EXPECT_EQ(load(deepest, ok), static_cast<std::int64_t>(ok.size()));
}

TEST_F(MimeMessageTest, ContentPassesThroughItsTransferEncoding)
{
    // Steps of 7 wrap at 256 and, 7 being odd, reach every byte value within the first 256 rounds.
    // The content therefore includes zero, CR, LF, "=" and all high bytes.
    std::string binary;
    for (int i = 0; i < 300; ++i)
        binary.push_back(static_cast<char>(i * 7));
    for (const char* encoding : {"base64", "Quoted-Printable", "8bit", "x-unknown"}) {
        CMimeMessage message;
        message.setField("Content-Transfer-Encoding", encoding);
        message.setContent(binary);
        std::string out;
        ASSERT_GT(message.store(out), 0);
        // The bound has to allow for the growth from encoding: in base64 the 300 bytes become 400
        // characters before line ends.
        EXPECT_LE(static_cast<std::int64_t>(out.size()), message.getLength());
        CMimeMessage back;
        EXPECT_EQ(load(back, out), static_cast<std::int64_t>(out.size())) << encoding;
        EXPECT_EQ(back.getContent(), binary) << encoding;
    }
}

// createPart does not draw a boundary by itself, so this message has a child but nothing to
// separate it with. store then reports -1 and leaves the caller's string as it was.
TEST_F(MimeMessageTest, MultipartWithoutBoundaryCannotBeStored)
{
    CMimeMessage message;
    message.setField("Content-Type", "multipart/mixed");
    message.createPart()->setField("X", "1");
    std::string out = "kept";
    EXPECT_EQ(message.store(out), -1);
    EXPECT_EQ(out, "kept");
}
