#pragma once
// Whether the driver serves again after the Core lost it: the service VlDriver is still meant
// to run with the machine (system start; a stop by command and the server's polling setting both
// leave it at demand start), it is RUNNING, and its device accepts a connection. A driver
// service counts as running as soon as its program runs, a moment before it serves its device;
// a switch tried in that moment would fail its initialisation and count against the driver for
// good, so the device is tried first.
//
// Reads the service database and the status file, then connects once (and closes at once);
// logs nothing, so the controller may ask once a second.
namespace VL::Core {

class DriverServiceProbe {
public:
    static bool serves();
};

}  // namespace VL::Core
