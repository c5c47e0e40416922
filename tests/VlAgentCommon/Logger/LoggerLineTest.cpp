/*
 * Checks what a single logging call turns into: the columns of its line, whether file or debugger
 * gets it, how it is cut or escaped, and how settings steer this. Most tests init the fixture's
 * Logger, log, and read the file straight away, so they rely on a line being in the file when the
 * call returns. Where a test loops over Logger settings, it resets the Logger, sets the stem again
 * and removes the old file before init, so that lines of one case can't count for the next. The
 * call-site test needs no Logger and feeds decorated function names to the derivation directly.
 */
#include <algorithm>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "LoggerFixture.h"
#include "VlAgentCommon/Enums/Enums.h"

using VL::Enums::LogLevel;
using VL::Test::LoggerFixture;

namespace {

// Ids are padded to five digits but never cut: 42 shows as [00042], 123456 as [123456].
const std::string kTid = "\\[\\d{5,}\\]";

// Functions whose own decorated names feed the call-site derivation.
namespace Outer::Inner {
struct Widget {
    // A constructor's decorated name has no return type, so the derivation can't count on one
    // being there.
    Widget() : built(__PRETTY_FUNCTION__) {}
    const char* method(int) const { return __PRETTY_FUNCTION__; }
    // GCC puts the template arguments after the parameter list, as in "[with T = ...]"; the
    // derived name has to lose them as well.
    template <class T>
    const char* generic(T) { return __PRETTY_FUNCTION__; }
    const char* operator()(int) { return __PRETTY_FUNCTION__; }
    // The bool result leaves no way to return the name, so it goes into last, which the caller
    // must copy before another member overwrites it.
    explicit operator bool() const {
        last = __PRETTY_FUNCTION__;
        return false;
    }
    // The return type holds a comma and a space itself, so cutting the decorated name at its first
    // space would give a wrong result.
    std::map<int, int> mapped() {
        last = __PRETTY_FUNCTION__;
        return {};
    }
    static inline const char* last = nullptr;
    // The decorated name is that of the lambda's call operator, yet the expected call site is the
    // enclosing function.
    const char* lambdaInside() {
        return [] { return __PRETTY_FUNCTION__; }();
    }
    const char* built;
};
const char* freeFunction(const std::wstring&) { return __PRETTY_FUNCTION__; }
}  // namespace Outer::Inner

// The macros are used inside a class so that the call site has a class qualifier to show.
struct Macro {
    void logSomething() { VL_LOG(LogLevel::WARN, LogCategory::STORE, L"from %s", L"macro"); }
    void logPlain() { VL_LOG_PLAIN(2, L"plain %d", 7); }
};

}  // namespace

TEST_F(LoggerFixture, LineHasTimeMarkerLevelThreadCategoryMessageAndCallSite) {
    // XST-02 is two hours ahead of UTC, so 08:00:01 UTC must appear as 10:00:01 with the marker
    // [UTC+0200].
    setTimeZone("XST-02");
    fixClock(1468569601, 123456);
    init();
    Logger::instance().Log(LogLevel::INFO, L"src\\File", L"Class::method", 123, LogCategory::CORE, L"text %d %S", 5,
                           "narrow");
    // LogPlain takes no category, and its line goes from the thread column straight to the
    // message.
    Logger::instance().LogPlain(3, L"src\\File", L"Class::method", 124, L"plain");
    // The clock changes only while no Logger thread reads it.
    Logger::instance().resetForTests();
    Logger::instance().setStem(L"Keelhold");
    // With zero microseconds the fraction disappears altogether instead of showing as .000000.
    fixClock(1468569601, 0);
    init();
    // The log file was not removed in between, so this line is appended as the third one; category
    // 11 shows as ADAPTER.
    Logger::instance().Log(2, L"src\\File", L"Class::method", 125, 11, L"whole second");

    const auto lines = fileLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("\\[2016-Jul-15 10:00:01\\.123456\\]\\[UTC\\+0200\\]\\[INFO \\]" + kTid +
                                                      "\\[CORE      \\] text 5 narrow  \\[Class::method\\]"
                                                      "\\[src\\\\File\\(123\\)\\]")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("\\[2016-Jul-15 10:00:01\\.123456\\]\\[UTC\\+0200\\]\\[ERROR\\]" +
                                                      kTid + " plain  \\[Class::method\\]\\[src\\\\File\\(124\\)\\]")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("\\[2016-Jul-15 10:00:01\\]\\[UTC\\+0200\\]\\[WARN \\]" + kTid +
                                                      "\\[ADAPTER   \\] whole second  .*")))
        << lines[2];
}

