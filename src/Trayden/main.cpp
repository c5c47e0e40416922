// Trayden: the per-user tray program. The service starts one in each interactive user's
// session, as that user; it shows the agent's tray icon and menu, keeps the per-user UI data
// files, receives the service's configuration, icon, switch and event messages through the
// shared-memory messenger and starts Chimebox (beside this program) for each page it shows.
//
// Threads: the GUI thread does all window, icon, file and child-process work; the messenger's
// wait thread only filters and counts messages and queues thread events on the tray icon. The
// wait thread is stopped and joined (thread event 1) before the dialog and its icon go.
//
// Exit codes (mapped to 8 bits by the shared table): 0 after the shutdown message; -1 refused
// start (command line, configuration or l10n file); 1042 no install folder in the registry, or
// this process's user is not the user of the session on its display; 42 the normal icon could
// not be set for about 50 s while a tray host runs.
#include <unistd.h>

#include <wx/cmdline.h>
#include <wx/image.h>
#include <wx/wx.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "Platform/Accounts/UserDataFolder.h"
#include "Platform/Console/UsageError.h"
#include "Platform/Gui/ToolkitCommandLine.h"
#include "Platform/Locations/Locations.h"
#include "Platform/Process/ExitCodes.h"
#include "Platform/Protection/Protection.h"
#include "Platform/Text/Utf.h"
#include "Trayden/Program/ChimeboxStart.h"
#include "Trayden/Program/SessionOwner.h"
#include "Trayden/Program/TraydenTimings.h"
#include "Trayden/Tray/GuardedTaskBarIcon.h"
#include "Trayden/UiData/Configuration.h"
#include "Trayden/UiData/Event.h"
#include "Trayden/UiData/UiSettings.h"
#include "Trayden/UiData/XMLParser.h"
#include "VlAgentCommon/Accounts/AccountHelpers.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/MsgClient/MsgClient.h"
#include "VlAgentCommon/MsgProtocol/MsgProtocol.h"
#include "VlAgentCommon/Registry/InstallFolder.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/SharedMem/SharedMemBlock.h"

using VL::Enums::LogLevel;
using VL::UiData::UiSettings;
using VL::UiData::XMLParser;
namespace fs = std::filesystem;

