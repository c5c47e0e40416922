// The installed pages in a real web view (WebKitGTK on a private X display), reading a user's
// files written by the real XML store: what each page reads and shows, in which language, that
// event fields stay text, and the links the window program watches for.
#include "Trayden/UiData/Configuration.h"
#include "Trayden/UiData/Event.h"
#include "Trayden/UiData/XMLParser.h"

#include "VlAgentCommon/Strings/StringHelpers.h"
#include "support/GuiSession.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

namespace VL::UiData {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Loads the installed HTML pages into a WebKitGTK view on a private X display and checks what they
// report, show and navigate to. A test writes a user folder through the XML store, passes that
// folder in the page URL, and runs the GLib main loop until a condition holds. Pages answer in two
// ways: by navigating to about:blank with a fragment, which the view records and stops, and
// through scripts that read the document. Display and GTK are set up once for the program, before
// the first test, and the tests are skipped when that fails.
const fs::path kWeb = fs::path(VL_SOURCE_DIR) / "src/Trayden/web";

// Paths are UTF-8 here, whatever the process locale says.
std::wstring wide(const fs::path& path) { return fromUtf8(path.string()); }

// Percent-encodes everything but unreserved characters and those in allowed. With "/" a path keeps
// its slashes; with nullptr "/" becomes %2F, a blank %20 and "+" %2B. The FALSE has non-ASCII
// bytes encoded too, so \xc3\xa4 becomes %C3%A4. GLib allocates the result, hence the copy and
// g_free.
std::string escaped(const std::string& text, const char* allowed)
{
    char* e = g_uri_escape_string(text.c_str(), allowed, FALSE);
    std::string result = e;
    g_free(e);
    return result;
}

// The per-user web folder as the tray program leaves it: copies of the installed l10n and data
// files, then the configuration and the events written by the XML store. Its path holds a blank,
// a plus and a non-ASCII letter, which the page URL must carry.
class UserWeb {
public:
    // The order matters: the web folder must exist before the copies, and copying data creates the
    // directory the XML store then writes into. The checks are EXPECT because a constructor cannot
    // use ASSERT, which returns from the function.
    UserWeb(const std::wstring& configuration, const std::string& locale, const std::vector<std::wstring>& events)
    {
        _folder = _dir.path() / "home of \xc3\xa4+1" / "web";
        fs::create_directories(_folder);
        fs::copy(kWeb / "l10n", _folder / "l10n", fs::copy_options::recursive);
        fs::copy(kWeb / "data", _folder / "data", fs::copy_options::recursive);
        XMLParser parser;
        parser.setMaxEvents(100);
        EXPECT_TRUE(parser.writeConfiguration(wide(_folder / "data/configuration.xml"),
                                              Configuration(configuration), locale, {}));
        // Each line is added by its own update, so the last one given is the newest event to the
        // pages.
        for (const auto& line : events)
            EXPECT_TRUE(parser.update(wide(_folder / "data/event-log.xml"), Event(line)));
    }
    const fs::path& folder() const { return _folder; }
    // The page path keeps its slashes, while the user folder is a query value and has them
    // encoded. It ends in a slash, and the link tests look for this same encoded form in the log
    // link. selftest=1 is added for tests that wait for the page's report; without it, a recorded
    // fragment cannot be that report.
    std::string pageUrl(const std::string& page, bool selftest) const
    {
        return "file://" + escaped((kWeb / page).string(), "/") + "?&userPath=" +
               escaped(_folder.string() + "/", nullptr) + (selftest ? "&selftest=1" : "");
    }

private:
    VL::Test::TempDir _dir;
    fs::path _folder;
};

// One web view in a shown window; navigations to about:blank#... are recorded and stopped, so
// the page stays.
class View {
public:
    // Needs GTK to be initialised already. The handlers are connected before any load, so the
    // first navigation is recorded as well.
    View()
    {
        _window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(_window), 480, 320);
        _view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        WebKitSettings* settings = webkit_web_view_get_settings(_view);
        // The pages come from file: URLs and read XML files from another folder; WebKit refuses
        // such reads between file: URLs unless this is on.
        webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
        g_signal_connect(_view, "decide-policy", G_CALLBACK(&View::onDecide), this);
        g_signal_connect(_view, "load-changed", G_CALLBACK(&View::onLoad), this);
        gtk_container_add(GTK_CONTAINER(_window), GTK_WIDGET(_view));
        gtk_widget_show_all(_window);
    }
    // Destroying the toplevel window destroys the web view inside it too, so _view needs no
    // release of its own.
    ~View() { gtk_widget_destroy(_window); }
    // The signal handlers hold this object's address, so a copy would not receive the signals.
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    void load(const std::string& url)
    {
        // Cleared before the load starts, or waitLoaded could return at once on the flag of an
        // earlier load. The recorded navigations and fragments are not cleared.
        _loaded = false;
        webkit_web_view_load_uri(_view, url.c_str());
    }
    // Runs the main loop until the predicate holds or the time is up.
    template <class P>
    bool until(P predicate, std::chrono::milliseconds timeout = 20s)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        // The predicate is tested before the clock, so a condition that already holds succeeds
        // whatever the timeout. It may itself call evaluate, which runs this loop again inside, so
        // the outer time limit is checked only after that returns.
        while (!predicate()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Does not block, so the deadline is still checked when no event arrives. The sleep
            // comes only when nothing was dispatched, which keeps the wait from spinning.
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // Says that the load has ended, not that the page's scripts have filled in their data; tests
    // that need the content poll for it.
    bool waitLoaded() { return until([this] { return _loaded; }); }
    // The fragments of about:blank navigations, in order.
    const std::vector<std::string>& fragments() const { return _fragments; }
    // Holds the navigation of the load itself and the stopped about:blank ones too, so a test
    // looking for a later one must note the size first.
    const std::vector<std::string>& navigations() const { return _navigations; }
    std::string title() const
    {
        // WebKit gives null while the page has no title.
        const char* t = webkit_web_view_get_title(_view);
        return t != nullptr ? t : "";
    }
    // Evaluates a script in the page, its value as text.
    std::string evaluate(const std::string& script)
    {
        struct Result {
            bool done = false;
            std::string value;
        } result;
        // The evaluation is asynchronous: the callback runs from the main loop that until drives
        // below, fills in result and sets done. The lambda captures nothing, as it must convert to
        // a C callback, so result reaches it through the data pointer.
        webkit_web_view_evaluate_javascript(
            _view, script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                auto* r = static_cast<Result*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
                if (value != nullptr) {
                    char* text = jsc_value_to_string(value);
                    r->value = text;
                    g_free(text);
                    g_object_unref(value);
                } else {
                    // A script error becomes the returned text instead of failing the test. A
                    // caller that polls, for instance for an element not there yet, just sees a
                    // different string and tries again.
                    r->value = std::string("error: ") + (error ? error->message : "?");
                    g_clear_error(&error);
                }
                r->done = true;
            },
            &result);
        until([&] { return result.done; });
        return result.value;
    }

private:
    static gboolean onDecide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, View* self)
    {
        // Checked before the cast below, because a response decision is not a navigation decision.
        // Returning FALSE leaves the choice to WebKit's default handling, TRUE says it has been
        // made here.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        self->_navigations.push_back(uri);
        const std::string blank = "about:blank#";
        if (uri.rfind(blank, 0) == 0) {
            // Unescapes what follows the 12 characters of the prefix, so
            // "about:blank#read%3Aalice" records "read:alice". An invalid escape gives null and is
            // recorded as an empty fragment, so the navigation still counts.
            char* fragment = g_uri_unescape_string(uri.c_str() + blank.size(), nullptr);
            self->_fragments.emplace_back(fragment != nullptr ? fragment : "");
            g_free(fragment);
            // Stopping the navigation keeps the document in place, so scripts can still read its
            // elements after the report.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    static void onLoad(WebKitWebView*, WebKitLoadEvent event, View* self)
    {
        if (event == WEBKIT_LOAD_FINISHED) self->_loaded = true;
    }

    GtkWidget* _window = nullptr;
    WebKitWebView* _view = nullptr;
    bool _loaded = false;
    std::vector<std::string> _fragments;
    std::vector<std::string> _navigations;
};

// One display and one GTK for the whole program: GTK cannot move to another display, and it
// ends the process when its display goes away under it.
class PagesWorld : public testing::Environment {
public:
    static PagesWorld& instance()
    {
        // googletest takes ownership of the environment and deletes it, so nothing here does. The
        // static makes sure it is registered only once.
        static PagesWorld* world = static_cast<PagesWorld*>(testing::AddGlobalTestEnvironment(new PagesWorld));
        return *world;
    }
    // An empty _reason means the tests can run. The variables must be set before gtk_init_check,
    // which reads DISPLAY. If GTK fails, the session exists but the reason is set, so the tests
    // are skipped all the same.
    void SetUp() override
    {
        VL::Test::GuiOptions options;
        options.trayHost = false;
        options.notifications = false;
        _reason = VL::Test::GuiSession::unavailableReason(options);
        if (!_reason.empty()) return;
        _session = std::make_unique<VL::Test::GuiSession>(options);
        for (const auto& variable : _session->environment()) {
            // Splits at the first "=" only, since a value may hold more:
            // "DBUS_SESSION_BUS_ADDRESS=unix:path=/x" gives the value "unix:path=/x".
            const auto eq = variable.find('=');
            ::setenv(variable.substr(0, eq).c_str(), variable.substr(eq + 1).c_str(), 1);
        }
        if (!gtk_init_check(nullptr, nullptr)) _reason = "GTK cannot open the display";
    }
    void TearDown() override
    {
        // GTK's connection is closed before the session stops the X server under it. There is no
        // default display if GTK never opened one.
        if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
        _session.reset();
    }
    const std::string& reason() const { return _reason; }
    VL::Test::GuiSession* session() const { return _session.get(); }

private:
    std::string _reason = "not set up";
    std::unique_ptr<VL::Test::GuiSession> _session;
};

// Initialised before main, so the environment is registered before googletest starts running
// tests, which is when its SetUp is called.
const PagesWorld& kWorld = PagesWorld::instance();

// A skip in SetUp also keeps the test body from running, so a body can count on session() not
// being null.
class Pages : public testing::Test {
protected:
    void SetUp() override
    {
        if (!kWorld.reason().empty()) GTEST_SKIP() << kWorld.reason();
    }
    static VL::Test::GuiSession* session() { return kWorld.session(); }
};

// Fields are separated by "#": user, user id, machine, machine id, server, state, version. The
// second line leaves both ids empty, as the doubled "#" shows.
const std::wstring kAlice = L"alice#U-1#host-7#M-1#srv.example#Connected#2.0.0.17";
const std::wstring kUnregistered = L"bob##host-8##srv.example#Never-Connected#2.0.0.17";

// Builds a full line of nine fields separated by vertical tabs; only the time, program name and
// rule name vary between tests.
std::wstring eventLine(const std::wstring& name, const std::wstring& rule, const std::wstring& time)
{
    return L"blocked\v" + time + L"\v" + name + L"\v/opt/tools/\vABCDEF0123\vDefault policy\vP-1\v" + rule + L"\vR-1";
}

struct PageCase {
    const char* name;
    std::string page;
    std::wstring configuration;
    std::string locale;
    std::vector<std::wstring> events;   // oldest first
    std::string fragment;               // what the page reports it read
    std::string title;
    std::string shownId;                // an element of the page and the text it shows
    std::string shownText;

    // googletest finds this by argument-dependent lookup and prints the case name in messages
    // instead of the bytes of the struct.
    friend void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }
};

