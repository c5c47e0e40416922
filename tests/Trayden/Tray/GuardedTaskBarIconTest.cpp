// The guarded tray icon over a scripted shell: the add/modify retry, the removal rule, the one
// lock per icon, the cuts of texts, the shell restart, and the shell's codes as tray events
// (the menu of the right button, the double-click). The toolkit runs on a private X display
// (menus are toolkit objects).
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/menu.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Trayden/Tray/GuardedTaskBarIcon.h"
#include "support/GuiSession.h"

using namespace VL::Tray;
using namespace std::chrono_literals;

namespace {

// Records every call and answers from a script (true when the script is empty).
class ScriptedShell : public TrayShell {
public:
    // Held by the test and the shell together: the icon owns the shell, and the shared log lets a
    // test read the calls made by the icon's destructor after both are gone.
    struct Log {
        std::vector<std::string> calls;
        std::vector<wxString> tooltips;
        wxString balloonTitle;
        wxString balloonText;
        int balloonFlags = -1;
        // Taken from the front in call order by add, modify, remove and showBalloon; popupMenu
        // takes none.
        std::deque<bool> answers;
        // Runs inside popupMenu, so it stands for the time the menu is open and can act on the
        // icon during it.
        std::function<void(wxMenu&, wxEvtHandler&)> duringMenu;
        TrayShellSink* sink = nullptr;
    };
    explicit ScriptedShell(std::shared_ptr<Log> log) : _log(std::move(log)) {}

    void setSink(TrayShellSink* sink) override { _log->sink = sink; }
    bool add(const wxBitmapBundle&, const wxString& tooltip) override { return answer("add", tooltip); }
    bool modify(const wxBitmapBundle&, const wxString& tooltip) override { return answer("modify", tooltip); }
    bool remove() override { return answer("remove", wxString()); }
    bool showBalloon(const wxString& title, const wxString& text, unsigned, int flags) override
    {
        _log->balloonTitle = title;
        _log->balloonText = text;
        _log->balloonFlags = flags;
        return answer("balloon", wxString());
    }
    bool popupMenu(wxMenu& menu, wxEvtHandler& commands) override
    {
        _log->calls.push_back("menu");
        if (_log->duringMenu) _log->duringMenu(menu, commands);
        return true;
    }
    bool hostAvailable() const override { return true; }

private:
    bool answer(const char* call, const wxString& tooltip)
    {
        _log->calls.push_back(call);
        // The call name is a plain pointer, so one side is made a string to compare text rather
        // than addresses. Removals and balloons leave the tooltips alone, which keeps back() at
        // the last text sent with an icon.
        if (call == std::string("add") || call == std::string("modify")) _log->tooltips.push_back(tooltip);
        if (_log->answers.empty()) return true;
        const bool a = _log->answers.front();
        _log->answers.pop_front();
        return a;
    }
    std::shared_ptr<Log> _log;
};

constexpr int kCommand = 10005;

// An icon with a menu of one command, which it counts, and a double-click counter.
class MenuIcon : public GuardedTaskBarIcon {
public:
    explicit MenuIcon(std::unique_ptr<TrayShell> shell) : GuardedTaskBarIcon(std::move(shell))
    {
        Bind(wxEVT_MENU, [this](wxCommandEvent&) { ++commands; }, kCommand);
        Bind(wxEVT_TASKBAR_LEFT_DCLICK, [this](wxTaskBarIconEvent&) { ++doubleClicks; });
    }
    int commands = 0;
    int doubleClicks = 0;
    int menusMade = 0;

protected:
    // Makes a new menu on each call and keeps no pointer to it, so the caller has to free it.
    // menusMade tells how often a menu was asked for.
    wxMenu* CreatePopupMenu() override
    {
        ++menusMade;
        auto* menu = new wxMenu();
        menu->Append(kCommand, "Log");
        return menu;
    }
};

class GuardedTaskBarIconTest : public ::testing::Test {
protected:
    // Starts the toolkit once for the whole suite. DISPLAY has to be set before the toolkit
    // starts, because it opens the display then. Without a usable session the reason is kept and
    // SetUp skips each test with it.
    static void SetUpTestSuite()
    {
        VL::Test::GuiOptions options;
        options.trayHost = false;
        options.notifications = false;
        skip = VL::Test::GuiSession::unavailableReason(options);
        if (!skip.empty()) return;
        session = new VL::Test::GuiSession(options);
        ::setenv("DISPLAY", session->display().c_str(), 1);
        // Static, because the application object may keep pointers to the arguments after this
        // function returns.
        static int argc = 1;
        static char name[] = "tray-icon-test";
        static char* argv[] = {name, nullptr};
        wxApp::SetInstance(new wxApp());   // a GUI application, so the toolkit opens the display
        initialized = wxEntryStart(argc, argv) && wxTheApp->CallOnInit();
    }
    static void TearDownTestSuite()
    {
        // The toolkit goes first, while the display it is connected to still runs. If the suite
        // was skipped, session is null and the delete does nothing.
        if (initialized) wxEntryCleanup();
        delete session;
        session = nullptr;
    }
    void SetUp() override
    {
        if (!skip.empty()) GTEST_SKIP() << skip;
        ASSERT_TRUE(initialized) << "the toolkit did not start on " << session->display();
        // A fresh log for each test; makeIcon passes on whichever log is current, so a test that
        // replaces it has to do so first.
        log = std::make_shared<ScriptedShell::Log>();
    }
    std::unique_ptr<MenuIcon> makeIcon() { return std::make_unique<MenuIcon>(std::make_unique<ScriptedShell>(log)); }

