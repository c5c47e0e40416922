#pragma once
// The tray icon class of the tray program, with the toolkit's tray-icon interface
// (wxTaskBarIconBase) over a TrayShell. Three rules set it apart from the toolkit's own class:
// - every icon operation, and the handling of every shell message with the event handlers it
//   runs, holds this object's one recursive lock (the same thread may re-enter it);
// - a failed add or modify is tried once more with the other operation;
// - the icon counts as removed only when the shell accepted the deletion.
// A shell restart (TaskbarCreated) adds the icon again with the last image and tooltip.
// The shell's mouse codes become the toolkit's tray events, processed at once through this
// object's handlers: a right button press opens the menu of CreatePopupMenu (the toolkit's
// base handler), a double-click reaches EVT_TASKBAR_LEFT_DCLICK.
#include <wx/taskbar.h>

#include <memory>
#include <mutex>

#include "Trayden/Tray/TrayShell.h"

namespace VL::Tray {

class GuardedTaskBarIcon : public wxTaskBarIconBase, public TrayShellSink {
public:
    // The desktop's shell (the toolkit's GTK tray icon). The icon type is not used here.
    explicit GuardedTaskBarIcon(wxTaskBarIconType iconType = wxTBI_DEFAULT_TYPE);
    // Another shell (tests).
    explicit GuardedTaskBarIcon(std::unique_ptr<TrayShell> shell);
    ~GuardedTaskBarIcon() override;
    GuardedTaskBarIcon(const GuardedTaskBarIcon&) = delete;
    GuardedTaskBarIcon& operator=(const GuardedTaskBarIcon&) = delete;

    // True when the shell accepted the icon (after the one retry with the other operation).
    bool SetIcon(const wxBitmapBundle& icon, const wxString& tooltip = wxString()) override;
    // True when the icon was shown and the shell removed it.
    bool RemoveIcon() override;
    // False at once while another tray menu is open.
    bool PopupMenu(wxMenu* menu) override;
    // False at once while the icon is not shown. Title cut to 63, text to 255 characters.
    bool ShowBalloon(const wxString& title, const wxString& text, unsigned timeoutMs = 0, int flags = 0);
    long WindowProc(ShellMessage message, long code) override;

    bool IsIconInstalled() const;
    // The tooltip of the shown icon, as the shell got it (cut to 127 characters).
    wxString tooltip() const;
    bool hostAvailable() const;

private:
    bool shellSet(bool modify);

    mutable std::recursive_mutex _lock;
    std::unique_ptr<TrayShell> _shell;
    bool _shown = false;
    wxBitmapBundle _icon;
    wxString _tooltip;
};

}  // namespace VL::Tray
