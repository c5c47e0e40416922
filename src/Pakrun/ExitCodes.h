#pragma once
// The installer helper's results, Windows Installer error numbers (on Linux the exit status is
// the low byte: 1603 -> 67, 1627 -> 91, 1699 -> 163).
namespace VL::Pakrun {

inline constexpr int kSuccess = 0;
inline constexpr int kInstallFailure = 1603;      // ERROR_INSTALL_FAILURE
inline constexpr int kFunctionFailed = 1627;      // a per-user folder could not be emptied
inline constexpr int kServiceStillRunning = 1699; // the service process has not ended in time

}  // namespace VL::Pakrun