TEST_F(LoggerFixture, ThreadColumnIsTheCallingThreadsOwnId) {
    init();
    // The message carries the kernel's thread id too, which gives the test a value to compare the
    // column with that doesn't come from the Logger.
    const auto logHere = [] {
        Logger::instance().Log(1, L"src\\F", L"f", 1, 0, L"from %u", static_cast<unsigned>(::gettid()));
        Logger::instance().LogPlain(1, L"src\\F", L"f", 2, L"plain from %u", static_cast<unsigned>(::gettid()));
    };
    logHere();
    std::thread other(logHere);
    other.join();

    const auto lines = fileLines();
    ASSERT_EQ(lines.size(), 4u);
    std::vector<std::string> ids;
    for (const auto& line : lines) {
        const std::size_t from = line.find("from ");
        ASSERT_NE(from, std::string::npos) << line;
        // stoul stops at the first character that isn't a digit, so the rest of the line does no
        // harm.
        const unsigned tid = static_cast<unsigned>(std::stoul(line.substr(from + 5)));
        const std::string column = VL::Platform::formatNarrowString("[%05u]", tid);
        // Category 0 puts the CORE column between thread and message; plain lines have only a
        // space there.
        EXPECT_NE(line.find("[INFO ]" + column + (line.find("plain") == std::string::npos ? "[CORE      ] " : " ")),
                  std::string::npos)
            << line;
        ids.push_back(column);
    }
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[2], ids[3]);
    EXPECT_NE(ids[0], ids[2]);
}

// POSIX zone offsets count westwards while the marker counts eastwards, so the sign flips:
// IST-05:30 gives +0530 and NST+03:30 gives -0330.
TEST_F(LoggerFixture, UtcMarkerFollowsTheTimeZone) {
    const struct {
        const char* tz;
        const char* marker;
    } cases[] = {
        {"UTC0", "[UTC+0000]"}, {"IST-05:30", "[UTC+0530]"}, {"NST+03:30", "[UTC-0330]"}, {"EST+05", "[UTC-0500]"},
    };
    for (const auto& c : cases) {
        Logger::instance().resetForTests();
        Logger::instance().setStem(L"Keelhold");
        std::filesystem::remove(logFile());
        setTimeZone(c.tz);
        init();
        Logger::instance().Log(1, L"src\\F", L"f", 1, 0, L"x");
        const auto lines = fileLines();
        ASSERT_EQ(lines.size(), 1u) << c.tz;
        EXPECT_NE(lines[0].find(std::string("]") + c.marker + "[INFO ]"), std::string::npos) << c.tz << ": " << lines[0];
    }
}

