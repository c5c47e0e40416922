#pragma once
// The desktop's notification area as the guarded tray icon sees it: add, modify and delete one
// icon, show a balloon, show a menu for the icon, and tell whether a tray host runs at all.
// Every call answers whether the shell accepted it. The shell reports what happens to the icon
// (clicks, balloon events, a restarted tray host) to its sink as a message and a code.
// GtkTrayShell is the desktop's implementation; tests give their own.
#include <wx/bmpbndl.h>
#include <wx/menu.h>
#include <wx/string.h>

namespace VL::Tray {

// The messages a shell sends to its sink (the icon's window procedure).
enum class ShellMessage {
    TaskbarCreated,   // the tray host (re)started: icons must be added again
    IconCallback,     // a mouse or balloon event of the icon; the code says which
};

// The codes of an icon callback.
enum ShellCode : long {
    kMouseMove = 512,
    kLeftButtonDown = 513,
    kLeftButtonUp = 514,
    kLeftButtonDoubleClick = 515,
    kRightButtonDown = 516,
    kRightButtonUp = 517,
    kRightButtonDoubleClick = 518,
    kBalloonTimeout = 1028,
    kBalloonUserClick = 1029,
};

// Balloon icon flags, the toolkit's values.
inline constexpr int kBalloonInformation = 0x800;
inline constexpr int kBalloonWarning = 0x100;
inline constexpr int kBalloonError = 0x200;

class TrayShellSink {
public:
    virtual ~TrayShellSink() = default;
    virtual long WindowProc(ShellMessage message, long code) = 0;
};

class TrayShell {
public:
    virtual ~TrayShell() = default;

    // The receiver of the shell's messages; null detaches it (before the sink goes away).
    virtual void setSink(TrayShellSink* sink) = 0;

    // A null icon bundle means "no image": the shell keeps or shows none.
    virtual bool add(const wxBitmapBundle& icon, const wxString& tooltip) = 0;
    virtual bool modify(const wxBitmapBundle& icon, const wxString& tooltip) = 0;
    virtual bool remove() = 0;
    // A balloon next to the icon. timeoutMs as given; iconFlags one of the kBalloon* values or 0.
    virtual bool showBalloon(const wxString& title, const wxString& text, unsigned timeoutMs, int iconFlags) = 0;
    // Shows the menu at the pointer and returns once it closed; its commands go to `commands`.
    virtual bool popupMenu(wxMenu& menu, wxEvtHandler& commands) = 0;
    // True while a tray host runs on the display.
    virtual bool hostAvailable() const = 0;
};

}  // namespace VL::Tray