    static inline std::string skip;
    static inline VL::Test::GuiSession* session = nullptr;
    static inline bool initialized = false;
    std::shared_ptr<ScriptedShell::Log> log;
};

}  // namespace

TEST_F(GuardedTaskBarIconTest, AFailedAddOrModifyIsTriedOnceWithTheOtherOperation)
{
    struct Case {
        const char* name;
        bool shownBefore;
        std::deque<bool> answers;                // after the setup
        std::vector<std::string> calls;          // after the setup
        bool result;
        bool shownAfter;
    };
    // A shown icon is tried with modify first, a hidden one with add. In the last case the result
    // is false but the icon stays installed, since no removal was accepted.
    const std::vector<Case> cases = {
        {"first add accepted", false, {true}, {"add"}, true, true},
        {"add refused, modify accepted", false, {false, true}, {"add", "modify"}, true, true},
        {"add and modify refused", false, {false, false}, {"add", "modify"}, false, false},
        {"shown: modify accepted", true, {true}, {"modify"}, true, true},
        {"shown: modify refused, add accepted", true, {false, true}, {"modify", "add"}, true, true},
        {"shown: both refused, still shown", true, {false, false}, {"modify", "add"}, false, true},
    };
    for (const auto& c : cases) {
        log = std::make_shared<ScriptedShell::Log>();
        auto icon = makeIcon();
        if (c.shownBefore) {
            ASSERT_TRUE(icon->SetIcon(wxBitmapBundle(), "before")) << c.name;
        }
        log->calls.clear();
        log->answers = c.answers;
        EXPECT_EQ(icon->SetIcon(wxBitmapBundle(), "tip"), c.result) << c.name;
        EXPECT_EQ(log->calls, c.calls) << c.name;
        EXPECT_EQ(icon->IsIconInstalled(), c.shownAfter) << c.name;
        // Answers a case left over would otherwise reply to the removal made when the icon is
        // destroyed at the end of this round.
        log->answers.clear();
    }
}

TEST_F(GuardedTaskBarIconTest, TheIconCountsAsRemovedOnlyWhenTheShellAcceptedTheDeletion)
{
    auto icon = makeIcon();
    EXPECT_FALSE(icon->RemoveIcon()) << "nothing shown";
    EXPECT_TRUE(log->calls.empty()) << "the shell is not asked for an icon that is not shown";

    ASSERT_TRUE(icon->SetIcon(wxBitmapBundle(), "tip"));
    log->calls.clear();
    // The one refusal is used up by RemoveIcon; the script is then empty and the following modify
    // is accepted.
    log->answers = {false};
    EXPECT_FALSE(icon->RemoveIcon());
    EXPECT_TRUE(icon->IsIconInstalled()) << "a refused deletion leaves the icon shown";
    EXPECT_TRUE(icon->SetIcon(wxBitmapBundle(), "again"));
    EXPECT_EQ(log->calls, (std::vector<std::string>{"remove", "modify"})) << "a shown icon is modified";

    EXPECT_TRUE(icon->RemoveIcon());
    EXPECT_FALSE(icon->IsIconInstalled());
    EXPECT_FALSE(icon->RemoveIcon()) << "a second removal has nothing to remove";

    // The destructor removes a shown icon.
    ASSERT_TRUE(icon->SetIcon(wxBitmapBundle(), "tip"));
    log->calls.clear();
    icon.reset();
    EXPECT_EQ(log->calls, (std::vector<std::string>{"remove"}));
}

TEST_F(GuardedTaskBarIconTest, TextsAreCutAndABalloonNeedsAShownIcon)
{
    auto icon = makeIcon();
    EXPECT_FALSE(icon->ShowBalloon("title", "text", 15000, kBalloonInformation));
    EXPECT_TRUE(log->calls.empty());

    const wxString tooltip(wxUniChar('t'), 200);
    ASSERT_TRUE(icon->SetIcon(wxBitmapBundle(), tooltip));
    // The cut text is both sent and remembered: 200 characters become 127 in the shell's log and
    // in the icon.
    EXPECT_EQ(log->tooltips.back().length(), 127u);
    EXPECT_EQ(icon->tooltip(), tooltip.Left(127));

    struct Flags {
        int given;
        int shown;
    };
    // Only one kind reaches the shell: information or warning wins over error, and a bit that
    // names no kind gives 0.
    for (const Flags f : {Flags{kBalloonInformation | kBalloonError, kBalloonInformation},
                          Flags{kBalloonWarning | kBalloonError, kBalloonWarning}, Flags{kBalloonError, kBalloonError},
                          Flags{0x4000, 0}}) {
        EXPECT_TRUE(icon->ShowBalloon(wxString('T', 100), wxString('x', 300), 15000, f.given));
        EXPECT_EQ(log->balloonFlags, f.shown) << f.given;
    }
    EXPECT_EQ(log->balloonTitle.length(), 63u);
    EXPECT_EQ(log->balloonText.length(), 255u);
}

