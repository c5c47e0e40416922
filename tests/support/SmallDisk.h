#pragma once
// A small real tmpfs that only one thread sees, for tests of a full disk. The thread unshares
// its file-system context and mount namespace, mounts the tmpfs at a folder and runs the test's
// body there; files the body opens stay usable from any thread through their descriptors, and
// the mount ends with the thread. Opening files on it (a store's new connections) must happen
// on that thread. Needs root.
#include <filesystem>
#include <functional>
#include <string>

namespace VL::Test {

class SmallDisk {
public:
    // Mounts a tmpfs of `bytes` at `folder` (made when missing) and runs `body` on the thread
    // that sees it. "" when the body ran; otherwise why the disk could not be had (a reason to
    // skip), and the body did not run.
    static std::string run(const std::filesystem::path& folder, std::size_t bytes, const std::function<void()>& body);
    // Takes every free byte of the disk at `folder` into one file; `release` gives them back.
    static void fill(const std::filesystem::path& folder);
    static void release(const std::filesystem::path& folder);
};

}  // namespace VL::Test
