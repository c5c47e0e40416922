#include "Trayden/Tray/GtkTrayShell.h"

namespace VL::Tray {

namespace {
constexpr int kHostCheckMs = 1000;
}

// The toolkit's icon; it reports its events to the shell and passes menu commands on to the
// handler the shell names while a menu is open.
class GtkTrayShell::ToolkitIcon : public wxTaskBarIcon {
public:
    explicit ToolkitIcon(GtkTrayShell& shell) : _shell(shell)
    {
        Bind(wxEVT_TASKBAR_LEFT_DOWN, [this](wxTaskBarIconEvent& event) {
            _shell.forward(kLeftButtonDown);
            event.Skip();   // unhandled, so the toolkit follows with its double-click
        });
        Bind(wxEVT_TASKBAR_LEFT_DCLICK, [this](wxTaskBarIconEvent&) { _shell.forward(kLeftButtonDoubleClick); });
        // Handled here, so the toolkit's own menu handling of the base class never runs.
        Bind(wxEVT_TASKBAR_RIGHT_DOWN, [this](wxTaskBarIconEvent&) { _shell.forward(kRightButtonDown); });
        Bind(wxEVT_TASKBAR_RIGHT_UP, [this](wxTaskBarIconEvent&) { _shell.forward(kRightButtonUp); });
        Bind(wxEVT_MENU, [this](wxCommandEvent& event) {
            if (_shell._menuCommands != nullptr)
                _shell._menuCommands->ProcessEvent(event);
            else
                event.Skip();
        });
    }

private:
    GtkTrayShell& _shell;
};

GtkTrayShell::GtkTrayShell()
{
    _hostSeen = wxTaskBarIcon::IsAvailable();
    _hostWatch.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { checkHost(); });
    _hostWatch.Start(kHostCheckMs);
}

GtkTrayShell::~GtkTrayShell()
{
    _hostWatch.Stop();
    if (_balloon) _balloon->Close();
}

void GtkTrayShell::setSink(TrayShellSink* sink) { _sink = sink; }

void GtkTrayShell::forward(long code)
{
    if (_sink != nullptr) _sink->WindowProc(ShellMessage::IconCallback, code);
}

void GtkTrayShell::checkHost()
{
    const bool available = wxTaskBarIcon::IsAvailable();
    const bool appeared = available && !_hostSeen;
    _hostSeen = available;
    if (appeared && _icon && _sink != nullptr) _sink->WindowProc(ShellMessage::TaskbarCreated, 0);
}

bool GtkTrayShell::add(const wxBitmapBundle& icon, const wxString& tooltip)
{
    if (!icon.IsOk()) return false;
    if (!_icon) _icon = std::make_unique<ToolkitIcon>(*this);
    return _icon->SetIcon(icon, tooltip);
}

bool GtkTrayShell::modify(const wxBitmapBundle& icon, const wxString& tooltip)
{
    // Nothing to modify once the icon is gone.
    if (!_icon || !_icon->IsIconInstalled() || !icon.IsOk()) return false;
    return _icon->SetIcon(icon, tooltip);
}

bool GtkTrayShell::remove()
{
    if (!_icon || !_icon->IsIconInstalled()) return false;
    return _icon->RemoveIcon();
}

bool GtkTrayShell::showBalloon(const wxString& title, const wxString& text, unsigned timeoutMs, int iconFlags)
{
    if (_balloon) _balloon->Close();
    _balloon = std::make_unique<wxNotificationMessage>(title, text);
    if (iconFlags != 0) _balloon->SetFlags(iconFlags);
    const int seconds = timeoutMs == 0 ? wxNotificationMessage::Timeout_Auto : static_cast<int>((timeoutMs + 999) / 1000);
    return _balloon->Show(seconds);
}

bool GtkTrayShell::popupMenu(wxMenu& menu, wxEvtHandler& commands)
{
    if (!_icon) return false;
    _menuCommands = &commands;
    const bool shown = _icon->PopupMenu(&menu);   // returns once the menu closed
    _menuCommands = nullptr;
    return shown;
}

bool GtkTrayShell::hostAvailable() const { return wxTaskBarIcon::IsAvailable(); }

}  // namespace VL::Tray