TEST_F(LoggerFixture, ThresholdDecidesTheFileAndTheSwitchTheDebugger) {
    // File and debugger are decided separately: level 0 under INFO stays out of the file but
    // reaches the debugger when the switch is on. An empty threshold acts like INFO, dropping
    // level 0 and writing level 1.
    const struct {
        const wchar_t* threshold;
        bool debugSwitch;
        int level;
        bool inFile;
        bool inDebugger;
    } cases[] = {
        {L"INFO", false, 0, false, false}, {L"INFO", true, 0, false, true}, {L"INFO", false, 1, true, false},
        {L"INFO", true, 3, true, true},    {L"ERROR", false, 2, false, false}, {L"DEBUG", false, 0, true, false},
        {L"", false, 0, false, false},     {L"", false, 1, true, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index++);
        Logger::instance().resetForTests();
        Logger::instance().setStem(L"Keelhold");
        std::filesystem::remove(logFile());
        setDebugSwitch(c.debugSwitch);
        init(c.threshold);
        // Counting from here leaves out whatever init itself sent to the debugger.
        const std::size_t debugBefore = debugOutput().size();
        Logger::instance().Log(c.level, L"src\\F", L"f", 1, 0, L"probe");
        const auto lines = fileLines();
        EXPECT_EQ(lines.size(), c.inFile ? 1u : 0u);
        const auto debug = debugOutput();
        ASSERT_EQ(debug.size() - debugBefore, c.inDebugger ? 1u : 0u);
        if (c.inDebugger) {
            EXPECT_NE(debug.back().find(L" probe  [f][src\\F(1)]\n"), std::wstring::npos);
        }
        if (c.inFile && c.inDebugger) {
            // Both places get the same text, but the debugger's line ends in a bare LF. The file's
            // CR LF was already taken off by splitLines.
            EXPECT_EQ(toUtf8(debug.back()), lines[0] + "\n");
        }
    }
}

TEST_F(LoggerFixture, BeforeInitLinesReachOnlyTheDebugger) {
    setDebugSwitch(true);
    Logger::instance().Log(3, L"src\\F", L"f", 1, 0, L"early");
    EXPECT_EQ(debugOutput().size(), 1u);
    EXPECT_TRUE(folderNames().empty());
    // The level stays at -1 until Init chooses one; the debugger path works without it.
    EXPECT_EQ(Logger::instance().level(), -1);
}

TEST_F(LoggerFixture, LongMessagesAreCutAndTheLineNeverExceeds2047Characters) {
    setDebugSwitch(true);
    init();
    Logger::instance().Log(1, L"src\\F", L"f", 1, 0, L"%s", std::wstring(3000, L'x'));
    const auto lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    // The message alone is longer than the limit, so the call site at the end is lost and the last
    // character is an x. The CR LF still follows in the file, or splitLines would have added its
    // mark and changed the size.
    EXPECT_EQ(lines[0].size(), 2047u);
    EXPECT_EQ(lines[0].back(), 'x');
    // The mirrored line loses its line break to the terminator, as with the bounded formatter.
    const auto debug = debugOutput();
    EXPECT_EQ(std::count(debug.begin(), debug.end(), fromUtf8(lines[0])), 1);
}

TEST_F(LoggerFixture, ControlCharactersInArgumentsCannotForgeLines) {
    init();
    // The argument imitates a complete ERROR line after a CR LF. With the break escaped it stays
    // inside one line, so three calls give three lines.
    Logger::instance().Log(1, L"src\\F", L"f", 1, 0, L"opened %s",
                           L"a\r\n[2016-Jul-15 10:00:01][UTC+0000][ERROR][00001][CORE      ] forged\tz\x1b");
    Logger::instance().Log(1, L"src\\F", L"f", 2, 0, L"umlaut \u00e4 stays");
    // Breaks and reorderings a terminal or viewer would show as a new or another line.
    Logger::instance().Log(1, L"src\\F", L"f", 3, 0, L"name %s",
                           L"a\u0085b\u2028c\u202ed\u2066e\u200bf");
    const auto lines = fileLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("name a\\x85b\\u{2028}c\\u{202E}d\\u{2066}e\\u{200B}f"), std::string::npos) << lines[2];
    EXPECT_NE(lines[0].find("opened a\\r\\n[2016-Jul-15"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("forged\\x09z\\x1B  [f]"), std::string::npos) << lines[0];
    // An ordinary letter outside ASCII isn't escaped; U+00E4 is written as its UTF-8 bytes C3 A4.
    EXPECT_NE(lines[1].find("umlaut \xc3\xa4 stays"), std::string::npos);
}