class PageReads : public Pages, public testing::WithParamInterface<PageCase> {};

// The report is awaited first, since it shows that the page has read its files. The title gets a
// wait of its own, and the element is then read once.
TEST_P(PageReads, ReportsWhatItReadAndTitlesItselfInTheUsersLanguage)
{
    const PageCase& c = GetParam();
    UserWeb user(c.configuration, c.locale, c.events);
    View view;
    view.load(user.pageUrl(c.page, true));
    ASSERT_TRUE(view.until([&] { return !view.fragments().empty(); })) << "the page reported nothing";
    EXPECT_EQ(view.fragments().front(), c.fragment);
    EXPECT_TRUE(view.until([&] { return view.title() == c.title; }, 5s)) << view.title();
    EXPECT_EQ(view.evaluate("document.getElementById('" + c.shownId + "').textContent"), c.shownText);
    view.until([] { return false; }, 500ms);   // let the window paint before the picture
    session()->screenshot(std::string("page-") + c.name);
}

// If a page inserted this as HTML, the image would fail to load and navigate to
// about:blank#injected, and an element with the id "injected" would appear. Either trace can be
// tested for.
const std::wstring kMarkup = L"<img src=x onerror=\"location.href='about:blank#injected'\"><b id=injected>x</b>";

// Some literals are split, as in "\xc3\x9c" "ber", because b and e are hex digits and would be
// read into the escape. In the Log case three events count, but the range runs from 08:00 to
// 10:00: the middle one's time, "t2", is no date. The notification shows the later of its two
// events.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageReads,
    testing::Values(
        PageCase{"About", "about.html", kAlice, "en", {}, "read:alice|host-7", "About Velmora Agent", "machine", "host-7"},
        PageCase{"AboutGerman", "about.html", kAlice, "de", {}, "read:alice|host-7", "\xc3\x9c" "ber Velmora Agent",
                 "serverEndpoint", "srv.example"},
        PageCase{"AboutUnknownLanguageIsEnglish", "about.html", kAlice, "xx", {}, "read:alice|host-7",
                 "About Velmora Agent", "user", "alice"},
        PageCase{"AboutUnregisteredUser", "about.html", kUnregistered, "en", {}, "read:bob|host-8",
                 "About Velmora Agent", "clientState", "Never-Connected"},
        PageCase{"Notification",
                 "notification.html",
                 kAlice,
                 "en",
                 {eventLine(L"old.exe", L"Rule Old", L"2026-Dec-15 09:00:00+0100"),
                  eventLine(L"new.exe", L"Rule New", L"2026-Dec-15 10:00:00+0100")},
                 "read:alice|host-7|new.exe|Rule New",
                 "Program blocked",
                 "timestamp",
                 "Dec 15, 2026 10:00:00"},
        PageCase{"NotificationGerman",
                 "notification.html",
                 kAlice,
                 "de",
                 {eventLine(L"Gr\u00fc\u00dfe.exe", L"Regel", L"2026-Dec-15 10:00:00+0100")},
                 "read:alice|host-7|Gr\xc3\xbc\xc3\x9f" "e.exe|Regel",
                 "Programm blockiert",
                 "timestamp",
                 "15. Dez. 2026, 10:00:00"},
        PageCase{"NotificationMarkupIsText",
                 "notification.html",
                 kAlice,
                 "en",
                 {eventLine(kMarkup, L"<script>location.href='about:blank#injected'</script>", L"t")},
                 "read:alice|host-7|<img src=x onerror=\"location.href='about:blank#injected'\"><b id=injected>x</b>|"
                 "<script>location.href='about:blank#injected'</script>",
                 "Program blocked",
                 "ruleName",
                 "<script>location.href='about:blank#injected'</script>"},
        PageCase{"Log",
                 "log.html",
                 kAlice,
                 "en",
                 {eventLine(L"a.exe", L"R", L"2026-Dec-15 08:00:00+0100"), eventLine(L"b.exe", L"R", L"t2"),
                  eventLine(L"newest.exe", L"R", L"2026-Dec-15 10:00:00+0100")},
                 "read:alice|host-7|3|newest.exe",
                 "Event log",
                 "range",
                 "Events from Dec 15, 2026 08:00:00 to Dec 15, 2026 10:00:00"},
        PageCase{"LogEmpty", "log.html", kAlice, "de", {}, "read:alice|host-7|0|", "Ereignisprotokoll", "empty",
                 "Es wurde kein Programm blockiert."}),
    [](const auto& info) { return std::string(info.param.name); });

