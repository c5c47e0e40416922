// The window program's building blocks without a display: the path record, the command line, the page
// URL, what a navigation asks for, and where the window goes for each panel edge.
#include <wx/cmdline.h>
#include <wx/msgout.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Chimebox/Desktop.h"
#include "Chimebox/Navigation.h"
#include "Chimebox/Options.h"
#include "Chimebox/PageUrl.h"
#include "Chimebox/UiSettings.h"

using namespace VL::Chimebox;

// The four folder spellings, with or without a closing slash or a stray closing quote, must all
// come out as "/opt/vl/vl_ui/web/", because file names are appended to it directly. An empty l10n
// falls back to l10n/en.xml under that folder even though the locale passed here is "de"; a given
// l10n path is kept as it is.
TEST(UiSettings, DerivesTheFilesFromTheFolders)
{
    struct Case {
        std::wstring uipath, l10n;
        std::wstring wantUipath, wantL10n;
    };
    const std::vector<Case> cases = {
        {L"/opt/vl/vl_ui/web", L"", L"/opt/vl/vl_ui/web/", L"/opt/vl/vl_ui/web/l10n/en.xml"},
        {L"/opt/vl/vl_ui/web/", L"", L"/opt/vl/vl_ui/web/", L"/opt/vl/vl_ui/web/l10n/en.xml"},
        {L"/opt/vl/vl_ui/web\"", L"", L"/opt/vl/vl_ui/web/", L"/opt/vl/vl_ui/web/l10n/en.xml"},
        {L"/opt/vl/vl_ui/web/\"", L"/home/a/l10n/de.xml", L"/opt/vl/vl_ui/web/", L"/home/a/l10n/de.xml"},
    };
    for (const Case& c : cases) {
        UiSettings settings;
        ASSERT_TRUE(settings.set(L"unused", c.uipath, L"notification.html", L"/home/a/web/", 420, 240, 77, c.l10n, L"de"));
        EXPECT_EQ(settings.get(L"uipath"), c.wantUipath);
        EXPECT_EQ(settings.get(L"l10n"), c.wantL10n);
        // Both data files hang off the user's web folder, not the installed one: "/home/a/web/"
        // plus "data/configuration.xml".
        EXPECT_EQ(settings.get(L"config"), L"/home/a/web/data/configuration.xml");
        EXPECT_EQ(settings.get(L"event"), L"/home/a/web/data/event-log.xml");
        EXPECT_EQ(settings.get(L"page"), L"notification.html");
        EXPECT_EQ(settings.get(L"locale"), L"de");
        EXPECT_EQ(settings.getNumber(L"x"), 420);
        EXPECT_EQ(settings.getNumber(L"y"), 240);
        EXPECT_EQ(settings.getNumber(L"parent"), 77);
    }
}

// An empty uipath makes set() return false and leaves nothing behind: config stays empty although
// the user folder was given. Asking for a key that has no value is no error either; get() answers
// with an empty string and getNumber() with 0.
TEST(UiSettings, RefusesAnEmptyFolderAndAnswersUnknownKeysEmpty)
{
    UiSettings settings;
    EXPECT_FALSE(settings.set(L"unused", L"", L"about.html", L"/home/a/web/", 1, 2, 3, L"", L"en"));
    EXPECT_EQ(settings.get(L"config"), L"");
    EXPECT_EQ(settings.get(L"l10n"), L"");
    EXPECT_EQ(settings.get(L"messagepath"), L"");   // stored, but not a key of this program
    EXPECT_EQ(settings.get(L"userpath"), L"");
    EXPECT_EQ(settings.getNumber(L"width"), 0);
}

namespace {

// When ok is false the options are default-made, so a refused line shows x 0 and an empty uipath.
struct Parsed {
    bool ok;
    Options options;
};

// Runs one command line through the real option table. The words are taken by value because the
// program name is put in front and wxCmdLineParser wants writable char pointers.
Parsed parse(std::vector<std::string> words)
{
    // The parser reports a refused line there, as the program's own application does.
    static wxMessageOutputStderr toStderr;
    // wxMessageOutput keeps this pointer after the function returns, which is why the object is
    // static.
    wxMessageOutput::Set(&toStderr);
    words.insert(words.begin(), "Chimebox.exe");
    std::vector<char*> argv;
    // These pointers lead into the strings of words, so words must not change from here on. The
    // closing null follows the convention of main() and is not counted in the size passed to the
    // parser.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    wxCmdLineParser parser(static_cast<int>(words.size()), argv.data());
    describeOptions(parser);
    // The false keeps the parser from printing its usage text. Parse() gives 0 only for an
    // accepted line; a syntax error and a request for help both count as refused.
    const bool ok = parser.Parse(false) == 0;
    return {ok, ok ? readOptions(parser) : Options{}};
}

}  // namespace