TEST_F(LoggerFixture, UnformattableLinesAreReplacedByAWarning) {
    init();
    Logger::instance().Log(7, L"src\\F", L"f", 9, 0, L"level without text");
    Logger::instance().Log(1, L"src\\F", L"f", 10, 12, L"category out of range");
    Logger::instance().Log(-5, L"src\\F", L"f", 11, 0, L"below every threshold");
    const auto lines = fileLines();
    // Level 7 and category 12 each give a replacement line, but level -5 lies below the threshold
    // and is dropped without one, hence two lines for three calls.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_NE(line.find("[WARN ]"), std::string::npos) << line;
        EXPECT_NE(line.find(" WARNING!!!  Exception occurs in debug logging... Original log has been replaced. "
                            "Error message = "),
                  std::string::npos)
            << line;
    }
    // The replacement keeps the original call's function, file and line, so the faulty call can
    // still be found.
    EXPECT_NE(lines[0].find(" [f][src\\F(9)]"), std::string::npos) << lines[0];
}

TEST_F(LoggerFixture, SettingsChangeTheLevelAndIgnoreImpossibleValues) {
    init(L"INFO", 5, 14);
    EXPECT_EQ(Logger::instance().level(), 1);

    Logger::instance().settings(21, 7, L"DEBUG");
    EXPECT_EQ(Logger::instance().level(), 0);
    EXPECT_EQ(Logger::instance().keepDays(), 21);
    EXPECT_EQ(Logger::instance().maxSizeMegabytes(), 7);

    Logger::instance().settings(0, -1, L"DEBUG");   // nothing to purge by, no negative size
    EXPECT_EQ(Logger::instance().keepDays(), 21);
    EXPECT_EQ(Logger::instance().maxSizeMegabytes(), 7);

    // An unknown level throws and leaves the old one in force. The call writes no line either: the
    // three lines below come from the two earlier calls.
    EXPECT_THROW(Logger::instance().settings(21, 7, L"LOUD"), std::out_of_range);
    EXPECT_EQ(Logger::instance().level(), 0);

    const auto lines = fileLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[INFO ]" ), std::string::npos);
    EXPECT_NE(lines[0].find("[GENERAL   ] Assigned 21, received 21, purgeInfo 21  [Logger::settings][src\\"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("[ERROR]"), std::string::npos);
    EXPECT_NE(lines[1].find("] --------------- Not an error! The log level was changed from INFO to DEBUG.  "
                            "[Logger::settings]"),
              std::string::npos)
        << lines[1];
    // No level change the second time, and the ignored keep days show as received.
    EXPECT_NE(lines[2].find("Assigned 0, received 21, purgeInfo 21"), std::string::npos) << lines[2];
}

TEST_F(LoggerFixture, InitRejectsUnknownLevelsAndCreatesNestedFolders) {
    LoggerSettings settings;
    // Backslashes in the setting act as separators, so Init has to create three nested folders
    // here, none of which exists yet.
    settings.logFolder = fromUtf8((_dir.path() / "a").string()) + L"\\b\\vl_logs\\";
    settings.level = L"VERBOSE";
    // A rejected level must not spoil the Logger: the same instance takes the corrected settings
    // without a reset in between.
    EXPECT_THROW(Logger::instance().Init(settings), std::out_of_range);
    settings.level = L"WARN";
    Logger::instance().Init(settings);
    EXPECT_EQ(Logger::instance().level(), 2);
    const auto folder = _dir.path() / "a" / "b" / "vl_logs";
    EXPECT_EQ(Logger::instance().logFilePath(), fromUtf8((folder / "Keelhold.log").string()));
    EXPECT_TRUE(std::filesystem::exists(folder / "Keelhold.log"));   // prepared by Init
    // Masking leaves just the write bit for others, which the created folder must not have.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::others_write,
              std::filesystem::perms::none);
}

