#pragma once
// The toolkit inside the library: started once per process on the first window, stopped when
// the library is unloaded (or the process ends). Without a display (no DISPLAY and no
// WAYLAND_DISPLAY, or one that cannot be opened) there is no toolkit: the actions then run
// without their windows, as an installation without a user interface does.
namespace VL::Vettor {

// True when windows can be shown; starts the toolkit on the first call.
bool startGui();

}  // namespace VL::Vettor
