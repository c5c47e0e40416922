// MimeReader::initialize: the version check, whole-body loading and the debug copy.
#include "MimeReaderFixtures.h"

#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <streambuf>

namespace {

using namespace VL::Test;
namespace Registry = VL::Platform::Registry;
namespace Entities = VL::DBAdapter::Entities;

class MimeReaderTest : public MimeReaderTestBase {};

TEST_F(MimeReaderTest, AcceptsVersionsFromTwoOneBelowThree)
{
    struct Case {
        const char* version;
        bool accepted;
    };
    const Case cases[] = {
        {"2.1", true},    {"2.10", true},  {"2.9.7", true}, {"2.1.0", true},  {"2.99999", true},
        {"2.1x", true},  // a piece is read by std::stoi rules: trailing text is ignored
        {"3", false},     {"3.0", false},  {"3.0.0", false}, {"2", false},    {"2.0.9", false},
        {"2.x", false},   {"2..1", false}, {".2.1", false},  {"2.1.", false}, {"2.-1", false},
        {"1.9", false},   {"99999999999.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(_reader.isSupportedVersion(c.version), c.accepted);
        EXPECT_EQ(initialize(reply({properties()}, c.version)), c.accepted);
        EXPECT_EQ(hasLog(L"Ignoring response.", L"ERROR"), !c.accepted);
        _log.take();
    }
}

TEST_F(MimeReaderTest, MissingVersionRefusesWithTheRequiredFieldErrorOnly)
{
    ReplyPart root = container("multipart/mixed", {properties()});
    EXPECT_FALSE(initialize(root.text()));
    EXPECT_TRUE(hasLog(L"Required field 'VLMX-Transfer-Format-Version' is not found in the response.", L"ERROR"));
    EXPECT_FALSE(hasLog(L"Ignoring response."));

    // Present but empty refuses as well.
    root.fields.insert(root.fields.begin(), {"VLMX-Transfer-Format-Version", ""});
    EXPECT_FALSE(initialize(root.text()));
}

TEST_F(MimeReaderTest, RefusesWhatIsNotOneWholeMessage)
{
    const std::string good = reply({properties()});
    ASSERT_TRUE(initialize(good));
    struct Case {
        const char* name;
        std::string text;
        const wchar_t* error;
    };
    const Case cases[] = {
        {"empty body", "", L"Empty buffer on trying to parse the MIME."},
        {"text after the closing boundary line", good + "x", L"The MIME library couldn't load the buffer."},
        {"no line end at all", "VLMX-Transfer-Format-Version: 2.1", L"The MIME library couldn't load the buffer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(initialize(c.text));
        EXPECT_TRUE(hasLog(c.error, L"ERROR"));
        // A refused reply leaves nothing to parse, also after an earlier good one.
        Entities::SettingsEntity row = userRow();
        EXPECT_FALSE(_reader.parseSettings(row));
        _log.take();
    }
}

TEST_F(MimeReaderTest, ParsingBeforeInitializeFindsNothing)
{
    Entities::SettingsEntity row = userRow();
    VL::MIME::MimeReader::Records<Entities::PolicyRulesEntity> rules;
    VL::MIME::MimeReader::Records<Entities::ListsEntity> lists;
    VL::MIME::MimeReader::Records<Entities::CertificateListsEntity> certificates;
    VL::MIME::MimeReader::Records<Entities::HashListsEntity> hashes;
    VL::MIME::MimeReader::Records<Entities::PathListsEntity> paths;
    EXPECT_FALSE(_reader.parseSettings(row));
    EXPECT_EQ(row, userRow());
    EXPECT_FALSE(_reader.parsePolicyRules(row, rules));
    EXPECT_TRUE(_reader.parseLists(lists, certificates, hashes, paths));
    EXPECT_TRUE(rules.empty() && lists.empty());
}

class MimeReaderDebugCopyTest : public MimeReaderTestBase {
protected:
    void SetUp() override
    {
        MimeReaderTestBase::SetUp();
        std::filesystem::create_directories(_app.path() / "vl_logs");
        ASSERT_TRUE(Registry::writeValue(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent", L"Application Path",
                                         Registry::Value::string(fromUtf8(_app.path().string()))));
        _copy = _app.path() / "vl_logs" / ("MimeDownload_" + toUtf8(_row.UserUUID) + ".txt");
    }
    static std::string contents(const std::filesystem::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static unsigned mode(const std::filesystem::path& file)
    {
        struct stat st {};
        return ::lstat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    TempDir _app;
    std::filesystem::path _copy;
};

TEST_F(MimeReaderDebugCopyTest, WritesTheReplyOwnerOnlyWithThePasswordMasked)
{
    ReplyPart props = properties();
    props.set("Proxy-Auth-Password", "first-line\r\n\tcontinued-secret");
    props.set("Proxy-Address", "http://bob:hunter2@proxy.example:3128");
    const std::string text = reply({props});
    {
        // An older copy, readable by all and longer than the new one, is narrowed and replaced.
        std::ofstream(_copy) << std::string(text.size() + 100, 'x');
        std::filesystem::permissions(_copy, std::filesystem::perms(0644));
    }
    ASSERT_TRUE(initialize(text, true));
    EXPECT_TRUE(hasLog(L"TODO: writing the MIME input to '", L"INFO"));
    EXPECT_EQ(mode(_copy), 0600u);
    const std::string copy = contents(_copy);
    EXPECT_EQ(copy.find("first-line"), std::string::npos);
    EXPECT_EQ(copy.find("continued-secret"), std::string::npos);
    EXPECT_EQ(copy.find("hunter2"), std::string::npos);
    EXPECT_NE(copy.find("Proxy-Auth-Password: <redacted>\r\nOnline-Validation-Interval-Seconds: 60\r\n"),
              std::string::npos);
    EXPECT_NE(copy.find("Proxy-Address: http://<redacted>@proxy.example:3128\r\n"), std::string::npos);
    // Everything else is the reply as received.
    std::string expected = text;
    expected.replace(expected.find("first-line"), std::string("first-line\r\n\tcontinued-secret").size(), "<redacted>");
    expected.replace(expected.find("bob:hunter2"), std::string("bob:hunter2").size(), "<redacted>");
    EXPECT_EQ(copy, expected);
}

TEST(MimeReaderMaskTest, MasksOnlyTheSecretFieldsValues)
{
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"Proxy-Auth-Password: x\r\n", "Proxy-Auth-Password: <redacted>\r\n"},
        {"proxy-auth-password :x\n\tmore\n next\nA: b\n", "proxy-auth-password : <redacted>\nA: b\n"},
        {"Proxy-Auth-Password:", "Proxy-Auth-Password: <redacted>"},
        {"Proxy-Auth-Passwords: x\r\n", "Proxy-Auth-Passwords: x\r\n"},
        {"Proxy-Address: u:p@h:1/x@y\r\n", "Proxy-Address: <redacted>@h:1/x@y\r\n"},
        {"Proxy-Address: https://h:1\r\n", "Proxy-Address: https://h:1\r\n"},
        {"X: Proxy-Auth-Password: y\r\n", "X: Proxy-Auth-Password: y\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(VL::MIME::maskSecretFields(c.in), c.out) << c.in;
}

// A stream whose reading fails with an exception, as a broken transfer buffer would.
class ThrowingBuffer : public std::streambuf {
protected:
    int_type underflow() override { throw std::runtime_error("stream broke"); }
};

TEST_F(MimeReaderTest, AnExceptionWhileReadingIsAFailureNotAThrow)
{
    ThrowingBuffer buffer;
    std::istream in(&buffer);
    bool ok = true;
    EXPECT_NO_THROW(ok = _reader.initialize(in, &_row, false));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(hasLog(L"stream broke", L"ERROR"));
}

TEST_F(MimeReaderDebugCopyTest, NeverWritesThroughALink)
{
    const std::filesystem::path target = _app.path() / "elsewhere";
    std::ofstream(target) << "keep";
    std::filesystem::create_symlink(target, _copy);
    EXPECT_TRUE(initialize(reply({properties()}), true));
    EXPECT_EQ(contents(target), "keep");
    EXPECT_TRUE(hasLog(L"Couldn't write the MIME input to", L"WARN"));
}

TEST_F(MimeReaderDebugCopyTest, NoCopyWithoutTheFlag)
{
    EXPECT_TRUE(initialize(reply({properties()}), false));
    EXPECT_FALSE(std::filesystem::exists(_copy));
}

}  // namespace
