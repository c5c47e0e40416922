#pragma once
// Whether another process has a file open for writing, the nearest Linux
// meaning of a share-read-only open failing with a sharing violation.
// Probed with a read lease: the kernel refuses one (EAGAIN) while the file
// is open for writing anywhere. File systems without leases, or a caller
// that may not take one, give NoCheck.

namespace VL::Platform {

enum class SharingState { Free, Violation, NoCheck };

// fd: a regular file opened read-only by the caller (no other writer of ours).
SharingState probeWriteSharing(int fd);

}  // namespace VL::Platform
