#pragma once
// What a user's environment block (UserEnvironmentBlock::build) is made of besides the account
// name and home, as it stands now: the machine's environment file, the passwd file, the host
// name and the drive map that turns a home into its Windows form. Two readings that compare
// equal, the earlier one settled, give the same block.
//
// Accounts served by a name service other than /etc/passwd are not seen to change.
#include <cstdint>
#include <filesystem>
#include <string>

#include "Platform/Environment/FileStamp.h"

namespace VL::Platform {

class EnvironmentInputs {
public:
    static EnvironmentInputs now();

    bool operator==(const EnvironmentInputs& other) const;
    // Both files' stamps are settled (FileStamp): a block built on this reading may be kept.
    bool settled() const;
    // DriveMapCache::generation() as read with the rest: callers that need it too take it here.
    std::uint64_t driveMapGeneration() const { return _driveMap; }

private:
    std::filesystem::path _machineFile;
    FileStamp _machine;
    FileStamp _passwd;
    std::wstring _host;
    std::uint64_t _driveMap = 0;
};

}  // namespace VL::Platform