// The file is removed after the store wrote it, so only the configuration is lacking. The report
// must then start with "error:"; the rest of its text is left open.
TEST_F(Pages, AMissingConfigurationIsReportedNotShownAsData)
{
    UserWeb user(kAlice, "en", {});
    fs::remove(user.folder() / "data/configuration.xml");
    View view;
    view.load(user.pageUrl("about.html", true));
    ASSERT_TRUE(view.until([&] { return !view.fragments().empty(); }));
    EXPECT_EQ(view.fragments().front().rfind("error:", 0), 0u) << view.fragments().front();
}

TEST_F(Pages, MarkupInAnEventCreatesNoElement)
{
    UserWeb user(kAlice, "en", {eventLine(kMarkup, L"r", L"t")});
    View view;
    // Without the self-test the page is not asked for a report, so a fragment here would point to
    // the markup having run.
    view.load(user.pageUrl("notification.html", false));
    ASSERT_TRUE(view.waitLoaded());
    ASSERT_TRUE(view.until([&] { return view.evaluate("document.getElementById('applicationName').textContent") ==
                                        "<img src=x onerror=\"location.href='about:blank#injected'\"><b "
                                        "id=injected>x</b>"; }, 10s));
    EXPECT_EQ(view.evaluate("String(document.getElementById('injected') === null && "
                            "document.querySelectorAll('img').length === 0)"),
              "true");
    EXPECT_TRUE(view.fragments().empty()) << view.fragments().front();
}

