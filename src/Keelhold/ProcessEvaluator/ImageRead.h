#pragma once
// How the evaluation gets at the image of one start, and what it got. The way is chosen on the
// pool's worker from the request's descriptor without reading the file: an image on a FUSE
// file system of a user's daemon is never touched at all (its daemon may make any question
// wait, and may serve each reader other bytes); a large image, or one on a file system whose
// reads may block, is read off the pool (SlowReads); the rest is read at once.
#include <chrono>
#include <cstdint>
#include <string>

#include "Keelhold/FileSignature/SignerInfo.h"
#include "Keelhold/ProcessProvider/ProcessEvent.h"

namespace VL::ProcessEvaluator::ProcessManager {

enum class ImageRoute {
    Untouchable,     // no descriptor, a user's FUSE daemon, or a mount that cannot be found
    Quick,           // a local file the hash cache serves or that hashes in tens of ms
    Large,           // a local file above LargeImageBytes
    SlowFileSystem,  // network, root's FUSE, pseudo and other file systems
};

// Above this a local image is hashed off the pool: about 20-40 ms of SHA-1 and page-cache reads.
constexpr std::uint64_t LargeImageBytes = 32u << 20;

// What the evaluation has of the image.
struct ImageFacts {
    bool hashed = false;
    std::wstring hash;  // 40 upper-case hexadecimal digits when hashed
    SignerInfo signer;  // read only with the hash
    // Whether the evaluation may still ask the file's own file system (owner, times, package):
    // false for an untouchable image and once a read may be blocked in it.
    bool mayTouch = true;
    std::wstring unhashedBecause;  // for the log, when not hashed

    static ImageFacts unhashed(std::wstring because, bool mayTouch);
};

ImageRoute routeOf(const VL::ProcessProvider::ProcessEvent& event);

// Hash and signer of the request's image, the hash given up at `giveUpAt`.
ImageFacts readImage(const VL::ProcessProvider::ProcessEvent& event,
                     std::chrono::steady_clock::time_point giveUpAt);

}  // namespace VL::ProcessEvaluator::ProcessManager
