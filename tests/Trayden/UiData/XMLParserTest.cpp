// The XML store on real files: l10n and configuration loads, the configuration written into
// the loaded document, events added to the event log and the log trimmed.
#include "Trayden/UiData/XMLParser.h"

#include "Trayden/UiData/Configuration.h"
#include "Trayden/UiData/Event.h"
#include "support/LogLines.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace VL::UiData {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exactly as given, which the byte-for-byte comparisons below rely on.
// The stream is a temporary, so the file is flushed and closed before the function returns and the
// parser opens it.
void write(const fs::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty text, so tests that care whether a file exists ask
// fs::exists as well.
std::string read(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

bool anyLineHas(const std::vector<std::wstring>& lines, const std::wstring& part)
{
    for (const auto& line : lines)
        if (line.find(part) != std::wstring::npos) return true;
    return false;
}

// --- Loading into the map --------------------------------------------------------------------

struct LoadCase {
    const char* name;
    // Since an empty text means that no file is written, the EmptyFile case holds a single blank
    // instead.
    std::string file;   // empty: no file at all
    std::string root;
    bool result;
    std::vector<std::pair<std::string, std::string>> values;   // present afterwards
    // Keys for which getValue must return an empty text. That is also the answer for a key stored
    // with an empty value, so this cannot tell the two apart.
    std::vector<std::string> absent;

    // GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes
    // of the struct.
    friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }
};

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

class XMLParserLoad : public testing::TestWithParam<LoadCase> {
protected:
    VL::Test::TempDir dir;
};

// A failed load can still leave entries behind, so values and absent are checked whatever the
// result is.
TEST_P(XMLParserLoad, FillsTheMapAsFarAsTheFileIsSound)
{
    const LoadCase& c = GetParam();
    const fs::path file = dir / "file.xml";
    if (!c.file.empty()) write(file, c.file);
    XMLParser parser;
    // The capture is set up before the load so that the reason for a failure is among its lines.
    VL::Test::LogLines log;
    EXPECT_EQ(parser.load(file.wstring(), c.root), c.result);
    for (const auto& [key, value] : c.values) EXPECT_EQ(parser.getValue(key), value) << key;
    for (const auto& key : c.absent) EXPECT_EQ(parser.getValue(key), "") << key;
    if (!c.result) {
        EXPECT_FALSE(log.lines().empty()) << "a failed load says why";
    }
}

// A string element is stored under its id, other elements under their own name. The load stops at
// the first string that lacks text or id: with a, an empty b and then c, a is kept, the result is
// false and c is not reached. A file that does not parse leaves nothing, so the sound a in Damaged
// is absent too. An empty element such as userId does not count as an error, unlike an empty
// string element.
INSTANTIATE_TEST_SUITE_P(
    Cases, XMLParserLoad,
    testing::Values(
        LoadCase{"StringIds",
                 kDecl + "<translations><string id=\"log-systray\">Event log</string>"
                         "<string id=\"ui-systray-title\">Velmora Agent \xc3\xa4</string></translations>",
                 "translations", true, {{"log-systray", "Event log"}, {"ui-systray-title", "Velmora Agent \xc3\xa4"}},
                 {"string"}},
        LoadCase{"ElementNames",
                 "<configuration><user>alice</user><machine>host</machine></configuration>", "configuration", true,
                 {{"user", "alice"}, {"machine", "host"}}, {}},
        LoadCase{"MixedAndEscaped",
                 "<translations><string id=\"a\">x &amp; y</string><title>T</title></translations>", "translations",
                 true, {{"a", "x & y"}, {"title", "T"}}, {}},
        LoadCase{"FirstOfTwoEqualIdsWins",
                 "<translations><string id=\"k\">first</string><string id=\"k\">second</string></translations>",
                 "translations", true, {{"k", "first"}}, {}},
        LoadCase{"StringWithoutTextStopsTheLoad",
                 "<translations><string id=\"a\">A</string><string id=\"b\"/><string id=\"c\">C</string>"
                 "</translations>",
                 "translations", false, {{"a", "A"}}, {"b", "c"}},
        LoadCase{"StringWithoutId", "<translations><string>A</string><string id=\"c\">C</string></translations>",
                 "translations", false, {}, {"c"}},
        // The service leaves values empty before the user is registered: the page must still open.
        LoadCase{"EmptyConfigurationValue",
                 "<configuration><user>alice</user><userId></userId><machine>m</machine></configuration>",
                 "configuration", true, {{"user", "alice"}, {"userId", ""}, {"machine", "m"}}, {}},
        LoadCase{"WrongRoot", "<translation><string id=\"a\">A</string></translation>", "translations", false, {},
                 {"a"}},
        LoadCase{"Damaged", "<translations><string id=\"a\">A</string>", "translations", false, {}, {"a"}},
        LoadCase{"NotXml", "\x01\x02 binary", "translations", false, {}, {}},
        LoadCase{"EmptyFile", " ", "translations", false, {}, {}},
        LoadCase{"Missing", "", "translations", false, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XMLParser, AKeyOfTheConfigurationIsNotReplacedByTheL10nFile)
{
    VL::Test::TempDir dir;
    write(dir / "configuration.xml", "<configuration><locale>de</locale><user>alice</user></configuration>");
    // The literal is split after the two UTF-8 bytes because a hex escape takes every hex digit
    // that follows, and the b and e of the word are hex digits.
    write(dir / "de.xml", "<translations><string id=\"user\">Benutzer</string>"
                          "<string id=\"about-systray\">\xc3\x9c" "ber</string></translations>");
    XMLParser parser;
    ASSERT_TRUE(parser.load((dir / "configuration.xml").wstring(), "configuration"));
    // The order of the two loads matters because the first value of a key stays. Here user remains
    // alice although the language file also has a text with that id; loaded the other way round,
    // the user name would read Benutzer.
    ASSERT_TRUE(parser.load((dir / "de.xml").wstring(), "translations"));
    EXPECT_EQ(parser.getValue("user"), "alice");
    EXPECT_EQ(parser.getValue("locale"), "de");
    EXPECT_EQ(parser.getValue("about-systray"), "\xc3\x9c" "ber");
    EXPECT_EQ(parser.getValue("missing-key"), "");
    // A failed load later keeps what was there.
    EXPECT_FALSE(parser.load((dir / "none.xml").wstring(), "translations"));
    EXPECT_EQ(parser.getValue("user"), "alice");
}

// --- The event log ---------------------------------------------------------------------------

// A log with `count` events, newest first: e<count> ... e1.
std::string eventLog(int count, bool commentAtEnd = false)
{
    // The range attributes start out empty, so a value found in them after an update was written
    // by that update.
    std::string text = kDecl + "<events to=\"\" from=\"\">\n";
    // Counting down puts the newest event first, the order in which update keeps the log:
    // eventLog(3) lists e3, e2, e1, and e1 is the oldest.
    for (int i = count; i >= 1; --i) {
        const std::string t = "e" + std::to_string(i);
        text += "<event action=\"blocked\" timestamp=\"" + t + "\"><applicationName>" + t +
                ".exe</applicationName></event>\n";
    }
    if (commentAtEnd) text += "<!-- kept by the installed copy -->\n";
    return text + "</events>\n";
}

// Builds an event with all nine fields, separated by vertical tabs: action, timestamp, application
// name, path and hash, then name and id of the policy and of the rule. The timestamp is widened
// character by character, so it has to be plain ASCII.
Event eventNamed(const std::string& timestamp)
{
    return Event(L"blocked\v" + std::wstring(timestamp.begin(), timestamp.end()) +
                 L"\vnew.exe\v/usr/bin/\vABCD\vPolicy A\vP-1\vRule B\vR-2");
}

struct TrimCase {
    const char* name;
    int maxEvents;
    int existing;
    bool commentAtEnd;
    int expectedCount;
    // The timestamp of the oldest event left after the update, which the root must name in its
    // from attribute.
    std::string expectedFrom;

    friend void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }
};

class EventLogTrim : public testing::TestWithParam<TrimCase> {};

// Each case makes one update on a log of known size, then reads the saved file with a separate
// document, so what is checked is the content on disk and not the parser's memory.
TEST_P(EventLogTrim, AddsTheNewestFirstAndDropsOneOldestEventBeyondTheMaximum)
{
    const TrimCase& c = GetParam();
    VL::Test::TempDir dir;
    const fs::path file = dir / "event-log.xml";
    write(file, eventLog(c.existing, c.commentAtEnd));
    XMLParser parser;
    parser.setMaxEvents(c.maxEvents);
    ASSERT_TRUE(parser.update(file.wstring(), eventNamed("new")));

    TiXmlDocument doc;
    ASSERT_TRUE(doc.LoadFile(file.string().c_str(), TIXML_ENCODING_UTF8)) << read(file);
    const TiXmlElement* root = doc.RootElement();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->ValueStr(), "events");
    int count = 0;
    // This walk visits elements only, so the trailing comment is not counted as an event.
    for (const TiXmlElement* e = root->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
        EXPECT_EQ(e->ValueStr(), "event");
        ++count;
    }
    EXPECT_EQ(count, c.expectedCount);
    EXPECT_STREQ(root->FirstChildElement()->Attribute("timestamp"), "new");
    EXPECT_STREQ(root->Attribute("to"), "new");
    // A missing attribute comes back as a null pointer, from which a std::string must not be
    // built.
    EXPECT_EQ(root->Attribute("from") ? std::string(root->Attribute("from")) : "", c.expectedFrom);
    // The comment is the last child of the root, behind the oldest event. Trimming therefore has
    // to look for the last element; removing simply the last child would take the comment and
    // leave one event too many.
    if (c.commentAtEnd) {
        EXPECT_NE(read(file).find("kept by the installed copy"), std::string::npos);
    }
}

// With a maximum of 15 and 15 events, the new one makes 16, e1 is dropped, 15 remain and from
// becomes e2. With 14 events the total is just 15, so nothing goes and from stays e1. With 17
// there are 18 for a moment and a single event is dropped, which leaves 17: an oversized log is
// not cut down to the maximum in one update. In an empty log the new event is both the newest and
// the oldest.
INSTANTIATE_TEST_SUITE_P(Cases, EventLogTrim,
                         testing::Values(TrimCase{"FirstIntoEmptyRoot", 15, 0, false, 1, "new"},
                                         TrimCase{"BelowMaximum", 15, 14, false, 15, "e1"},
                                         TrimCase{"AtMaximum", 15, 15, false, 15, "e2"},
                                         TrimCase{"AboveMaximumShrinksByOne", 15, 17, false, 17, "e2"},
                                         TrimCase{"CommentAfterTheLastEventStays", 3, 3, true, 3, "e2"},
                                         TrimCase{"HundredKept", 100, 100, false, 100, "e2"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EventLog, WritesTheEventsFieldsInTheirElementsAndOrder)
{
    VL::Test::TempDir dir;
    const fs::path file = dir / "event-log.xml";
    write(file, eventLog(1));
    XMLParser parser;
    ASSERT_TRUE(parser.update(file.wstring(), eventNamed("2026-Dec-15 10:00:00+0100")));
    TiXmlDocument doc;
    ASSERT_TRUE(doc.LoadFile(file.string().c_str(), TIXML_ENCODING_UTF8));
    const TiXmlElement* e = doc.RootElement()->FirstChildElement("event");
    ASSERT_NE(e, nullptr);
    // The attributes are walked in file order instead of being looked up by name, so that swapping
    // action and timestamp would fail.
    const TiXmlAttribute* a = e->FirstAttribute();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->NameTStr(), "action");
    EXPECT_EQ(a->ValueStr(), "blocked");
    ASSERT_NE(a->Next(), nullptr);
    EXPECT_EQ(a->Next()->NameTStr(), "timestamp");
    EXPECT_EQ(a->Next()->ValueStr(), "2026-Dec-15 10:00:00+0100");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"applicationName", "new.exe"}, {"applicationFilePath", "/usr/bin/"}, {"applicationFileHash", "ABCD"},
        {"policyName", "Policy A"},     {"policyId", "P-1"},                 {"ruleName", "Rule B"},
        {"ruleId", "R-2"}};
    // Collecting the pairs in a vector makes the comparison cover names, texts, order and the
    // absence of further elements at once.
    std::vector<std::pair<std::string, std::string>> children;
    for (const TiXmlElement* c = e->FirstChildElement(); c != nullptr; c = c->NextSiblingElement())
        children.emplace_back(c->ValueStr(), c->GetText() ? c->GetText() : "");
    EXPECT_EQ(children, expected);
    // The older event is still the start of the range, so adding an event must not move from
    // unless something was trimmed.
    EXPECT_STREQ(doc.RootElement()->Attribute("from"), "e1");
}