namespace {

constexpr int kMenuLog = 10005;
constexpr int kMenuUpdate = 10006;
constexpr int kMenuAbout = 10007;

// The configuration, event and icon ids arrive as the number in the first field of a message, and
// callbackFuncMsgHandle passes that number on as the thread event id. These values are therefore
// part of the message format and cannot be renumbered here alone. The shutdown and hide ids are
// set by this program itself.
constexpr int kThreadShutdown = 1;
constexpr int kThreadConfiguration = 2;
constexpr int kThreadEvent = 3;
constexpr int kThreadIcon = 4;
constexpr int kThreadHide = 9;

// 102 tries have 101 pauses between them. The length of one pause comes from TraydenTimings, so
// the total wait before the program gives up changes with either value.
constexpr int kNormalIconAttempts = 102;
constexpr int kScanIconAttempts = 12;
constexpr std::int32_t kMaxPendingEvents = 10000;
constexpr unsigned kBalloonMs = 15000;

constexpr std::int32_t kExitRefused = 1042;
constexpr std::int32_t kExitNoIcon = 42;

// Event messages queued for the GUI thread and not yet handled.
std::atomic<std::int32_t> pendingEvents{0};
// Set on the wait thread by the shutdown message and not cleared again. While it is set, each
// further message queues the shutdown event once more.
std::atomic<bool> shutdownRequested{false};

std::wstring wide(const wxString& text) { return text.ToStdWstring(); }
wxString toolkit(const std::wstring& text) { return wxString(text); }
// l10n values are UTF-8.
wxString l10n(const std::string& key) { return wxString::FromUTF8(XMLParser::instance().getValue(key)); }

// Ends the process at once, after the log has everything written so far.
[[noreturn]] void endProcess(std::int32_t code)
{
    // The process ends through _exit, which runs no destructors or exit handlers and flushes no
    // stdio buffers. The log is closed first and the C streams are flushed after it, otherwise the
    // last lines could be lost.
    Logger::instance().shutdown();
    std::fflush(nullptr);
    ::_exit(VL::Platform::toExitStatus(code));
}

// Used twice, by main before the toolkit starts and by WebApp::OnInitCmdLine, so that both passes
// over the command line accept the same options.
void describeOptions(wxCmdLineParser& parser)
{
    static const wxCmdLineEntryDesc options[] = {
        {wxCMD_LINE_OPTION, "messagepath", "messagepath", "Shared memory address for secure communication.",
         wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_OPTION, "locale", "locale", "Define UI local to use L10N file.", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
    };
    parser.SetDesc(options);
    // Only the dash starts an option, so a value that begins with a slash, such as a path, is not
    // taken for one.
    parser.SetSwitchChars("-");
}

// One line on standard error for the person who started it by hand (the service does not read it).
void tell(const std::string& what) { VL::Platform::Console::tellUsageError(std::cerr, "Trayden.exe", what); }

// No access list on Linux: the process is kept from other processes of its user instead.
std::uint32_t setProcessDacl() { return VL::Platform::Protection::denyAccessToOwnUser(); }
// A thread has no protection of its own apart from its process's.
std::uint32_t setThreadDacl() { return 0; }

bool isDebugUI() { return isDebugSwitchOn(L"DebugUI"); }

// Settings and log lines hold wide text while Linux paths are bytes. This pair converts between
// them as UTF-8.
std::wstring widePath(const fs::path& path) { return VL::Platform::Text::fromUtf8(path.string()); }
fs::path linuxPath(const std::wstring& path) { return fs::path(VL::Platform::Text::toUtf8(path)); }

// "<install>/vl_ui/web/<sub>" and "<user data>/web/<sub>".
fs::path installedFolder(const std::string& sub) { return linuxPath(UiSettings::instance().get(L"uipath")) / sub; }

// An empty setting must not reach the path operator: an empty path joined with "l10n" is just
// "l10n", a folder relative to the working directory.
std::optional<fs::path> userFolder(const std::string& sub)
{
    const std::wstring userpath = UiSettings::instance().get(L"userpath");
    if (userpath.empty()) return std::nullopt;
    return linuxPath(userpath) / sub;
}

// Copies, replacing; the error number in `error` on failure.
bool copyFile(const fs::path& from, const fs::path& to, std::uint32_t& error)
{
    std::error_code code;
    // The overload with an error code reports failure through `code` instead of throwing, so the
    // callers can try another file. An existing target is overwritten, which is what makes the
    // copies usable for restoring a damaged file.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, code);
    error = static_cast<std::uint32_t>(code.value());
    return !code;
}

// The shared steps of both copies: the per-user folder (made when missing) or nullopt.
std::optional<fs::path> prepareUserFolder(const std::string& sub, const wchar_t* createdLine)
{
    const auto target = userFolder(sub);
    if (!target) {
        DbgPrintW(L"Cannot get user folder. Errorcode = %u\n", static_cast<std::uint32_t>(errno));
        return std::nullopt;
    }
    DbgPrintW(L"Chimebox %s path = %s\n", VL::Platform::Text::fromUtf8(sub), widePath(*target));
    std::error_code code;
    // Checked before the user folder is made, so an incomplete installation leaves no empty
    // per-user folder behind.
    if (!fs::is_directory(installedFolder(sub), code)) {
        VL_LOG(LogLevel::ERROR, LogCategory::GUI, L"Web folder is not existing at application folder.");
        return std::nullopt;
    }
    if (!fs::is_directory(*target, code)) {
        // Makes missing parent folders as well. A failure is not returned from here; it shows when
        // the caller's first copy into the folder fails.
        fs::create_directories(*target, code);
        VL_LOG(LogLevel::ERROR, LogCategory::GUI, createdLine);
    }
    return target;
}

}  // namespace

// Free functions of the program: the per-user copies of the installed l10n and data files.
bool copyL10NFolder(const std::wstring& locale)
{
    // True means that a translation file and the date formats are both in the user folder. With
    // the locale "fr", fr.xml is tried first; if that copy fails, the settings switch to the
    // default and en.xml is copied instead. Only when that fails too does the translation part
    // give up.
    const auto target = prepareUserFolder("l10n", L"User L10 folder was not existing and is created now.");
    if (!target) return false;
    const fs::path installed = installedFolder("l10n");
    const std::string file = VL::Platform::Text::toUtf8(locale) + ".xml";
    std::uint32_t error = 0;
    if (!copyFile(installed / file, *target / file, error)) {
        // The switch comes before en.xml is copied, and OnInit asks the settings for the l10n path
        // again after this function returns. A path kept from before the call may name the
        // language file that could not be copied.
        UiSettings::instance().useDefaultL10n();
        VL_LOG(LogLevel::INFO, LogCategory::GUI, L"File %s is not created. Errorcode: %u", widePath(*target / file), error);
        if (!copyFile(installed / "en.xml", *target / "en.xml", error)) {
            VL_LOG(LogLevel::ERROR, LogCategory::GUI, L"Cannot copy default language xml is not copied. Errorcode: %u",
                   error);
            return false;
        }
        VL_LOG(LogLevel::WARN, LogCategory::GUI, L"Using default en.xml instead of %s",
               VL::Platform::Text::fromUtf8(file));
    }
    // Needed for whichever language was chosen, so its failure fails the whole call even when a
    // translation file was copied.
    if (!copyFile(installed / "date-formats.json", *target / "date-formats.json", error)) {
        VL_LOG(LogLevel::INFO, LogCategory::GUI, L"File %s is not created. Errorcode: %u",
               widePath(*target / "date-formats.json"), error);
        return false;
    }
    return true;
}

// Both files are replaced together. Restoring an unreadable configuration through this function
// therefore also puts the installed event log in place of the user's one.
bool copyDataFolder()
{
    const auto target = prepareUserFolder("data", L"User data folder was not existing and is created now.");
    if (!target) return false;
    const fs::path installed = installedFolder("data");
    // The configuration goes first and the loop stops at the first failure, so the event log stays
    // untouched when the configuration cannot be copied.
    for (const char* file : {"configuration.xml", "event-log.xml"}) {
        std::uint32_t error = 0;
        if (!copyFile(installed / file, *target / file, error)) {
            VL_LOG(LogLevel::INFO, LogCategory::GUI, L"File %s is not created. Errorcode: %u", widePath(*target / file),
                   error);
            return false;
        }
    }
    return true;
}

class CustomTaskbar;

// The hidden dialog that anchors the program's window life: while it exists the main loop runs.
class MyDialog : public wxDialog {
public:
    explicit MyDialog(const wxString& title);
    ~MyDialog() override;

    void OnCloseWindow(wxCloseEvent& event);

    // Owned by the dialog: made in its constructor and deleted in its destructor. WebApp also
    // reaches it from the wait thread, to queue events and to store the notification switch.
    CustomTaskbar* _taskbar = nullptr;

private:
    wxDECLARE_EVENT_TABLE();
};

// Set in OnInit before the messenger's wait thread is started and cleared by the dialog's
// destructor. WebApp::queue drops its event while this is null.
MyDialog* theDialog = nullptr;

// The tray icon with its menu, balloons and pages.
class CustomTaskbar : public VL::Tray::GuardedTaskBarIcon {
public:
    CustomTaskbar();
    ~CustomTaskbar() override;

    void OnMenuLog(wxEvent& event);
    void OnMenuAbout(wxEvent& event);
    void OnMenuUpdate(wxEvent& event);
    // Receives everything the wait thread hands over. The work behind it, such as file changes,
    // icon changes and child processes, so runs on the GUI thread one event at a time.
    void OnThread(wxThreadEvent& event);

