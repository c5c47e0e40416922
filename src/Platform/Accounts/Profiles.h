#pragma once
// The user profiles of the machine: the accounts of the passwd database (local or through NSS)
// whose home lies below Locations::profilesDir(), in database order, each home once.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace VL::Platform {

struct Profile {
    uid_t uid = 0;
    std::string name;
    std::filesystem::path home;  // absolute, as the database gives it
};

std::vector<Profile> listProfiles();

// Whether `home` lies below `folder` (not the folder itself), compared component by component
// on the lexically normal forms; both must be absolute.
bool isBelow(const std::filesystem::path& home, const std::filesystem::path& folder);

}  // namespace VL::Platform