TEST(EventLog, ControlCharactersOfTheServiceNeverReachTheFile)
{
    VL::Test::TempDir dir;
    const fs::path file = dir / "event-log.xml";
    write(file, eventLog(0));
    XMLParser parser;
    // The fields carry C0 controls, DEL, the C1 control U+0085 and the noncharacter U+FFFF, and
    // also a line break and a tab, which XML itself would allow. The literals are split where a
    // hex escape would otherwise swallow the next letter, as in the c of cked.
    ASSERT_TRUE(parser.update(file.wstring(), Event(L"blo\x01" L"cked\vt\x1b[0m\vev\u0085il\x07.exe\v/tmp/a\nb/"
                                                    L"\vAB\x7f" L"CD\vP\x0c\vP\tid\vR\rr\vR\uFFFF" L"id")));
    const std::string text = read(file);
    // The bytes are read as unsigned because a signed char would make the bytes of UTF-8 sequences
    // negative and so smaller than 0x20.
    for (unsigned char c : text) {
        if (c < 0x20) {
            // Line breaks are accepted because the layout of the file uses them; the check of the
            // path below shows that the one inside a field is gone.
            EXPECT_EQ(c, '\n') << "control byte " << int(c) << " in " << text;
        }
    }
    // A control character written as a numeric reference would pass the byte loop, since it
    // consists of printable characters, so references are ruled out separately.
    EXPECT_EQ(text.find("&#x"), std::string::npos) << text;
    EXPECT_NE(text.find("action=\"blocked\""), std::string::npos) << text;
    EXPECT_NE(text.find("<applicationName>evil.exe</applicationName>"), std::string::npos) << text;
    EXPECT_NE(text.find("<applicationFilePath>/tmp/ab/</applicationFilePath>"), std::string::npos) << text;
    EXPECT_NE(text.find("<ruleId>Rid</ruleId>"), std::string::npos) << text;
    // Only the escape character itself is removed; the printable rest of the sequence, [0m, stays
    // in the value.
    EXPECT_NE(text.find("timestamp=\"t[0m\""), std::string::npos) << text;
}

