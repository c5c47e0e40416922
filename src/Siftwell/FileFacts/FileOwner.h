#pragma once
// The scanner's owner fact: the account name of a file's owner without its
// domain ("SYSTEM" for root), empty when it cannot be determined.

#include <string>

namespace VL::Scan {

std::wstring getFileOwner(const std::wstring& path);
// The same for an open file.
std::wstring getFileOwner(int fd);

}  // namespace VL::Scan