    void showNotification();
    void changeIcon(const std::wstring& mode);
    void hideIcon(bool hide, const std::wstring& mode);
    // Width and height stay text from the XML store to the arguments of Chimebox; nothing here
    // reads them as numbers.
    void loadPage(const std::string& page, const std::string& x, const std::string& y);
    void GracefulKill();
    void insertConfig(const std::wstring& text);
    void insertEvent(const std::wstring& text);

    // Written by the wait thread and read by the GUI thread without a queued event in between,
    // hence atomic.
    std::atomic<bool> _notificationsOn{true};

protected:
    wxMenu* CreatePopupMenu() override;

private:
    // Loads the named icon ("logo" or "logo_scan") from the installed UI folder.
    wxBitmapBundle loadIcon(const std::string& name) const;
    void showPage(const char* pageKey, const char* widthKey, const char* heightKey);

    // Null while no page process is held. At most one is held at a time, because loadPage ends the
    // previous one before it starts the next.
    std::unique_ptr<VL::Tray::ChimeboxProcess> _childProcess;
    // Kept for the log lines only; the process is controlled through _childProcess. Zero when
    // there is no child.
    std::uint32_t _childPid = 0;
    std::int32_t _windowsClosed = 0;
    VL::Tray::TraydenTimings _timings = VL::Tray::TraydenTimings::fromEnvironment();
    // Limits the message about a missing tray host to one line, however often the icon is set
    // again.
    bool _noHostLogged = false;

    wxDECLARE_EVENT_TABLE();
};

// Runs on two threads: the toolkit calls OnInit and OnExit on the GUI thread, while
// callbackFuncMsgHandle is the messenger's callback. The callback drops repeated settings and
// passes the rest on through queue, without touching windows or files itself.
class WebApp : public wxApp {
public:
    WebApp() { DbgPrint("construct WebApp()\n"); }
    ~WebApp() override { DbgPrint("destruct WebApp()\n"); }

    // False ends the program before the main loop, and wxEntry then returns -1 to main.
    bool OnInit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    int OnExit() override;

    void callbackFuncMsgHandle(const std::int32_t& messageId, MsgProtocol& message);
    // True when the session's user and this process's user DIFFER (the name says the
    // opposite). Start-up ends the program with 1042 on true; callers rely on both the name and
    // this result, so neither changes.
    static bool IfOwnerMatchSessionOwner();

private:
    void queue(int id, const std::wstring& text, int value = 0);

    // The last values received, used to drop repeats. OnInit sets and reads them before it calls
    // run() on the messenger, and afterwards only the message callback uses them, so they need no
    // lock.
    std::wstring _lastConfig;
    std::wstring _iconMode;
    std::int32_t _hidden = 0;
    bool _messengerStarted = false;
};

// The menu and double-click handlers take a plain wxEvent, which the usual EVT_MENU macros do not
// accept, so those entries are written with the lower-level macros. EVT_THREAD takes every id, and
// OnThread tells them apart. A double click on the icon opens the same page as the log entry of
// the menu.
wxBEGIN_EVENT_TABLE(MyDialog, wxDialog)
    EVT_CLOSE(MyDialog::OnCloseWindow)
wxEND_EVENT_TABLE()

wxBEGIN_EVENT_TABLE(CustomTaskbar, VL::Tray::GuardedTaskBarIcon)
    wx__DECLARE_EVT1(wxEVT_MENU, kMenuLog, wxEventHandler(CustomTaskbar::OnMenuLog))
    EVT_THREAD(wxID_ANY, CustomTaskbar::OnThread)
    wx__DECLARE_EVT1(wxEVT_MENU, kMenuAbout, wxEventHandler(CustomTaskbar::OnMenuAbout))
    wx__DECLARE_EVT1(wxEVT_MENU, kMenuUpdate, wxEventHandler(CustomTaskbar::OnMenuUpdate))
    wx__DECLARE_EVT0(wxEVT_TASKBAR_LEFT_DCLICK, wxEventHandler(CustomTaskbar::OnMenuLog))
wxEND_EVENT_TABLE()

// --- MyDialog ---

MyDialog::MyDialog(const wxString& title)
    : wxDialog(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE, "dialog")
{
    _taskbar = new CustomTaskbar();
    DbgPrint("construct CustomTaskbar()\n");
    DbgPrint("construct MyDialog\n");
    VL_LOG_PLAIN(LogLevel::INFO, L"Construct MyDialog class.");
}

MyDialog::~MyDialog()
{
    // The messenger's wait thread, the only other reader of this pointer, was joined before.
    if (theDialog == this) theDialog = nullptr;
    // Deleting the icon object also ends a page that is still open, since its destructor calls
    // GracefulKill.
    delete _taskbar;
    _taskbar = nullptr;
    DbgPrint("destruct MyDialog\n");
}

void MyDialog::OnCloseWindow(wxCloseEvent&)
{
    DbgPrint("OnCloseWindow\n");
    // A top-level window is not deleted at once: the toolkit puts it on a list and deletes it when
    // the pending events are done. The handler that asked for the close can therefore still return
    // through this object.
    Destroy();
}

// --- CustomTaskbar ---

CustomTaskbar::CustomTaskbar() = default;

CustomTaskbar::~CustomTaskbar()
{
    DbgPrint("destruct CustomTaskbar()\n");
    GracefulKill();
}

wxMenu* CustomTaskbar::CreatePopupMenu()
{
    // Built anew on each call, so the labels are looked up in the XML store every time. A key that
    // is absent gives an empty label. The menu belongs to the caller.
    auto* menu = new wxMenu();
    menu->Append(kMenuLog, l10n("log-systray"), wxString());
    menu->Append(kMenuUpdate, l10n("update-systray"), wxString());
    menu->Append(kMenuAbout, l10n("about-systray"), wxString());
    return menu;
}

// The page and its size are looked up by key in the XML store, so they can be changed in the files
// that fill it. An absent key reaches loadPage as empty text.
void CustomTaskbar::showPage(const char* pageKey, const char* widthKey, const char* heightKey)
{
    const XMLParser& parser = XMLParser::instance();
    const std::string x = parser.getValue(widthKey);
    const std::string y = parser.getValue(heightKey);
    const std::string page = parser.getValue(pageKey);
    loadPage(page, x, y);
}

void CustomTaskbar::OnMenuLog(wxEvent&) { showPage("log-html-page", "log-html-page-x", "log-html-page-y"); }

void CustomTaskbar::OnMenuAbout(wxEvent&) { showPage("about-html-page", "about-html-page-x", "about-html-page-y"); }

void CustomTaskbar::showNotification()
{
    showPage("notification-html-page", "notification-html-page-x", "notification-html-page-y");
}

void CustomTaskbar::OnMenuUpdate(wxEvent&)
{
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"OnMenuUpdate is called");
    DbgPrint("Update now icon is triggered.");
    MsgProtocol message;
    // The request carries its opcode first and this process's id second; the receiver reads the
    // fields in that order.
    message.appendUInt(static_cast<std::uint32_t>(MSG_USER_UPDATE_REQUEST))
        .appendUInt(static_cast<std::uint32_t>(::getpid()));
    const bool delivered = MsgClient::instance().sendMessageBack(message);
    wxString text;
    int flags = 0;
    if (delivered) {
        VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"Sent update request to service.");
        text = l10n("update-confirm-ok");
        flags = VL::Tray::kBalloonInformation;
    } else {
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"Cannot send update request to service. Errorcode: %u",
               static_cast<std::uint32_t>(errno));
        text = l10n("update-confirm-false");
        flags = VL::Tray::kBalloonError;
    }
    // The balloon reports only whether the request was handed over, not whether an update was
    // found or installed.
    ShowBalloon(l10n("update-title"), text, kBalloonMs, flags);
}

