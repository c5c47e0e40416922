/*
 * Lists the accounts whose home lies below the profiles folder. listProfiles walks the passwd
 * database once from its start, normalizes each home and lets isBelow decide by path text alone,
 * without asking the file system.
 */
#include "Platform/Accounts/Profiles.h"

#include "Platform/Locations/Locations.h"

#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace VL::Platform {

// Compares whole path parts: below /home, /home/build passes, while /homes/build and /home itself
// do not. Dropping empty parts makes a trailing slash harmless.
bool isBelow(const std::filesystem::path& home, const std::filesystem::path& folder)
{
    if (!home.is_absolute() || !folder.is_absolute()) return false;
    std::vector<std::filesystem::path> inner;
    for (const auto& part : home.lexically_normal()) {
        if (!part.empty()) inner.push_back(part);
    }
    std::vector<std::filesystem::path> outer;
    for (const auto& part : folder.lexically_normal()) {
        if (!part.empty()) outer.push_back(part);
    }
    if (inner.size() <= outer.size()) return false;
    return std::equal(outer.begin(), outer.end(), inner.begin());
}

std::vector<Profile> listProfiles()
{
    const std::filesystem::path folder = Locations::profilesDir();
    std::vector<Profile> profiles;
    std::set<std::filesystem::path> seen;
    std::vector<char> buffer(16384);
    ::setpwent();
    for (;;) {
        passwd pw{};
        passwd* entry = nullptr;
        const int rc = ::getpwent_r(&pw, buffer.data(), buffer.size(), &entry);
        // The buffer doubles from 16 KiB to at most 1 MiB; past that, ERANGE ends the walk like
        // any other error.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || entry == nullptr) break;
        if (entry->pw_dir == nullptr) continue;
        const std::filesystem::path home = std::filesystem::path(entry->pw_dir).lexically_normal();
        // Accounts that share a home yield one profile, that of the first.
        if (!isBelow(home, folder) || !seen.insert(home).second) continue;
        profiles.push_back({entry->pw_uid, entry->pw_name ? entry->pw_name : "", home});
    }
    ::endpwent();
    return profiles;
}

}  // namespace VL::Platform