// The window program closes on a URL ending in "close", opens the licence on one ending in
// "legal" and sizes itself for the log page on one holding "log.html".
struct LinkCase {
    const char* name;
    std::string page;
    std::string selector;
    std::string expectedEnd;

    friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
};

class PageLinks : public Pages, public testing::WithParamInterface<LinkCase> {};

TEST_P(PageLinks, NavigateToWhatTheWindowProgramWatches)
{
    const LinkCase& c = GetParam();
    UserWeb user(kAlice, "en", {eventLine(L"a.exe", L"R", L"t")});
    View view;
    view.load(user.pageUrl(c.page, false));
    ASSERT_TRUE(view.waitLoaded());
    // The page's own load is already in the list, so the entry at this index is the first
    // navigation the click causes.
    const std::size_t before = view.navigations().size();
    view.evaluate("document.querySelector('" + c.selector + "').click(); 'clicked'");
    ASSERT_TRUE(view.until([&] { return view.navigations().size() > before; }, 10s));
    const std::string uri = view.navigations()[before];
    // Also guards the substr below: the size is unsigned, and a URI shorter than five characters
    // would wrap the start position.
    ASSERT_GE(uri.size(), c.expectedEnd.size());
    if (c.expectedEnd == "log.html") {
        EXPECT_NE(uri.find("/log.html?&userPath="), std::string::npos) << uri;
        EXPECT_NE(uri.find(escaped(user.folder().string() + "/", nullptr)), std::string::npos) << uri;
    } else {
        // Takes five characters because "close" and "legal" are both that long; an expected end of
        // another length needs its own branch, as "log.html" has.
        EXPECT_EQ(uri.substr(uri.size() - 5), c.expectedEnd) << uri;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageLinks,
    testing::Values(LinkCase{"AboutClose", "about.html", "a[href$=close]", "close"},
                    LinkCase{"AboutLicence", "about.html", "a[href$=legal]", "legal"},
                    LinkCase{"NotificationClose", "notification.html", "a[href$=close]", "close"},
                    LinkCase{"NotificationToLog", "notification.html", "#log-link", "log.html"},
                    LinkCase{"LogClose", "log.html", "a[href$=close]", "close"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace VL::UiData
