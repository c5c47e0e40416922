#pragma once
// The one owner of a file descriptor: move-only, closes its descriptor exactly once (on
// destruction, reset or close), never a number another owner still uses.
// Shared holders of a kernel-handle stand-in use SharedHandle (DeviceChannel) instead.

namespace VL::Platform {

class UniqueFd {
public:
    UniqueFd() = default;
    // Takes ownership of `fd`; a negative value holds nothing.
    explicit UniqueFd(int fd) : _fd(fd < 0 ? -1 : fd) {}
    ~UniqueFd();

    UniqueFd(UniqueFd&& other) noexcept : _fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    bool valid() const { return _fd >= 0; }
    explicit operator bool() const { return valid(); }
    // The descriptor, -1 when nothing is held. The caller must not close it.
    int get() const { return _fd; }
    // Gives the descriptor up without closing it; the caller owns it afterwards.
    [[nodiscard]] int release();
    // Closes the held descriptor (if any) and takes `fd` instead.
    void reset(int fd = -1);
    // Closes now and reports the result: false when close(2) failed (for a file just
    // written, the data may not have reached it). True when nothing was held.
    bool close();

private:
    int _fd = -1;
};

}  // namespace VL::Platform
