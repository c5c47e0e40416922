/*
 * Two stateless lookups: one turns a control code into the bit a service must have set in
 * controlsAccepted, the other turns an error number into readable text.
 */
#include "Platform/Service/ServiceTypes.h"

namespace VL::Platform::Service {

// Control codes and accept bits are numbered independently, so this is a table and not a shift:
// Stop 1 gives 0x1, while Pause 2 and Continue 3 share 0x2. Test for a result of 0 first, because
// masking controlsAccepted with 0 never yields a set bit.
std::uint32_t acceptBitFor(std::uint32_t control) {
    switch (control) {
        case Control::Stop: return Accept::Stop;
        case Control::Pause:
        case Control::Continue: return Accept::PauseContinue;
        case Control::Shutdown: return Accept::Shutdown;
        case Control::SessionChange: return Accept::SessionChange;
        case Control::Preshutdown: return Accept::Preshutdown;
        default: return 0;
    }
}

// The results are string literals, so nobody frees them. Success is not listed and gives nullptr
// too; check before building a string.
const char* Error::text(std::uint32_t error) {
    switch (error) {
        case FileNotFound: return "The system cannot find the file specified.";
        case AccessDenied: return "Access is denied.";
        case InvalidParameter: return "The parameter is incorrect.";
        case CallNotImplemented: return "This function is not supported on this system.";
        case InvalidServiceControl: return "The requested control is not valid for this service.";
        case RequestTimeout: return "The service did not respond to the start or control request in a timely fashion.";
        case AlreadyRunning: return "An instance of the service is already running.";
        case ServiceDisabled: return "The service cannot be started because it is disabled.";
        case DoesNotExist: return "The specified service does not exist as an installed service.";
        case CannotAcceptControl: return "The service cannot accept control messages at this time.";
        case NotActive: return "The service has not been started.";
        case ControllerConnect: return "The service process could not connect to the service controller.";
        case ProcessAborted: return "The process terminated unexpectedly.";
        case MarkedForDelete: return "The specified service has been marked for deletion.";
        case ServiceExists: return "The specified service already exists.";
        default: return nullptr;
    }
}

}  // namespace VL::Platform::Service
