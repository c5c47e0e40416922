// Chimebox: the notification window, one local page of the web folder in a borderless,
// always-on-top window beside the panel.
//
// How Trayden starts it: as its own direct child (fork/exec, wxExecute with an argument
// vector or the platform's start routine; never through a shell or another launcher), with
// an argument vector, one option per argument, no quotes inside the values:
//
//   <install folder>/vl_bin/Chimebox.exe --messagepath=unused --path=<install folder>/vl_ui/web
//       --page=<page file> --x=<width> --y=<height> --locale=<locale> --l10n=<l10n file>
//       --parent=<Trayden's own pid>
//
//   --path     the installed web folder; a trailing "/" is optional (one trailing double quote
//              is dropped). Required: without it the program ends at once with -1 (255).
//   --page     the page's file name in that folder ("notification.html"); it goes into the URL
//              percent-encoded. A query of its own stays ("about.html?&selftest=1").
//   --x, --y   width and height in pixels, decimal; missing, 0 or not a number: the window is
//              clamped to a small minimum size instead of 0 x 0.
//   --l10n     the l10n file's path; missing: <path>/l10n/en.xml.
//   --locale   the two-letter language (logged).
//   --parent   Trayden's process id, decimal. At start Chimebox opens a pidfd of it and
//              watches it only when that pid is Chimebox's own parent process, so a reused pid
//              is never watched; a parent already gone counts as ended. 0 or missing: no parent
//              is watched (the window stays until it is closed otherwise).
//   --messagepath and --datapath are accepted and not used; the per-user folder (the page's
//              "userPath") is always <home>/.config/Corvane/VlAgent/web/ of the running user.
//   "--name value" works as well as "--name=value"; the switch character is "-".
//
// Environment: DISPLAY (and what GTK/WebKit need: WEBKIT_DISABLE_DMABUF_RENDERER=1 under Xvfb);
// VL_CHIMEBOX_WATCH_DELAY_MS: milliseconds before the parent is watched (default 10000);
// VL_CHIMEBOX_OPENER: the program that opens the licence page (default "xdg-open"; run with
// the page's path as its one argument).
//
// Ending it from outside: SIGTERM closes the window as the close button would (exit 0).
// Exit codes: 0 after the window closed, and after the help ("--help", "-h": it needs no
// display); -1 (255) for a refused start (command line, l10n or configuration file), with the
// reason on standard error.

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/log.h>

#include "Chimebox/Options.h"
#include "Chimebox/WebApp.h"
#include "Platform/Gui/ToolkitCommandLine.h"
#include "Platform/Process/ExitCodes.h"

wxIMPLEMENT_APP_NO_MAIN(VL::Chimebox::WebApp);

int main(int argc, char** argv)
{
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    const auto end = VL::Platform::Gui::answerCommandLine(
        argc, argv, VL::Chimebox::describeOptions, {0, -1}, [](const wxCmdLineParser& parser) -> std::optional<int> {
            if (!VL::Chimebox::tellOptionFaults(parser)) return -1;
            return std::nullopt;
        });
    if (end) return VL::Platform::toExitStatus(*end);
    return VL::Platform::toExitStatus(wxEntry(argc, argv));
}
