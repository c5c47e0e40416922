#include "Chimebox/CustomDialog.h"

#include <webkit2/webkit2.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/app.h>
#include <wx/webview.h>

#include <algorithm>
#include <stdexcept>

#include "Chimebox/Desktop.h"
#include "Chimebox/LicenseOpener.h"
#include "Chimebox/Navigation.h"
#include "Chimebox/PageUrl.h"
#include "Chimebox/Texts.h"
#include "Chimebox/UiSettings.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

using VL::Enums::LogLevel;

namespace VL::Chimebox {

wxBEGIN_EVENT_TABLE(CustomDialog, wxDialog)
    EVT_CLOSE(CustomDialog::OnCloseWindow)
    EVT_THREAD(wxID_ANY, CustomDialog::OnThread)
wxEND_EVENT_TABLE()

namespace {

std::wstring toWide(const wxString& text) { return text.ToStdWstring(); }

}  // namespace

CustomDialog::CustomDialog(WatchedParent parent, std::chrono::milliseconds watchDelay)
    : wxDialog(nullptr, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
               wxBORDER_NONE | wxSTAY_ON_TOP | wxFRAME_NO_TASKBAR, "dialog")
{
    DbgPrint("construct customdialog\n");
    SetTitle(wxString::FromUTF8(text("ui-systray-title")));
    setDialogSize(kDefaultWidth, kDefaultHeight);
    _webView = wxWebView::New(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                              wxASCII_STR(wxWebViewBackendDefault), 0, "wxWebView");
    if (_webView == nullptr) throw std::runtime_error("no web view backend");
    allowFileAccessFromFilePages();
    _webView->EnableHistory(false);
    _webView->Bind(wxEVT_WEBVIEW_NAVIGATING, &CustomDialog::OnNavigationRequest, this);
    _watch = std::make_unique<ParentWatch>(std::move(parent), watchDelay, [this] {
        // The watch thread may only queue: the window belongs to the GUI thread.
        wxQueueEvent(this, new wxThreadEvent());
    });
}

CustomDialog::~CustomDialog()
{
    // The watch thread may still post to this window until it is joined.
    _watch.reset();
    if (_webView) _webView->Destroy();
    DbgPrint("destruct customdialog\n");
}

void CustomDialog::allowFileAccessFromFilePages()
{
    // The pages read the per-user XML files, which lie outside the web folder, through
    // file URLs; WebKit refuses that to file pages unless asked.
    auto* view = static_cast<WebKitWebView*>(_webView->GetNativeBackend());
    if (view == nullptr) return;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
}

void CustomDialog::setDialogSize(int width, int height)
{
    wxDisplay display;
    const wxRect screenArea = display.GetGeometry();
    const wxRect workArea = display.GetClientArea();
    // 0 x 0 (a missing l10n size) would leave an invisible window; the default size shows it.
    _width = width < 1 ? kDefaultWidth : std::min(width, std::max(workArea.width, 1));
    _height = height < 1 ? kDefaultHeight : std::min(height, std::max(workArea.height, 1));
    SetSize(_width, _height);
    const Desktop desktop(_width, _height,
                          ScreenRect{screenArea.x, screenArea.y, screenArea.width, screenArea.height},
                          ScreenRect{workArea.x, workArea.y, workArea.width, workArea.height});
    VL_LOG_PLAIN(LogLevel::DEBUG, L"SetPosition(x, y) = (%u,%u)", desktop.x(), desktop.y());
    Move(desktop.x(), desktop.y());
}

void CustomDialog::loadPage()
{
    const UiSettings& settings = UiSettings::instance();
    const std::wstring page = settings.get(L"page");
    const std::wstring datapath = settings.get(L"datapath");
    VL_LOG_PLAIN(LogLevel::DEBUG, L"open file page: %s", pageTail(page, datapath));
    _page = page;
    _webView->ClearHistory();
    _webView->LoadURL(wxString(pageUrl(settings.get(L"uipath"), page, datapath)));
    setDialogSize(settings.getNumber(L"x"), settings.getNumber(L"y"));
    Show(true);
}

void CustomDialog::OnNavigationRequest(wxWebViewEvent& event)
{
    const std::wstring url = toWide(event.GetURL());
    VL_LOG_PLAIN(LogLevel::DEBUG, L"Recent URL: %s", url);
    switch (classifyNavigation(url)) {
    case PageNavigation::Close:
        Close(false);
        break;
    case PageNavigation::Legal:
        // The window closes with the licence open; reloading the page would show it again
        // on its way out.
        openLicense(L"license.html");
        break;
    case PageNavigation::LogPage: {
        const int width = number("log-html-page-x");
        const int height = number("log-html-page-y");
        UiSettings::instance().setPage(logPageOf(url), width, height);
        VL_LOG_PLAIN(LogLevel::DEBUG, L"setDialogSize(x, y) = (%u,%u)", width, height);
        setDialogSize(width, height);
        break;
    }
    case PageNavigation::Other:
        break;
    }
}

void CustomDialog::openLicense(const std::wstring& fileName)
{
    const std::wstring path = UiSettings::instance().get(L"uipath") + fileName;
    if (!openLicensePage(path))
        VL_LOG_PLAIN(LogLevel::ERROR, L"Cannot open the licence page %s with %S", path, licenseOpener());
    Close(false);
}

void CustomDialog::OnThread(wxThreadEvent&)
{
    DbgPrint("in onclosewindow --> onthread \n");
    _watch->stop();
    Close(false);
}

void CustomDialog::OnCloseWindow(wxCloseEvent&)
{
    DbgPrint("in onclosewindow\n");
    _watch->stop();
    Destroy();
    // The last window is deleted at idle time; without a wake-up an idle display would
    // never send the events that bring it.
    wxWakeUpIdle();
}

}  // namespace VL::Chimebox