wxBitmapBundle CustomTaskbar::loadIcon(const std::string& name) const
{
    const std::wstring install = VL::installFolderPath();
    // An empty bundle stands for an icon that could not be loaded. The file is read again on each
    // try, so an icon that appears during the retries is still picked up.
    if (install.empty()) return {};
    const fs::path file = linuxPath(install) / "vl_ui" / (name == "logo_scan" ? "vl_tray_scan.png" : "vl_tray.png");
    wxImage image;
    {
        wxLogNull quiet;   // a missing file is a failed try, not a message box
        if (!image.LoadFile(wxString::FromUTF8(file.string()), wxBITMAP_TYPE_PNG)) return {};
    }
    return wxBitmapBundle(wxBitmap(image));
}

void CustomTaskbar::changeIcon(const std::wstring& mode)
{
    // The default icon and the scan icon fail differently. Without the default icon the program
    // ends when its tries are used up, provided a tray host is there; without the scan icon it
    // carries on. The pauses block the GUI thread, so queued events wait until the loop is done.
    VL_LOG_PLAIN(LogLevel::ERROR, L"entering changeIcon() command is: %s", mode);
    if (mode == L"default" || mode == L"73") {
        VL_LOG_PLAIN(LogLevel::ERROR, L"loading new icon (non-scan)");
        const wxString tooltip = l10n("ui-systray-title");
        for (int attempt = 1;; ++attempt) {
            if (SetIcon(loadIcon("logo"), tooltip)) break;
            // Asked after each failed try, so a host that goes away during the retries ends the
            // loop without ending the program.
            if (!hostAvailable()) {
                // Without a tray host no try can succeed; ending would only make the service
                // start the program again and again. It runs on without its icon.
                if (!_noHostLogged)
                    VL_LOG_PLAIN(LogLevel::ERROR, L"There is no tray host on this display. Trayden runs without its icon.");
                _noHostLogged = true;
                return;
            }
            VL_LOG_PLAIN(LogLevel::ERROR, L"could not load non-scan icon ... retrying");
            if (attempt >= kNormalIconAttempts) {
                VL_LOG_PLAIN(LogLevel::ERROR, L"SetIcon(NON_SCAN) retry did not work for more than 50 secs. Killing gui...");
                endProcess(kExitNoIcon);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(_timings.iconRetryMs));
        }
        // Setting the icon can succeed with no host to show it, so the missing host is logged on
        // this path too.
        if (!hostAvailable() && !_noHostLogged) {
            VL_LOG_PLAIN(LogLevel::ERROR, L"There is no tray host on this display. Trayden runs without its icon.");
            _noHostLogged = true;
        }
        return;
    }
    if (mode == L"scan") {
        const wxString tooltip = l10n("ui-systray-title-scan");
        bool set = false;
        // At most 12 tries with 11 pauses; there is no pause after the last one, because nothing
        // follows it.
        for (int attempt = 1; attempt <= kScanIconAttempts && !set; ++attempt) {
            set = SetIcon(loadIcon("logo_scan"), tooltip);
            if (!set && attempt < kScanIconAttempts)
                std::this_thread::sleep_for(std::chrono::milliseconds(_timings.iconRetryMs));
        }
        if (!set) VL_LOG_PLAIN(LogLevel::ERROR, L"SetIcon(SCAN) retry did not work moving on...");
        // Shown whether or not the icon was set, so the user learns of the scan in either case.
        ShowBalloon(l10n("ui-systray-title"), l10n("ui-systray-title-scan-balloon-msg"), kBalloonMs,
                    VL::Tray::kBalloonInformation);
        return;
    }
    // An unknown mode leaves the present icon as it is.
    VL_LOG_PLAIN(LogLevel::ERROR, L"unknown changeIcon() command is: %s", mode);
}