// The l10n value holds a space and needs no quotes, since each word is already a separate
// argument.
TEST(Options, ReadsTheLineTraydenWrites)
{
    const Parsed p = parse({"--messagepath=unused", "--path=/opt/vl/vl_ui/web", "--page=notification.html", "--x=420",
                            "--y=240", "--locale=de", "--l10n=/home/a b/l10n/de.xml", "--parent=4242"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.options.messagepath, L"unused");
    EXPECT_EQ(p.options.uipath, L"/opt/vl/vl_ui/web");
    EXPECT_EQ(p.options.page, L"notification.html");
    EXPECT_EQ(p.options.l10n, L"/home/a b/l10n/de.xml");
    EXPECT_EQ(p.options.locale, L"de");
    EXPECT_EQ(p.options.x, 420);
    EXPECT_EQ(p.options.y, 240);
    EXPECT_EQ(p.options.parent, 4242);
}

// A value may follow "=" or be the next word, and long names work with one dash too. A bad number
// does not refuse the line: "wide" gives 0, "12px" gives 12, and 99999999999 does not fit 32 bits
// and gives 0. An empty line also parses, with an empty uipath, so a missing folder has to be
// caught later. An unknown option or a stray word refuses the whole line.
TEST(Options, TakesBothValueFormsAndTurnsBadNumbersIntoZero)
{
    struct Case {
        std::vector<std::string> words;
        bool ok;
        std::int32_t x;
        std::wstring uipath;
    };
    const std::vector<Case> cases = {
        {{"--path", "/w", "--x", "300"}, true, 300, L"/w"},
        {{"-path", "/w", "-x", "300"}, true, 300, L"/w"},
        {{"--path=/w"}, true, 0, L"/w"},
        {{"--path=/w", "--x=wide"}, true, 0, L"/w"},
        {{"--path=/w", "--x=12px"}, true, 12, L"/w"},
        {{"--path=/w", "--x=99999999999"}, true, 0, L"/w"},
        {{}, true, 0, L""},
        {{"--path=/w", "--colour=red"}, false, 0, L""},
        {{"--path=/w", "stray"}, false, 0, L""},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.words);
        EXPECT_EQ(p.ok, c.ok) << c.words.size();
        EXPECT_EQ(p.options.x, c.x);
        EXPECT_EQ(p.options.uipath, c.uipath);
    }
}

