/*
 * Takes one reading of what an environment block depends on, so that a cached block can be checked
 * by comparing two readings. The files are represented by their stamps, the drive map by its
 * generation and the host by its name.
 */
#include "Platform/Environment/EnvironmentInputs.h"

#include "Platform/Accounts/Accounts.h"
#include "Platform/Drives/DriveMapCache.h"
#include "Platform/Environment/UserEnvironmentBlock.h"

namespace VL::Platform {

EnvironmentInputs EnvironmentInputs::now()
{
    EnvironmentInputs in;
    in._driveMap = DriveMapCache::generation();
    in._machineFile = UserEnvironmentBlock::machineFile();
    in._machine = FileStamp::of(in._machineFile);
    in._passwd = FileStamp::of("/etc/passwd");
    in._host = Accounts::domainName();
    return in;
}

bool EnvironmentInputs::operator==(const EnvironmentInputs& o) const
{
    return _driveMap == o._driveMap && _machineFile == o._machineFile && _machine == o._machine &&
           _passwd == o._passwd && _host == o._host;
}

// The host name and the drive map generation are compared by value, so they need no settling time.
bool EnvironmentInputs::settled() const { return _machine.settled() && _passwd.settled(); }

}  // namespace VL::Platform