void CustomTaskbar::hideIcon(bool hide, const std::wstring& mode)
{
    // The mode matters only when the icon comes back, so the shutdown path can pass an empty one.
    if (hide) {
        VL_LOG_PLAIN(LogLevel::DEBUG, L"Removing taskbar icon.");
        const bool removed = RemoveIcon();
        DbgPrint("---remove icon !!!!");
        VL_LOG_PLAIN(LogLevel::DEBUG, L"Remove taskbar icon result = %d", removed ? 1 : 0);
        return;
    }
    // The %S in these formats takes narrow text and %s takes wide text, hence the conversion for
    // the two log lines.
    const std::string narrowMode = VL::Platform::Text::toUtf8(mode);
    DbgPrint("---recover icon !!!! current icon status: %S !!!!", narrowMode);
    VL_LOG_PLAIN(LogLevel::DEBUG, L"Recover taskbar icon !!!! Current icon status : %S !!!!", narrowMode);
    changeIcon(mode);
}

void CustomTaskbar::loadPage(const std::string& page, const std::string& x, const std::string& y)
{
    // The old page goes first, as the new process takes its place in _childProcess. This can block
    // for the time GracefulKill waits for the old page to close.
    GracefulKill();
    std::wstring uipath = UiSettings::instance().get(L"uipath");
    if (!uipath.empty()) uipath.pop_back();   // the trailing separator
    VL::Tray::PageRequest request;
    request.uiFolder = uipath;
    request.page = VL::Platform::Text::fromUtf8(page);
    request.width = VL::Platform::Text::fromUtf8(x);
    request.height = VL::Platform::Text::fromUtf8(y);
    request.locale = UiSettings::instance().get(L"locale");
    request.l10nFile = UiSettings::instance().get(L"l10n");
    // Chimebox is given the id of this process as its parent.
    request.parent = static_cast<long long>(::getpid());
    std::string failure;
    _childProcess = VL::Tray::ChimeboxProcess::start(VL::Tray::chimeboxProgram(),
                                                     VL::Tray::chimeboxArguments(request), failure);
    // Without a child the pid is zeroed as well, so that GracefulKill finds nothing to do and no
    // old pid remains.
    if (!_childProcess) {
        VL_LOG_PLAIN(LogLevel::ERROR, L"Cannot create process errorcode : %u", static_cast<std::uint32_t>(errno));
        VL_LOG_PLAIN(LogLevel::ERROR, L"%S", failure);
        _childPid = 0;
        return;
    }
    _childPid = static_cast<std::uint32_t>(_childProcess->pid());
}

void CustomTaskbar::GracefulKill()
{
    // Does nothing when no child is held, so loadPage and the destructor can call it without
    // checking first.
    if (!_childProcess) return;
    const wchar_t* message = nullptr;
    if (_childProcess->ended()) {
        message = L"Already terminated Chimebox process pid: %u";
    } else {
        // A program's windows close with the program: it is asked once, as a whole.
        _windowsClosed = _childProcess->askToClose() ? 1 : 0;
        // A child that could not be asked to close is killed at once, since waiting for it would
        // serve no purpose. One that was asked gets a limited time to end and is killed only after
        // that.
        if (_windowsClosed == 0) {
            _childProcess->kill();
            message = L"Forcefully terminated Chimebox process pid: %u (EnumWindows())";
        } else {
            VL_LOG_PLAIN(LogLevel::DEBUG, L"EnumWindowsProc : found window for  pid: %u", _childPid);
            if (_childProcess->waitForEnd(3000)) {
                message = L"Gracefully terminated Chimebox process pid: %u";
            } else {
                _childProcess->kill();
                message = L"Forcefully terminated Chimebox process pid: %u";
            }
        }
    }
    // Each branch above has set `message` by now. The pid is logged before it is cleared.
    VL_LOG_PLAIN(LogLevel::INFO, message, _childPid);
    _childProcess.reset();
    _childPid = 0;
}

void CustomTaskbar::insertConfig(const std::wstring& text)
{
    // The text is parsed before the file is touched. The lambda is the restore step of
    // writeConfiguration, which calls it only when the file cannot be loaded and then loads the
    // file once more.
    const VL::UiData::Configuration configuration(text);
    const std::wstring path = UiSettings::instance().get(L"config");
    const std::string locale = VL::Platform::Text::toUtf8(UiSettings::instance().get(L"locale"));
    XMLParser::instance().writeConfiguration(path, configuration, locale, [] { return copyDataFolder(); });
}

void CustomTaskbar::insertEvent(const std::wstring& text)
{
    const VL::UiData::Event event(text);
    XMLParser::instance().update(UiSettings::instance().get(L"event"), event);
}

void CustomTaskbar::OnThread(wxThreadEvent& event)
{
    const int id = event.GetId();
    VL_LOG_PLAIN(LogLevel::INFO, L"CustomTaskbar received event : %d", static_cast<std::int32_t>(id));
    switch (id) {
    case kThreadShutdown:
        // The wait thread has to stop before the dialog is closed, because its callback reaches
        // the dialog and the tray icon through theDialog.
        MsgClient::instance().shutdown();
        VL_LOG_PLAIN(LogLevel::DEBUG, L"CustomTaskbar msgClient.shutdown()");
        hideIcon(true, std::wstring());
        // The forced close cannot be refused. It leads to OnCloseWindow, which destroys the dialog
        // and with it the tray icon.
        if (theDialog != nullptr) theDialog->Close(true);
        VL_LOG_PLAIN(LogLevel::DEBUG, L"CustomTaskbar closed");
        break;
    case kThreadConfiguration:
        insertConfig(wide(event.GetString()));
        break;
    case kThreadEvent: {
        const std::wstring text = wide(event.GetString());
        // The event is written to the log file before the decision about its page, so skipped
        // events and those with notifications switched off are kept as well.
        insertEvent(text);
        // fetch_sub returns the count before the subtraction, which includes this event. With five
        // events waiting, the counts seen are 5, 4, 3, 2 and 1: the first three are only logged
        // and the last two get a page. A burst so shows its newest events instead of a long row of
        // pages.
        const std::int32_t waiting = pendingEvents.fetch_sub(1);
        if (waiting >= 3) {
            VL_LOG_PLAIN(LogLevel::INFO, L"We have %u entries in the notification Queue. skipping the following entry: %s",
                         static_cast<std::uint32_t>(waiting), text);
            break;
        }
        VL_LOG_PLAIN(LogLevel::DEBUG, L"We have %u entries in the notification Queue. showing the following entry: %s",
                     static_cast<std::uint32_t>(waiting), text);
        if (_notificationsOn.load())
            showNotification();
        else
            VL_LOG_PLAIN(LogLevel::DEBUG, L"Notification function is disabled");
        // Holds the GUI thread so that the next event does not replace this page at once, as
        // loadPage ends the page before it. The pause also applies when notifications are off, but
        // not to skipped events.
        std::this_thread::sleep_for(std::chrono::milliseconds(_timings.notificationPauseMs));
        break;
    }
    case kThreadIcon:
        changeIcon(wide(event.GetString()));
        break;
    case kThreadHide:
        // Any number other than zero hides the icon.
        hideIcon(event.GetInt() != 0, wide(event.GetString()));
        break;
    default:
        event.Skip();
        break;
    }
}