// Leading blanks and a sign are taken, and reading ends at the first character that is no digit,
// so "3.5" is 3. Out of range gives 0 and not the nearest limit: 2147483647 is kept, 2147483648
// becomes 0.
TEST(Options, DecimalText)
{
    const std::vector<std::pair<std::wstring, std::int32_t>> cases = {
        {L"0", 0}, {L"632", 632}, {L" 17", 17}, {L"-5", -5}, {L"+8", 8}, {L"3.5", 3}, {L"", 0},
        {L"x1", 0}, {L"2147483647", 2147483647}, {L"2147483648", 0}, {L"-2147483649", 0},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(decimalOrZero(text), value) << std::string(text.begin(), text.end());
}

TEST(PageUrl, EncodesThePathsSoNoFolderNameCutsTheUrl)
{
    struct Case {
        std::wstring uipath, page, datapath, url;
    };
    const std::vector<Case> cases = {
        {L"/opt/vl/vl_ui/web/", L"notification.html", L"/home/ann/.config/Corvane/VlAgent/web/",
         L"file:///opt/vl/vl_ui/web/notification.html?&userPath=/home/ann/.config/Corvane/VlAgent/web/"},
        {L"/opt/my vl/#1/", L"log.html", L"/home/a&b=c?d%/web/",
         L"file:///opt/my%20vl/%231/log.html?&userPath=/home/a%26b%3Dc%3Fd%25/web/"},
        {L"/opt/\u00e9t\u00e9/", L"a+b.html", L"/home/\u4e2d/web/",
         L"file:///opt/%C3%A9t%C3%A9/a%2Bb.html?&userPath=/home/%E4%B8%AD/web/"},
        // A page with a query of its own keeps it; the folder is appended to it.
        {L"/w/", L"about.html?&selftest=1", L"/h/web/", L"file:///w/about.html?&selftest=1&userPath=/h/web/"},
        {L"/w/", L"about.html?x=<b>#", L"/h/web/", L"file:///w/about.html?x=%3Cb%3E%23&userPath=/h/web/"},
    };
    for (const Case& c : cases) EXPECT_EQ(pageUrl(c.uipath, c.page, c.datapath), c.url);
    // The tail is the same URL without the scheme and the installed folder.
    EXPECT_EQ(pageTail(L"about.html", L"/h/web/"), L"about.html?&userPath=/h/web/");
}

TEST(Navigation, TellsWhatAUrlAsksFor)
{
    const std::vector<std::pair<std::wstring, PageNavigation>> cases = {
        {L"about:blank#close", PageNavigation::Close},
        {L"file:///w/close", PageNavigation::Close},
        {L"about:blank#legal", PageNavigation::Legal},
        {L"file:///w/log.html?&userPath=/h/web/", PageNavigation::LogPage},
        {L"file:///w/notification.html?&userPath=/h/web/", PageNavigation::Other},
        {L"file:///w/close.html", PageNavigation::Other},
        {L"lose", PageNavigation::Other},
        {L"", PageNavigation::Other},
    };
    for (const auto& [url, kind] : cases)
        EXPECT_EQ(classifyNavigation(url), kind) << std::string(url.begin(), url.end());
    EXPECT_EQ(logPageOf(L"file:///w/log.html?&userPath=/h/web/"), L"log.html?&userPath=/h/web/");
}

// The panel's edge is the side where the work area falls short of the screen, and its thickness is
// the gap: a work area 1220 wide on a 1280 screen gives Right and 60. With no gap, or no known
// work area, the edge is Bottom with thickness 0. For the bottom panel the window lands at x =
// 1280 - 400 - 7 = 873 and y = 760 - 300 - 7 = 453.
TEST(Desktop, PutsTheWindowInTheCornerNextToThePanel)
{
    const ScreenRect screen{0, 0, 1280, 800};
    struct Case {
        const char* name;
        std::optional<ScreenRect> work;
        Desktop::Edge edge;
        int thickness, x, y;
    };
    // A 400 x 300 window, 7 pixels from the panel and the screen edge.
    const std::vector<Case> cases = {
        {"bottom panel", ScreenRect{0, 0, 1280, 760}, Desktop::Bottom, 40, 1280 - 400 - 7, 760 - 300 - 7},
        {"no panel", ScreenRect{0, 0, 1280, 800}, Desktop::Bottom, 0, 1280 - 400 - 7, 800 - 300 - 7},
        {"top panel", ScreenRect{0, 30, 1280, 770}, Desktop::Top, 30, 1280 - 400 - 7, 30 + 7},
        {"left panel", ScreenRect{48, 0, 1232, 800}, Desktop::Left, 48, 48 + 7, 800 - 300 - 7},
        {"right panel", ScreenRect{0, 0, 1220, 800}, Desktop::Right, 60, 1220 - 400 - 7, 800 - 300 - 7},
        {"work area unknown", std::nullopt, Desktop::Bottom, 0, 1280 - 400 - 7, 800 - 300 - 7},
    };
    for (const Case& c : cases) {
        const Desktop d(400, 300, screen, c.work);
        EXPECT_EQ(d.edge(), c.edge) << c.name;
        EXPECT_EQ(d.thickness(), c.thickness) << c.name;
        EXPECT_EQ(d.x(), c.x) << c.name;
        EXPECT_EQ(d.y(), c.y) << c.name;
    }
}

// The origin has to be added to the position: x is 1280 + 1024 - 200 - 7 = 2097, while leaving it
// out would give 817, a place on the first screen.
TEST(Desktop, CountsFromTheScreensOwnOrigin)
{
    // A second screen to the right of the first, its panel on top.
    const Desktop d(200, 100, ScreenRect{1280, 0, 1024, 768}, ScreenRect{1280, 24, 1024, 744});
    EXPECT_EQ(d.edge(), Desktop::Top);
    EXPECT_EQ(d.x(), 1280 + 1024 - 200 - 7);
    EXPECT_EQ(d.y(), 24 + 7);
}
