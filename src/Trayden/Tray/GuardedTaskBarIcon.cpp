#include "Trayden/Tray/GuardedTaskBarIcon.h"

#include "Trayden/Tray/GtkTrayShell.h"
#include <cstdio>

namespace VL::Tray {

namespace {

constexpr std::size_t kTooltipLength = 127;
constexpr std::size_t kBalloonTextLength = 255;
constexpr std::size_t kBalloonTitleLength = 63;

// One tray menu at a time in the whole program (GUI thread only).
bool menuOpen = false;

// The icon's own life-cycle lines go to the debugger output (standard error) whatever the
// program's debug switch says.
void debuggerOutput(const char* text)
{
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
}

wxString cut(const wxString& text, std::size_t length) { return text.length() > length ? text.Left(length) : text; }

// The tray event of a shell code; wxEVT_NULL for codes that mean nothing here.
wxEventType eventOfCode(long code)
{
    switch (code) {
    case kMouseMove: return wxEVT_TASKBAR_MOVE;
    case kLeftButtonDown: return wxEVT_TASKBAR_LEFT_DOWN;
    case kLeftButtonUp: return wxEVT_TASKBAR_LEFT_UP;
    case kLeftButtonDoubleClick: return wxEVT_TASKBAR_LEFT_DCLICK;
    case kRightButtonDown: return wxEVT_TASKBAR_RIGHT_DOWN;
    case kRightButtonUp: return wxEVT_TASKBAR_RIGHT_UP;
    case kRightButtonDoubleClick: return wxEVT_TASKBAR_RIGHT_DCLICK;
    case kBalloonTimeout: return wxEVT_TASKBAR_BALLOON_TIMEOUT;
    case kBalloonUserClick: return wxEVT_TASKBAR_BALLOON_CLICK;
    default: return wxEVT_NULL;
    }
}

}  // namespace

GuardedTaskBarIcon::GuardedTaskBarIcon(wxTaskBarIconType) : GuardedTaskBarIcon(std::make_unique<GtkTrayShell>()) {}

GuardedTaskBarIcon::GuardedTaskBarIcon(std::unique_ptr<TrayShell> shell) : _shell(std::move(shell))
{
    debuggerOutput("constructor init critsec !!!");
    {
        std::lock_guard lock(_lock);
        debuggerOutput("constructor entered critsec !!!");
    }
    debuggerOutput("constructor left critsec !!!");
    _shell->setSink(this);
}

GuardedTaskBarIcon::~GuardedTaskBarIcon()
{
    debuggerOutput("destructor called critsec !!!");
    std::lock_guard lock(_lock);
    if (_shown) RemoveIcon();
    // The shell and its hidden window go now, not at the next idle time.
    _shell->setSink(nullptr);
    _shell.reset();
}

bool GuardedTaskBarIcon::shellSet(bool modify)
{
    return modify ? _shell->modify(_icon, _tooltip) : _shell->add(_icon, _tooltip);
}

bool GuardedTaskBarIcon::SetIcon(const wxBitmapBundle& icon, const wxString& tooltip)
{
    std::lock_guard lock(_lock);
    _icon = icon;
    _tooltip = cut(tooltip, kTooltipLength);
    bool accepted = shellSet(_shown);
    if (!accepted) {
        // The shell may have lost the icon (modify fails) or still hold it (add fails).
        accepted = shellSet(!_shown);
    }
    if (!_shown && accepted) _shown = true;
    return accepted;
}

bool GuardedTaskBarIcon::RemoveIcon()
{
    std::lock_guard lock(_lock);
    if (!_shown) return false;
    if (!_shell->remove()) return false;   // still shown: a later call tries again
    _shown = false;
    return true;
}

bool GuardedTaskBarIcon::PopupMenu(wxMenu* menu)
{
    std::lock_guard lock(_lock);
    if (menuOpen || menu == nullptr) return false;
    menuOpen = true;
    menu->UpdateUI();
    const bool shown = _shell->popupMenu(*menu, *this);
    menuOpen = false;
    return shown;
}

bool GuardedTaskBarIcon::ShowBalloon(const wxString& title, const wxString& text, unsigned timeoutMs, int flags)
{
    std::lock_guard lock(_lock);
    if (!_shown) return false;
    int icon = 0;
    if (flags & kBalloonInformation)
        icon = kBalloonInformation;
    else if (flags & kBalloonWarning)
        icon = kBalloonWarning;
    else if (flags & kBalloonError)
        icon = kBalloonError;
    return _shell->showBalloon(cut(title, kBalloonTitleLength), cut(text, kBalloonTextLength), timeoutMs, icon);
}

long GuardedTaskBarIcon::WindowProc(ShellMessage message, long code)
{
    std::lock_guard lock(_lock);
    if (message == ShellMessage::TaskbarCreated) {
        _shown = false;
        const wxBitmapBundle icon = _icon;
        const wxString tooltip = _tooltip;
        SetIcon(icon, tooltip);
        return 0;
    }
    const wxEventType type = eventOfCode(code);
    if (type == wxEVT_NULL) return 0;
    wxTaskBarIconEvent event(type, nullptr);
    event.SetEventObject(this);
    ProcessEvent(event);
    return 0;
}

bool GuardedTaskBarIcon::IsIconInstalled() const
{
    std::lock_guard lock(_lock);
    return _shown;
}

wxString GuardedTaskBarIcon::tooltip() const
{
    std::lock_guard lock(_lock);
    return _tooltip;
}

bool GuardedTaskBarIcon::hostAvailable() const
{
    std::lock_guard lock(_lock);
    return _shell && _shell->hostAvailable();
}

}  // namespace VL::Tray