// --- WebApp ---

void WebApp::OnInitCmdLine(wxCmdLineParser& parser) { describeOptions(parser); }

bool WebApp::OnCmdLineParsed(wxCmdLineParser& parser)
{
    wxString value;
    const std::wstring messagepath = parser.Found("messagepath", &value) ? wide(value) : std::wstring();
    // The text is joined without adding a separator, so this relies on the install folder ending
    // in one.
    const std::wstring uipath = VL::installFolderPath() + L"vl_ui/web/";
    std::wstring userpath;
    // The path ends in "web/", and OnInit cuts exactly those four characters off to get the log
    // folder. When no user data folder is found, the path stays empty and userFolder returns
    // nullopt.
    if (const auto folder = VL::Platform::userDataFolder(::getuid())) userpath = widePath(*folder / "web") + L"/";
    DbgPrintW(L"Chimebox data path = %s\n", userpath);
    const std::wstring locale = parser.Found("locale", &value) ? wide(value) : std::wstring();
    return UiSettings::instance().set(messagepath, uipath, userpath, locale);
}

bool WebApp::IfOwnerMatchSessionOwner()
{
    const char* display = std::getenv("DISPLAY");
    // An unset DISPLAY is passed on as empty text, because a string cannot be built from a null
    // pointer.
    const auto sessionUser = VL::Tray::displaySessionUser(display != nullptr ? display : "",
                                                          VL::Platform::Locations::utmpFile(), VL::Tray::kLogindSessions);
    // No session found on this display: nothing speaks against this process's user.
    if (!sessionUser) return false;
    VL_LOG_PLAIN(LogLevel::INFO, L"WTSQuerySessionInformation %s", *sessionUser);
    const std::wstring processUser = getProcessUserName(::getpid());
    VL_LOG_PLAIN(LogLevel::INFO, L"User of process token %s", processUser);
    if (*sessionUser != processUser) {
        DbgPrintW(L"User owner is not session ower. exit");
        return true;
    }
    return false;
}