TEST_F(LoggerFixture, LinesAreNotWrittenThroughASymlinkedLogFile) {
    const auto target = _dir.path() / "elsewhere.txt";
    std::ofstream(target) << "";
    // The link occupies the log's path before Init prepares the file. The target starts out empty,
    // so any text in it later would have come through the link.
    std::filesystem::create_symlink(target, logFile());
    init();
    Logger::instance().Log(1, L"src\\F", L"f", 1, 0, L"secret");
    EXPECT_EQ(readFile(target), "");
}

TEST_F(LoggerFixture, MacrosPassTheSourceFileAndQualifiedFunction) {
    init();
    Macro macro;
    macro.logSomething();
    macro.logPlain();
    const auto lines = fileLines();
    ASSERT_EQ(lines.size(), 2u);
    // The file column shows only the base name behind src\, and the line number is matched as
    // digits so that edits to this file don't break the test.
    EXPECT_TRUE(std::regex_search(lines[0], std::regex("\\[WARN \\]" + kTid +
                                                       "\\[STORE     \\] from macro  \\[\\{anonymous\\}::Macro::"
                                                       "logSomething\\]\\[src\\\\LoggerLineTest\\.cpp\\(\\d+\\)\\]$")))
        << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(kTid + " plain 7  \\[\\{anonymous\\}::Macro::logPlain\\]")))
        << lines[1];
}

TEST(LoggerCallSite, FunctionNamesLoseReturnTypeAndParameters) {
    using namespace Outer::Inner;
    Widget widget;
    // The casts only run the operator for its effect on last, which is copied before mapped
    // overwrites it.
    static_cast<void>(static_cast<bool>(widget));
    const std::string conversion = Widget::last;
    static_cast<void>(widget.mapped());
    const std::string mapped = Widget::last;
    // Most names come from the compiler; the last two are written by hand to cover a name without
    // any qualifier and an operator whose < must not be taken for a template bracket.
    const struct {
        std::string pretty;
        const wchar_t* expected;
    } cases[] = {
        {widget.method(1), L"{anonymous}::Outer::Inner::Widget::method"},
        {widget.generic(std::wstring()), L"{anonymous}::Outer::Inner::Widget::generic"},
        {widget(1), L"{anonymous}::Outer::Inner::Widget::operator()"},
        {widget.built, L"{anonymous}::Outer::Inner::Widget::Widget"},
        {widget.lambdaInside(), L"{anonymous}::Outer::Inner::Widget::lambdaInside"},
        {freeFunction(L""), L"{anonymous}::Outer::Inner::freeFunction"},
        {conversion, L"{anonymous}::Outer::Inner::Widget::operator bool"},
        {mapped, L"{anonymous}::Outer::Inner::Widget::mapped"},
        {"int main()", L"main"},
        {"bool operator<(const A&, const A&)", L"operator<"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VL::LoggerDetail::qualifiedFunctionName(c.pretty.c_str()), c.expected) << c.pretty;
    }
    EXPECT_EQ(VL::LoggerDetail::sourceFileText("/work/main/src/Keelhold/Core/Core.cpp"), L"src\\Core.cpp");
    EXPECT_EQ(VL::LoggerDetail::sourceFileText("Core.cpp"), L"src\\Core.cpp");
}

TEST_F(LoggerFixture, DbgPrintWritesOnlyWhileTheSwitchIsOn) {
    DbgPrint("off %d\n", 1);
    EXPECT_TRUE(debugOutput().empty());
    setDebugSwitch(true);
    DbgPrint("on %d %s\n", 2, "narrow");
    DbgPrintW(L"wide %s\n", L"text");
    // A text of 2049 characters is too long for either function. Unlike a log line it isn't cut
    // but replaced as a whole by a notice.
    DbgPrint("%s", std::string(2049, 'n'));
    DbgPrintW(L"%s", std::wstring(2049, L'w'));
    const auto out = debugOutput();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], L"on 2 narrow\n");
    EXPECT_EQ(out[1], L"wide text\n");
    EXPECT_EQ(out[2], L"[DbgPrint] Buffer to small...\n");
    EXPECT_EQ(out[3], L"[DbgPrintW] Buffer to small...\n");
}