TEST_F(GuardedTaskBarIconTest, OneLockPerIconHeldForTheWholeOperation)
{
    auto icon = makeIcon();
    // A balloon refused early leaves the lock free: another thread's set proceeds at once.
    EXPECT_FALSE(icon->ShowBalloon("t", "x"));
    std::thread other([&] { EXPECT_TRUE(icon->SetIcon(wxBitmapBundle(), "from another thread")); });
    // If the refused balloon had kept the lock, this join would never return.
    other.join();

    // While the menu is open (the operation runs), another thread's set waits for its end;
    // the same thread re-enters the lock from a menu command.
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<bool> otherDone{false};
    std::thread waiter;
    // Runs on the thread that opened the menu, with the icon's lock held. The second thread is
    // started but not joined here: it waits for that lock, so a join inside the callback would
    // block forever.
    log->duringMenu = [&](wxMenu&, wxEvtHandler& commands) {
        waiter = std::thread([&] {
            icon->SetIcon(wxBitmapBundle(), "waits");
            otherDone = true;
        });
        // Gives the other thread time to reach the lock; a thread that starts late cannot make the
        // check below fail.
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(otherDone.load()) << "another thread got into the icon while its menu was open";
        EXPECT_TRUE(icon->SetIcon(wxBitmapBundle(), "same thread")) << "the holder re-enters";
        wxCommandEvent command(wxEVT_MENU, kCommand);
        commands.ProcessEvent(command);
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    };
    // Returns only when the menu has closed, so waiter is already started when it is joined.
    icon->WindowProc(ShellMessage::IconCallback, kRightButtonDown);
    waiter.join();
    EXPECT_TRUE(otherDone.load());
    EXPECT_TRUE(released);
    EXPECT_EQ(icon->commands, 1) << "the menu command reached the icon's handlers";
}

TEST_F(GuardedTaskBarIconTest, ShellCodesBecomeTrayEvents)
{
    auto icon = makeIcon();
    ASSERT_TRUE(icon->SetIcon(wxBitmapBundle(), "tip"));
    icon->WindowProc(ShellMessage::IconCallback, kLeftButtonDoubleClick);
    // Neither this press nor the unknown code below may raise the counters.
    icon->WindowProc(ShellMessage::IconCallback, kLeftButtonDown);
    icon->WindowProc(ShellMessage::IconCallback, 12345);   // means nothing
    EXPECT_EQ(icon->doubleClicks, 1);
    EXPECT_EQ(icon->menusMade, 0);

    // One menu at a time: a second one while the first is open is refused at once.
    bool secondShown = true;
    log->duringMenu = [&](wxMenu&, wxEvtHandler&) {
        wxMenu other;
        // The same thread can re-enter the lock, so this refusal comes from the open menu and not
        // from the lock. secondShown starts as true, so a callback that never ran would fail the
        // check.
        secondShown = icon->PopupMenu(&other);
    };
    icon->WindowProc(ShellMessage::IconCallback, kRightButtonDown);
    EXPECT_EQ(icon->menusMade, 1);
    EXPECT_FALSE(secondShown);
    // Without this the callback would try to open yet another menu inside the next one.
    log->duringMenu = nullptr;
    wxMenu again;
    EXPECT_TRUE(icon->PopupMenu(&again)) << "the menu flag is cleared after the menu closed";
}

TEST_F(GuardedTaskBarIconTest, AShellRestartAddsTheIconAgainWithTheLastTooltip)
{
    auto icon = makeIcon();
    icon->WindowProc(ShellMessage::TaskbarCreated, 0);
    ASSERT_TRUE(icon->SetIcon(wxBitmapBundle(), "last tip"));
    log->calls.clear();
    log->tooltips.clear();
    // A plain SetIcon on a shown icon would begin with modify; after a restart add comes first
    // and, once accepted, alone.
    icon->WindowProc(ShellMessage::TaskbarCreated, 0);
    EXPECT_EQ(log->calls, (std::vector<std::string>{"add"})) << "the restarted shell knows no icon: it is added";
    ASSERT_FALSE(log->tooltips.empty());
    EXPECT_EQ(log->tooltips.back(), "last tip");
    EXPECT_TRUE(icon->IsIconInstalled());
}
