#pragma once
// The desktop's notification area: the toolkit's own GTK tray icon (a status icon that a tray
// host such as a panel embeds) for the icon, desktop notifications (libnotify through the
// toolkit) for balloons. The toolkit icon's clicks are handed to the sink as shell codes: its
// activation (a left click) as a left button press followed, when that was not handled, by a
// double-click; its menu request as a right button press. A tray host that appears after it was
// gone is reported as TaskbarCreated (checked once a second).
// Without a tray host the toolkit still takes the icon (it shows once a host appears), so an
// add is accepted; hostAvailable() tells the caller.
#include <wx/notifmsg.h>
#include <wx/taskbar.h>
#include <wx/timer.h>

#include <memory>

#include "Trayden/Tray/TrayShell.h"

namespace VL::Tray {

class GtkTrayShell : public TrayShell {
public:
    GtkTrayShell();
    ~GtkTrayShell() override;

    void setSink(TrayShellSink* sink) override;
    bool add(const wxBitmapBundle& icon, const wxString& tooltip) override;
    bool modify(const wxBitmapBundle& icon, const wxString& tooltip) override;
    bool remove() override;
    bool showBalloon(const wxString& title, const wxString& text, unsigned timeoutMs, int iconFlags) override;
    bool popupMenu(wxMenu& menu, wxEvtHandler& commands) override;
    bool hostAvailable() const override;

private:
    class ToolkitIcon;

    void forward(long code);
    void checkHost();

    TrayShellSink* _sink = nullptr;
    std::unique_ptr<ToolkitIcon> _icon;
    std::unique_ptr<wxNotificationMessage> _balloon;
    wxTimer _hostWatch;
    bool _hostSeen = false;
    wxEvtHandler* _menuCommands = nullptr;   // while a menu is open
};

}  // namespace VL::Tray
