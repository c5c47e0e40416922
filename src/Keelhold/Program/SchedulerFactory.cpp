#include "Keelhold/Program/SchedulerFactory.h"

#include "Keelhold/Core/Core.h"

namespace VL::Program {

void installSchedulerFactory()
{
    // No Scheduler yet: the Core runs without server exchange.
    VL::Core::Core::setDefaultSchedulerFactory({});
}

}  // namespace VL::Program
