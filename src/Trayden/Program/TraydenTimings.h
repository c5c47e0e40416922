#pragma once
// The pauses of the tray program, with their defaults; a test shortens them through the
// environment (VL_* names reach a tray program that the service starts):
//   VL_TRAYDEN_NOTIFY_PAUSE_MS  pause after each notification (10000: one page every 10 s)
//   VL_TRAYDEN_ICON_RETRY_MS    pause between two tries to set the icon (500: 102 tries, ~50 s)
// Values outside 0..600000 are ignored.
namespace VL::Tray {

struct TraydenTimings {
    int notificationPauseMs = 10000;
    int iconRetryMs = 500;

    static TraydenTimings fromEnvironment();
};

}  // namespace VL::Tray
