/*
 * Carries Chimebox from its command line to its window. wxApp::OnInit() calls back into
 * OnInitCmdLine() and OnCmdLineParsed(), which fill the UiSettings record; OnInit() then sets up
 * the log, loads the texts and the configuration, and builds the dialog. The order matters,
 * because the log folder, both file paths and the parent's pid come from that record. When the
 * command line is refused or a file cannot be loaded, OnInit() returns false and the event loop is
 * not entered.
 */
#include "Chimebox/WebApp.h"

#include <unistd.h>
#include <wx/cmdline.h>
#include <wx/iconbndl.h>
#include <wx/image.h>

#include <csignal>
#include <exception>
#include <filesystem>
#include <system_error>

#include "Chimebox/CustomDialog.h"
#include "Chimebox/Options.h"
#include "Chimebox/ParentWatch.h"
#include "Chimebox/Texts.h"
#include "Chimebox/UiSettings.h"
#include "Platform/Accounts/UserDataFolder.h"
#include "Platform/Protection/Protection.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Registry/InstallFolder.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"

using VL::Enums::LogLevel;

namespace VL::Chimebox {

namespace {

constexpr int kMaximumEvents = 100;

// The per-user web folder, "" when the account has none.
std::wstring userWebFolder()
{
    const auto folder = VL::Platform::userDataFolder(::getuid());
    return folder ? (*folder / "web").wstring() + L"/" : std::wstring();
}

void initLogger()
{
    // userWebFolder() ends in "web/", and cutting these four characters keeps the slash before
    // them: "/home/u/web/" gives "/home/u/". A shorter value, such as the empty one of an account
    // without a folder, gives an empty log folder.
    const std::wstring datapath = UiSettings::instance().get(L"datapath");
    LoggerSettings settings;
    // The per-user product folder: the web folder's parent.
    settings.logFolder = datapath.size() > 3 ? datapath.substr(0, datapath.size() - 4) : std::wstring();
    settings.logFileName = L"Chimebox.log";
    settings.level = getLogLevelNameOrDebug();
    settings.maxSizeMegabytes = 5;
    settings.keepDays = 14;
    ::Logger::instance().setStem(L"Chimebox");
    ::Logger::instance().Init(settings);
}

void setWindowIcons(wxTopLevelWindow& window)
{
    const std::wstring install = VL::installFolderPath();
    if (install.empty()) return;
    const std::filesystem::path icon = std::filesystem::path(install) / "vl_ui" / "vl_tray.png";
    std::error_code missing;
    // The overload with an error_code reports a missing file as false instead of throwing; the
    // window then simply keeps its default icon.
    if (!std::filesystem::is_regular_file(icon, missing)) return;
    wxImage image;
    if (!image.LoadFile(wxString(icon.wstring()), wxBITMAP_TYPE_PNG)) return;
    wxIconBundle icons;
    // One picture is scaled to both sizes, so the window manager can pick the one that fits.
    for (const int size : {16, 32}) {
        wxIcon sized;
        sized.CopyFromBitmap(wxBitmap(image.Scale(size, size, wxIMAGE_QUALITY_HIGH)));
        icons.AddIcon(sized);
    }
    window.SetIcons(icons);
}

// SIGTERM (how another program closes this one's window) reaches us on the GUI thread.
void closeOnTerminate(int)
{
    // Close(false) sends an ordinary close event, which the window may still handle in its own
    // way. Without a top window only the main loop is left to end.
    if (wxWindow* window = wxTheApp ? wxTheApp->GetTopWindow() : nullptr)
        window->Close(false);
    else if (wxTheApp)
        wxTheApp->ExitMainLoop();
}

}  // namespace

WebApp::WebApp() { DbgPrint("construct webapp\n"); }

WebApp::~WebApp() { DbgPrint("destruct webapp\n"); }

// main() hands the same describeOptions() to its own check, so both parses know the same options.
void WebApp::OnInitCmdLine(wxCmdLineParser& parser) { describeOptions(parser); }

bool WebApp::OnCmdLineParsed(wxCmdLineParser& parser)
{
    const Options options = readOptions(parser);
    DbgPrintW(L"UIPath : %s\n", options.uipath);
    // This result becomes that of wxApp::OnInit(), so an empty uipath ends the start there.
    return UiSettings::instance().set(options.messagepath, options.uipath, options.page, userWebFolder(),
                                      options.x, options.y, options.parent, options.l10n, options.locale);
}

// The base class is not called, since it would show the usage text.
bool WebApp::OnCmdLineError(wxCmdLineParser&) { return false; }

bool WebApp::OnCmdLineHelp(wxCmdLineParser&) { return false; }

bool WebApp::OnInit()
{
    if (isDebugSwitchOn(L"DebugUINotify")) setDebugSwitch(true);
    VL::Platform::Protection::denyAccessToOwnUser();
    // The base call parses the command line, so the settings are empty before it and the log
    // cannot be set up earlier.
    if (!wxApp::OnInit()) {
        DbgPrint("commandline error\n");
        return false;
    }
    initLogger();
    const UiSettings& settings = UiSettings::instance();
    VL_LOG_PLAIN(LogLevel::INFO, L"**** Chimebox has been started ****");
    VL_LOG_PLAIN(LogLevel::INFO, L"AgentUI hands over the locale information. Locale = %s", settings.get(L"locale"));
    VL_LOG_PLAIN(LogLevel::INFO, L"AgentUI uses the l10n file: %s", settings.get(L"l10n"));

    setMaximumEvents(kMaximumEvents);
    if (!loadTranslations(settings.get(L"l10n"))) {
        VL_LOG_PLAIN(LogLevel::ERROR, L"XML file is not available: %s", settings.get(L"l10n"));
        tellUser("the l10n file " + VL::Platform::Text::toUtf8(settings.get(L"l10n")) + " cannot be read");
        return false;
    }
    if (!loadConfiguration(settings.get(L"config"))) {
        VL_LOG_PLAIN(LogLevel::ERROR, L"xml error: config");
        tellUser("the configuration " + VL::Platform::Text::toUtf8(settings.get(L"config")) + " cannot be read");
        return false;
    }

    SetSignalHandler(SIGTERM, closeOnTerminate);
    // The handler has to be registered before setWindowIcons() loads its PNG. wxImage takes
    // ownership of it.
    wxImage::AddHandler(new wxPNGHandler);
    auto* dialog = new CustomDialog(openNamedParent(settings.getNumber(L"parent")), watchDelayFromEnvironment());
    // closeOnTerminate() finds the window through this registration.
    SetTopWindow(dialog);
    setWindowIcons(*dialog);
    dialog->loadPage();
    return true;
}

}  // namespace VL::Chimebox
