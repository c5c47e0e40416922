#pragma once
// Whether a file can be read now: on Linux a file is locked when it cannot be opened for
// reading without blocking (O_RDONLY | O_NONBLOCK: a missing right, a write lease of another
// process), or when another process holds it open for writing (the write-sharing probe).
#include <string>

namespace VL::Scan {

// path: Windows form ("C:\dir\file") or a Linux path; its last component must not be a link.
bool isFileLocked(const std::wstring& path);
// An open regular file: only the write-sharing probe.
bool isFileLocked(int fd);

}  // namespace VL::Scan
