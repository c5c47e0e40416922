#pragma once
// What a held process can open its loader's names through besides its namespace's root: its
// working folder, its root and its open descriptors of folders and regular files (a descriptor
// kept over the exec, or /proc/self/fd/N). Each comes as an O_PATH descriptor with the id of the
// mount it lies on, from the kernel's record alone (no question to the file system). A mount
// hidden under a later one, or detached (`umount -l`), is reached only so.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Fd.h"

namespace VlDriver {

struct Reached {
    int mountId;
    std::shared_ptr<Fd> path;  // O_PATH
};

// One per mount, those of `pid`; empty when it is gone, nullopt when it has more than
// `maxDescriptors` descriptors or they cannot be listed.
std::optional<std::vector<Reached>> reachOf(std::uint32_t pid, std::size_t maxDescriptors);

// Whether `mountId` is a mount of the kernel's own that no table shows (memfd's, pipes'):
// nothing of a user's namespace can be mounted there.
bool kernelInternalMount(int mountId);

}  // namespace VlDriver
