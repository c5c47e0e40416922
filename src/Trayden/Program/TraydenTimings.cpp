/*
 * Starts from the default timings and lets two environment variables replace them.
 */
#include "Trayden/Program/TraydenTimings.h"

#include <cstdlib>
#include <string>

namespace VL::Tray {

namespace {

// The value changes only when the whole text is a number from 0 to 600000: "250" is taken, while
// "250ms" and "600001" leave the default.
void take(const char* name, int& value)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return;
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    if (*end == '\0' && number >= 0 && number <= 600000) value = static_cast<int>(number);
}

}  // namespace

TraydenTimings TraydenTimings::fromEnvironment()
{
    TraydenTimings timings;
    take("VL_TRAYDEN_NOTIFY_PAUSE_MS", timings.notificationPauseMs);
    take("VL_TRAYDEN_ICON_RETRY_MS", timings.iconRetryMs);
    return timings;
}

}  // namespace VL::Tray
