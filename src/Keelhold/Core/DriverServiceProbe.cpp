/*
 * Answers one yes-or-no question with three checks in a fixed order, start type, current state and
 * a trial opening of the device, where the first that fails ends it with false.
 */
#include "Keelhold/Core/DriverServiceProbe.h"

#include "Keelhold/DriverAdapter/DriverProtocol.h"
#include "Keelhold/DriverAdapter/DriverServices.h"
#include "Platform/DeviceChannel/DeviceChannel.h"
#include "Platform/Service/ServiceDatabase.h"

namespace VL::Core {

namespace Svc = VL::Platform::Service;

bool DriverServiceProbe::serves()
{
    std::uint32_t error = 0;
    const auto manager = Svc::Manager::open(error, Svc::Access::Query);
    // A manager that cannot be opened and a service that cannot be found both leave this empty;
    // the error code goes no further.
    const auto service = manager ? manager->openService(VL::DriverAdapter::DRIVER_SERVICE, error) : std::nullopt;
    if (!service) return false;
    Svc::ServiceConfig config;
    if (service->queryConfig(config) != Svc::Error::Success || config.startType != Svc::StartType::System) return false;
    Svc::ServiceStatus status;
    if (service->queryStatus(status) != Svc::Error::Success || status.currentState != Svc::State::Running) return false;
    std::uint32_t openStatus = 0;
    const auto channel = VL::Platform::DeviceChannel::open(VL::DriverAdapter::DRIVER_DEVICE_NAME, openStatus);
    if (!channel) return false;
    channel->close();
    return true;
}

}  // namespace VL::Core