bool WebApp::OnInit()
{
    if (isDebugUI()) setDebugSwitch(true);
    static_cast<void>(setProcessDacl());
    static_cast<void>(setThreadDacl());
    // The base class parses the command line and calls OnInitCmdLine and OnCmdLineParsed from
    // here. The settings are filled by that call, so nothing above this line may read them.
    if (!wxApp::OnInit()) {
        DbgPrint("commandline error\n");
        return false;
    }

    UiSettings& settings = UiSettings::instance();
    std::wstring logFolder = settings.get(L"userpath");
    // Takes "web/" off the end, so a user path "/home/u/data/web/" gives the log folder
    // "/home/u/data/". The length test keeps the subtraction from wrapping round when the path is
    // empty or too short.
    if (logFolder.size() > 3) logFolder.resize(logFolder.size() - 4);

    if (getApplicationPathWithBackslash().empty()) {
        DbgPrintW(L"Required registry value is not available.");
        tell("the agent's registry value \"Application Path\" is missing: the agent is not installed");
        endProcess(kExitRefused);
    }
    if (IfOwnerMatchSessionOwner()) {
        DbgPrintW(L"Process owner is not session owner");
        tell("this user is not the user of the session on this display");
        endProcess(kExitRefused);
    }

    LoggerSettings logSettings;
    logSettings.logFolder = logFolder;
    logSettings.logFileName = L"Trayden.log";
    logSettings.level = getLogLevelNameOrDebug();
    logSettings.maxSizeMegabytes = 5;
    logSettings.keepDays = 7;
    // Comes after the command line and the two start checks, because the log folder is derived
    // from the user path.
    Logger::instance().Init(logSettings);

    VL_LOG_PLAIN(LogLevel::INFO, L"**** Trayden has been started ****");
    VL_LOG_PLAIN(LogLevel::INFO, L"Agent hands over the locale information. Locale = %s", settings.get(L"locale"));
    VL_LOG_PLAIN(LogLevel::INFO, L"Agent uses the l10n file: %s", settings.get(L"l10n"));

    // The first configuration always differs from this two-character text.
    _lastConfig = L"73";
    _iconMode = L"default";
    _hidden = 0;
    _messengerStarted = false;

    const std::wstring messagepath = settings.get(L"messagepath");
    // The messenger is optional. With no message path, a failed attachment or an exception, the
    // program still starts and shows its icon, but run() is not called and no messages are
    // handled.
    if (!messagepath.empty()) {
        try {
            const bool attached = MsgClient::instance().initialize(messagepath);
            DbgPrint("Messenger client Init result %d", attached ? 1 : 0);
            if (attached) {
                VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Mssenger client is initialized");
                MsgClient::instance().setCallback(
                    [this](std::int32_t id, MsgProtocol& message) { callbackFuncMsgHandle(id, message); });
                _messengerStarted = true;
            } else {
                VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Cannot initialize messenger client. Errorcode = %u.",
                       static_cast<std::uint32_t>(errno));
            }
        } catch (const std::exception& e) {
            VL_LOG(LogLevel::ERROR, LogCategory::GENERAL,
                   L"Exception when initialize messenger client. Errorcode = %u. exception msg: %S",
                   static_cast<std::uint32_t>(errno), e.what());
        }
    }

    XMLParser& parser = XMLParser::instance();
    bool configLoaded = false;
    try {
        // Loaded before the l10n file. As a key already in the map keeps its value, an entry of
        // the configuration wins over a translation with the same key.
        configLoaded = parser.load(settings.get(L"config"), "configuration");
        if (!configLoaded)
            VL_LOG_PLAIN(LogLevel::ERROR, L"xml error: load config failed. %s", settings.get(L"config"));
    } catch (const std::exception& e) {
        VL_LOG_PLAIN(LogLevel::ERROR, L"Cannot load configration.xml. exception: %S", e.what());
    }
    if (!configLoaded && !copyDataFolder()) {
        tell("the configuration " + VL::Platform::Text::toUtf8(settings.get(L"config")) +
             " cannot be read and the installed data folder cannot be copied");
        return false;
    }

    // Replaces the store's own default of 15, before the first event can be written.
    parser.setMaxEvents(100);

    bool l10nLoaded = false;
    try {
        l10nLoaded = parser.load(settings.get(L"l10n"), "translations");
        if (!l10nLoaded)
            VL_LOG_PLAIN(LogLevel::ERROR, L"L10N XML(%s) file is not available. Errorcode = %d ", settings.get(L"l10n"),
                         static_cast<std::int32_t>(errno));
    } catch (const std::exception& e) {
        VL_LOG_PLAIN(LogLevel::ERROR, L"Cannot load %s.xml. exception: %S", settings.get(L"locale"), e.what());
    }
    if (!l10nLoaded) {
        const std::string l10nFile = VL::Platform::Text::toUtf8(settings.get(L"l10n"));
        // An empty locale is copied as "en", since the file name is made from the locale and would
        // otherwise be just ".xml".
        if (!copyL10NFolder(settings.get(L"locale").empty() ? L"en" : settings.get(L"locale"))) {
            tell("the l10n file " + l10nFile + " cannot be read and the installed l10n folder cannot be copied");
            return false;
        }
        // The path is read from the settings again, because copyL10NFolder may have switched them
        // to the default language. Entries that the failed first load had already added keep their
        // values.
        if (!parser.load(settings.get(L"l10n"), "translations")) {
            VL_LOG_PLAIN(LogLevel::ERROR, L"L10N XML file is still not available. Errorcode = %d ",
                         static_cast<std::int32_t>(errno));
            tell("the l10n file " + l10nFile + " cannot be read");
            return false;
        }
    }

    // The toolkit reads PNG files only after this handler is registered, so it has to come before
    // the first icon is set.
    wxImage::AddHandler(new wxPNGHandler());
    theDialog = new MyDialog("Corvane");
    theDialog->Show(false);
    // Sets the first icon directly, before messages are handled. With the start values, not hidden
    // and "default", this goes to changeIcon.
    theDialog->_taskbar->hideIcon(_hidden != 0, _iconMode);

    if (_messengerStarted) {
        // Started only now that the dialog and its icon exist, as queue would drop messages
        // received earlier. The start is confirmed after run(), once messages can be handled.
        MsgClient::instance().run();
        const bool confirmed = MsgClient::instance().confirmProcStarted();
        VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"Result of confirmProcStarted = %d", confirmed ? 1 : 0);
    }
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"Trayden OnInit() exit");
    return true;
}

int WebApp::OnExit()
{
    // A wait thread still running stops before the objects it reaches go.
    if (MsgClient::instance().isRunning() || MsgClient::instance().attachment() != nullptr)
        MsgClient::instance().shutdown();
    return wxApp::OnExit();
}

void WebApp::queue(int id, const std::wstring& text, int value)
{
    if (theDialog == nullptr || theDialog->_taskbar == nullptr) return;
    wxThreadEvent event(wxEVT_THREAD, id);
    event.SetString(toolkit(text));
    event.SetInt(value);
    // The toolkit stores a copy of the event and handles it later on the GUI thread, so the local
    // event may go out of scope and the wait thread does not block on the work.
    theDialog->_taskbar->AddPendingEvent(event);
}

