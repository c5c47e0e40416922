#pragma once
// The per-user data folder of the agent's programs: <home>/.config/Corvane/VlAgent (the
// roaming application-data folder followed by the product's folders). The service makes it
// while acting as the user, so a user's own symlinks can never make it create or write
// something the user could not; the tray program and the installer helper call the same.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/File/UniqueFd.h"

namespace VL::Platform {

// The folder's levels below the home, outermost first.
inline constexpr const char* kUserDataFolderLevels[] = {".config", "Corvane", "VlAgent"};

// The folder's path below a home, nothing made.
std::filesystem::path userDataFolderBelow(const std::filesystem::path& home);

// The folder for the account, every missing level made as that user (mode 0700); nullopt
// when the account has no home or a level cannot be made.
std::optional<std::filesystem::path> userDataFolder(uid_t uid);

// A new file at `path` for the calling thread's identity: a leftover (file or symlink) is
// removed first, then created O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600, open for writing
// (close-on-exec). Invalid with errno set on failure.
UniqueFd createFreshPrivateFile(const std::filesystem::path& path);

}  // namespace VL::Platform