TEST(EventLog, ADamagedOrMissingLogIsReportedAndLeftAsItWas)
{
    VL::Test::TempDir dir;
    const fs::path file = dir / "event-log.xml";
    const std::string damaged = "<events><event action=\"blocked\"";
    write(file, damaged);
    XMLParser parser;
    VL::Test::LogLines log;
    EXPECT_FALSE(parser.update(file.wstring(), eventNamed("new")));
    // The comparison is byte for byte: an unreadable log is neither repaired nor replaced by an
    // empty one.
    EXPECT_EQ(read(file), damaged);
    EXPECT_TRUE(anyLineHas(log.take(), L"xml load error"));
    EXPECT_FALSE(parser.update((dir / "none.xml").wstring(), eventNamed("new")));
    EXPECT_FALSE(fs::exists(dir / "none.xml"));
    // The damaged log is the one entry left in the folder, so a failed update creates no log and
    // leaves no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(EventLog, AFailedSaveKeepsTheOldFileWhole)
{
    VL::Test::TempDir dir;
    const fs::path file = dir / "event-log.xml";
    const std::string before = eventLog(2);
    write(file, before);
    // Saving goes through a second file, named like the log with .new added. A directory of that
    // name cannot be opened for writing, which makes the save fail before the log itself is
    // touched.
    fs::create_directory(dir / "event-log.xml.new");   // the new copy cannot be written
    XMLParser parser;
    VL::Test::LogLines log;
    EXPECT_FALSE(parser.update(file.wstring(), eventNamed("new")));
    EXPECT_EQ(read(file), before);
    EXPECT_TRUE(anyLineHas(log.take(), L"xml error: cannot write"));
}

// --- The configuration -----------------------------------------------------------------------

const std::string kInstalledConfiguration =
    kDecl +
    "<configuration>\n  <locale>en</locale>\n  <user>-</user>\n  <userId>-</userId>\n  <machine>-</machine>\n"
    "  <machineId>-</machineId>\n  <serverEndpoint>-</serverEndpoint>\n  <clientState>-</clientState>\n"
    "  <programVersion>-</programVersion>\n  <extra>kept</extra>\n</configuration>\n";

// The fields stand in a fixed order between # signs: user, userId, machine, machineId,
// serverEndpoint, clientState, programVersion. The locale is not among them and is passed to
// writeConfiguration separately.
const std::wstring kConfigurationLine = L"alice#U-1#host-7#M-9#srv.example:443#Connected#2.0.0.17";

struct ConfigurationCase {
    const char* name;
    std::string userFile;   // empty: missing
    bool restoreWorks;
    bool result;
    // How often the restore callback must be called: not at all for a sound file, and once
    // otherwise, with no second try when it fails.
    int restores;

    friend void PrintTo(const ConfigurationCase& c, std::ostream* os) { *os << c.name; }
};

class WriteConfiguration : public testing::TestWithParam<ConfigurationCase> {};

TEST_P(WriteConfiguration, ReplacesTheTextsOfTheLoadedFileOrOfTheRestoredCopy)
{
    const ConfigurationCase& c = GetParam();
    VL::Test::TempDir dir;
    const fs::path file = dir / "configuration.xml";
    if (!c.userFile.empty()) write(file, c.userFile);
    int restores = 0;
    // Stands in for the copying of the installed file. It has to put the file in place before it
    // returns true, because the configuration is then written into that restored copy.
    const auto restore = [&] {
        ++restores;
        if (c.restoreWorks) write(file, kInstalledConfiguration);
        return c.restoreWorks;
    };
    XMLParser parser;
    VL::Test::LogLines log;
    EXPECT_EQ(parser.writeConfiguration(file.wstring(), Configuration(kConfigurationLine), "de", restore), c.result);
    EXPECT_EQ(restores, c.restores);
    if (!c.result) {
        // After a failure the disk must look as before: a missing file is still missing, and a
        // damaged one still has its old bytes.
        EXPECT_EQ(c.userFile.empty() ? !fs::exists(file) : read(file) == c.userFile, true);
        EXPECT_TRUE(anyLineHas(log.take(), L"Cannot save configration.xml"));
        return;
    }
    // A second parser reads the result, so the values must have reached the file and not just the
    // map of the parser that wrote them.
    XMLParser reader;
    ASSERT_TRUE(reader.load(file.wstring(), "configuration")) << read(file);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"locale", "de"},      {"user", "alice"},           {"userId", "U-1"},         {"machine", "host-7"},
        {"machineId", "M-9"},  {"serverEndpoint", "srv.example:443"}, {"clientState", "Connected"},
        {"programVersion", "2.0.0.17"}, {"extra", "kept"}};
    // The extra element has no matching field in the line. Its text must survive, which shows that
    // the loaded document is edited and not written anew.
    for (const auto& [key, value] : expected) EXPECT_EQ(reader.getValue(key), value) << key;
}