void WebApp::callbackFuncMsgHandle(const std::int32_t& messageId, MsgProtocol& message)
{
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Trayden received message, ID = %d.", messageId);
    DbgPrintW(L"Trayden received message, ID = %d", messageId);
    MsgProtocol reader;
    // Reads from its own copy of the text, so the read position of the caller's message does not
    // move.
    reader.setText(message.text());
    const std::wstring first = reader.nextToken();
    // A first field that is not a number gives 0, which matches none of the ids in OnThread and is
    // skipped there.
    const int threadId = static_cast<int>(std::wcstol(first.c_str(), nullptr, 10));
    // A payload field taken whole, from the read position to the next TAB or the end.
    const auto wholeField = [&reader]() {
        const std::wstring& text = reader.text();
        const std::size_t start = static_cast<std::size_t>(reader.readPosition());
        // A read position at or past the end gives an empty field, so a message that lacks the
        // field is handled like one where it is empty.
        if (start >= text.size()) return std::wstring();
        // In "2<TAB>abc<TAB>x" with the read position at 2, the next TAB is at 5. The field is
        // "abc" and the position moves to 6, behind the TAB. Without a further TAB the rest of the
        // text is taken and the position moves to the end.
        const std::size_t end = text.find(L'\t', start);
        const std::wstring field = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        reader.setReadPosition(end == std::wstring::npos ? text.size() : end + 1);
        return field;
    };

    switch (messageId) {
    case static_cast<std::int32_t>(GUI_OPCODE_TRANSFER_CONFIGURATION): {
        const std::wstring config = wholeField();
        VL_LOG_PLAIN(LogLevel::DEBUG, L"GUI_OPCODE_TRANSFER_CONFIGURATION : got the following config :  %s", config);
        if (config == _lastConfig) {
            VL_LOG_PLAIN(LogLevel::DEBUG, L"config is identical to previous one - ignoring ...");
        } else {
            // Remembered when it is queued, not when it is written. The same text sent again is
            // ignored even if writing it to the file failed.
            _lastConfig = config;
            queue(threadId, config);
        }
        break;
    }
    case static_cast<std::int32_t>(GUI_OPCODE_TRANSFER_EVENT): {
        const std::wstring text = wholeField();
        // Counted before it is queued, so the GUI thread cannot subtract an event that was not yet
        // added. With 10000 waiting, the next one makes 10001, is dropped and the count goes back
        // to 10000. A dropped event gets neither a page nor an entry in the event log file.
        if (pendingEvents.fetch_add(1) + 1 > kMaxPendingEvents) {
            VL_LOG_PLAIN(LogLevel::DEBUG, L"Dropped!!  GUI_OPCODE_TRANSFER_EVENT : got the following event :  %s", text);
            pendingEvents.fetch_sub(1);
        } else {
            VL_LOG_PLAIN(LogLevel::DEBUG, L"GUI_OPCODE_TRANSFER_EVENT : got the following event :  %s", text);
            queue(threadId, text);
        }
        break;
    }
    case static_cast<std::int32_t>(GUI_OPCODE_ENABLE_DISABLE_INVENTORY_TASKBAR_ICON): {
        const std::wstring mode = wholeField();
        VL_LOG_PLAIN(LogLevel::DEBUG, L"GUI_OPCODE_ENABLE_DISABLE_INVENTORY_TASKBAR_ICON : got the following icon cfg :  %s",
                     mode);
        if (mode == _iconMode) {
            VL_LOG_PLAIN(LogLevel::DEBUG, L"icon config is identical to previous one - ignoring ...");
        } else {
            // Stored even while the icon is hidden, though nothing is queued then. If "scan"
            // arrives during that time, the later message that shows the icon again carries "scan"
            // and brings up the right picture.
            _iconMode = mode;
            if (_hidden == 0) {
                VL_LOG_PLAIN(LogLevel::DEBUG, L"switch icon....");
                queue(threadId, mode);
            }
        }
        break;
    }
    case static_cast<std::int32_t>(GUI_OPCODE_HIDE_UNHIDE_TASKBAR_ICON_SHOW_NOTSHOW_NOTIFICATION): {
        const std::int32_t hide = static_cast<std::int32_t>(std::wcstol(reader.nextToken().c_str(), nullptr, 10));
        VL_LOG_PLAIN(LogLevel::DEBUG,
                     L"GUI_OPCODE_HIDE_UNHIDE_TASKBAR_ICON_SHOW_NOTSHOW_NOTIFICATION : got the following hide cfg:  %d", hide);
        if (hide == _hidden) {
            VL_LOG_PLAIN(LogLevel::DEBUG, L"hide/unhide config is identical to previous one - ignoring ...");
        } else {
            _hidden = hide;
            // Uses the fixed id and not the one in the message, and sends the current icon mode
            // along so that the GUI thread need not read a field of the wait thread.
            queue(kThreadHide, _iconMode, hide);
        }
        const bool notify = std::wcstol(reader.nextToken().c_str(), nullptr, 10) != 0;
        VL_LOG_PLAIN(LogLevel::DEBUG,
                     L"GUI_OPCODE_HIDE_UNHIDE_TASKBAR_ICON_SHOW_NOTSHOW_NOTIFICATION : got the following display notification cfg:  %d",
                     notify ? 1 : 0);
        // Takes effect at once and not in queue order, so events that already wait for the GUI
        // thread follow the new switch too.
        if (theDialog != nullptr && theDialog->_taskbar != nullptr) theDialog->_taskbar->_notificationsOn.store(notify);
        break;
    }
    case static_cast<std::int32_t>(GUI_OPCODE_TRANSFER_ADMINISTRATOR_PASSWORD):
        // Only the name of the opcode is written; the payload is neither read nor logged here.
        DbgPrint("GUI_OPCODE_TRANSFER_ADMINISTRATOR_PASSWORD\n");
        break;
    case static_cast<std::int32_t>(MSG_CLIENT_SHUTDOWN):
        VL_LOG_PLAIN(LogLevel::DEBUG, L"Trayden received shutdown message. Going to shutdown.");
        queue(kThreadShutdown, std::wstring());
        shutdownRequested.store(true);
        break;
    default:
        DbgPrintW(L"UNKNOWN OPCODE in SHARED_MEM in AgentGUI : %u \n", static_cast<std::uint32_t>(messageId));
        VL_LOG_PLAIN(LogLevel::WARN, L"UNKNOWN OPCODE in SHARED_MEM in AgentGUI : %u \n",
                     static_cast<std::uint32_t>(messageId));
        break;
    }
    if (shutdownRequested.load()) {
        queue(kThreadShutdown, std::wstring());
        VL_LOG_PLAIN(LogLevel::INFO, L"leaving waiting message...");
    }
}

wxIMPLEMENT_APP_NO_MAIN(WebApp);

// The program has its own main so that the command line is answered before wxEntry starts the
// toolkit, which needs a display. A help request or a refused line therefore ends the program
// without one.
int main(int argc, char** argv)
{
    // Release behaviour: no toolkit assertions, no toolkit debug messages.
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    // A help request, like a refused line, ends the start-up with -1.
    if (const auto end = VL::Platform::Gui::answerCommandLine(argc, argv, describeOptions, {-1, -1}))
        return VL::Platform::toExitStatus(*end);
    const int code = wxEntry(argc, argv);
    // OnInit may have returned false or the main loop may have ended; both results pass through
    // the shared table here, as the codes of endProcess do.
    return VL::Platform::toExitStatus(code);
}
