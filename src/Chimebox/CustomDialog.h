#pragma once
// The notification window: borderless, always on top, no taskbar entry, in the corner next
// to the panel, holding one web view that shows a page of the web folder. It closes when the
// page navigates to a URL ending in "close", when the user opens the licence page ("legal"),
// or when the program that started it ends (the watchdog).
#include <wx/dialog.h>

#include <memory>
#include <string>

#include "Chimebox/ParentWatch.h"

class wxWebView;
class wxWebViewEvent;
class wxThreadEvent;

namespace VL::Chimebox {

class CustomDialog : public wxDialog {
public:
    static constexpr int kDefaultWidth = 632;
    static constexpr int kDefaultHeight = 397;

    // Hidden until loadPage. Starts the watchdog on `parent` after `watchDelay`.
    CustomDialog(WatchedParent parent, std::chrono::milliseconds watchDelay);
    ~CustomDialog() override;

    // Resizes (a size below 1 takes the default, one beyond the work area the work area's)
    // and moves the window into the corner next to the panel.
    void setDialogSize(int width, int height);
    // Loads the page the settings name, sizes the window to the settings' size and shows it.
    void loadPage();
    // Starts the viewer on the web folder's `fileName` and closes the window.
    void openLicense(const std::wstring& fileName);

    void OnNavigationRequest(wxWebViewEvent& event);
    void OnThread(wxThreadEvent& event);
    void OnCloseWindow(wxCloseEvent& event);

private:
    void allowFileAccessFromFilePages();

    wxWebView* _webView = nullptr;   // a child window: the dialog owns and destroys it
    int _width = kDefaultWidth;
    int _height = kDefaultHeight;
    std::wstring _page;
    std::unique_ptr<ParentWatch> _watch;

    wxDECLARE_EVENT_TABLE();
};

}  // namespace VL::Chimebox
