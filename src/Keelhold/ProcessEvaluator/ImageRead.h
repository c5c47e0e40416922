#pragma once
// How the evaluation gets at the image of one start, and what it got. The way is chosen on the
// user's lane from the provenance of the request's descriptor (MountProvenanceIndex: the
// kernel's records, never the file): an image a user's daemon serves (a user's FUSE, an overlay
// or bind on one) or on a mount that cannot be found is never touched at all (its daemon may
// make any question wait, and may serve each reader other bytes); a large image (a memfd too),
// one on a file system whose reads may block, or on an overlay a user stacked, is read off the
// pool in its user's turn (SlowReads); the rest (a user's own tmpfs too) is read at once. Under
// lockdown an overlay a user stacked is not read: its hash could allow what its hidden layer
// serves the kernel. Path rules match the image's path in
// the initial mount namespace, which a user's own namespace cannot change.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Keelhold/FileSignature/SignerInfo.h"
#include "Keelhold/ProcessProvider/ProcessEvent.h"

namespace VL::ProcessEvaluator::ProcessManager {

enum class ImageRoute {
    Untouchable,     // no descriptor, a file a user's daemon serves, or a mount that cannot be found
    Quick,           // a local file or memfd the hash cache serves or that hashes in tens of ms
    Large,           // a local file or memfd above LargeImageBytes
    SlowFileSystem,  // network, root's FUSE, pseudo and other file systems, a user's overlay
};

// The route to the image and the path its path rules match.
struct ImageWay {
    ImageRoute route = ImageRoute::Untouchable;
    // nullopt: the path the start shows (a mount of the initial namespace, or no descriptor to
    // tell); otherwise the image's checked path in the initial namespace, empty when it has
    // none (a user's mount, a memfd, another namespace's own mount): it matches no path rule.
    std::optional<std::wstring> rulePath;
    std::wstring untouchableBecause;  // for the log, when Untouchable
};

// Above this a local image is hashed off the pool: about 20-40 ms of SHA-1 and page-cache reads.
constexpr std::uint64_t LargeImageBytes = 32u << 20;

struct StartFacts;

// What the evaluation has of the image.
struct ImageFacts {
    bool hashed = false;
    std::wstring hash;  // 40 upper-case hexadecimal digits when hashed
    SignerInfo signer;  // read only with the hash
    // Whether the evaluation may still ask the file's own file system (owner, times, package):
    // false for an untouchable image and once a read may be blocked in it.
    bool mayTouch = true;
    std::wstring unhashedBecause;  // for the log, when not hashed
    std::optional<std::wstring> rulePath;  // ImageWay::rulePath
    // What the start's user controls, as read on their lane; null: unknown.
    std::shared_ptr<const StartFacts> start;

    static ImageFacts unhashed(std::wstring because, bool mayTouch);
};

// With `mayRead`, a table of the starting process's own mount namespace is read when none is
// kept (on its user's lane: the kernel's listing of it is that user's time); without, only
// what is known answers, and a mount of an unknown table is Unknown.
ImageWay wayOf(const VL::ProcessProvider::ProcessEvent& event, bool mayRead);

// Hash and signer of the request's image, the hash given up at `giveUpAt`.
ImageFacts readImage(const VL::ProcessProvider::ProcessEvent& event,
                     std::chrono::steady_clock::time_point giveUpAt);

}  // namespace VL::ProcessEvaluator::ProcessManager
