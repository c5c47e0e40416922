// Siftwell: the inventory scanner the service starts for each scan.
#include "Platform/Process/ExitCodes.h"
#include "Siftwell/Program/Siftwell.h"

int main(int argc, char** argv) { return VL::Platform::toExitStatus(VL::Scan::runSiftwell(argc, argv)); }