// WrongRootIsRestored holds well-formed XML, yet it is treated like a damaged file because its
// root is not configuration. The two cases without a copy differ in what must remain: the damaged
// text in one, no file in the other.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteConfiguration,
    testing::Values(ConfigurationCase{"Sound", kInstalledConfiguration, true, true, 0},
                    ConfigurationCase{"DamagedIsRestored", "<configuration><user>x</user>", true, true, 1},
                    ConfigurationCase{"MissingIsRestored", "", true, true, 1},
                    ConfigurationCase{"WrongRootIsRestored", "<translations><user>x</user></translations>", true,
                                      true, 1},
                    ConfigurationCase{"DamagedAndNoCopy", "<configuration><user>x</user>", false, false, 1},
                    ConfigurationCase{"MissingAndNoCopy", "", false, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteConfiguration, OnlyExistingElementsChangeAndEmptyOrControlTextsStayLoadable)
{
    VL::Test::TempDir dir;
    const fs::path file = dir / "configuration.xml";
    write(file, "<configuration><user>-</user><userId>-</userId><clientState>-</clientState></configuration>");
    XMLParser parser;
    // The two # signs in a row give an empty userId, and the controls inside user and clientState
    // must vanish, leaving bob and Not-Connected. The file is sound, so no restore is needed and
    // an empty function can be passed.
    ASSERT_TRUE(parser.writeConfiguration(file.wstring(), Configuration(L"bo\x01" L"b\v##m#mid#srv#Not\x1f-Connected"), "",
                                          {}));
    const std::string text = read(file);
    // The search for machine also covers machineId, so this one check shows that neither of the
    // two was added.
    EXPECT_EQ(text.find("machine"), std::string::npos) << "no element is added: " << text;
    EXPECT_EQ(text.find("locale"), std::string::npos) << text;
    XMLParser reader;
    ASSERT_TRUE(reader.load(file.wstring(), "configuration")) << text;
    EXPECT_EQ(reader.getValue("user"), "bob");
    // The placeholder - is replaced by an empty text, and the file still loads, because the
    // configuration form accepts empty elements.
    EXPECT_EQ(reader.getValue("userId"), "");
    EXPECT_EQ(reader.getValue("clientState"), "Not-Connected");
}

TEST(XMLParser, TheConfigurationFormNeedsItsRoot)
{
    VL::Test::TempDir dir;
    const fs::path file = dir / "configuration.xml";
    write(file, "<other><user>-</user></other>");
    XMLParser parser;
    VL::Test::LogLines log;
    // loadDocument does not look at the name of the root, so this succeeds; the check comes with
    // the update, which names the expected root.
    ASSERT_TRUE(parser.loadDocument(file.wstring()));
    parser.update("configuration", "user", "alice");
    // The three-argument update reports a wrong root through the log alone and leaves the document
    // as it was, so the save that follows still succeeds.
    EXPECT_TRUE(anyLineHas(log.take(), L"wrong Root: other"));
    ASSERT_TRUE(parser.saveDocument());
    EXPECT_EQ(read(file).find("alice"), std::string::npos);
}

}  // namespace
}  // namespace VL::UiData
