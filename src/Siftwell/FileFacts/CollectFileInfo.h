#pragma once
// Fills a FileRecord from one open regular file: hash, size, times, owner and, for a PE image,
// its version resource and Authenticode signer. The path names the file in the record only
// (Windows form, "C:\dir\file"); nothing is opened by it, so the facts all belong to the same
// file even when the path is replaced meanwhile. ELF images and scripts have no version
// resource and no signer: their version texts and chain stay empty.
#include <string>

#include "Siftwell/FileFacts/FileRecord.h"

namespace VL::Scan {

// Throws std::system_error when the file cannot be read to its end for the hash (the record
// is then incomplete and must be dropped).
void collectFileInfo(int fd, const std::wstring& path, FileRecord& record);

// SHA-1 of the whole file as 40 upper-case hexadecimal digits; throws std::system_error.
std::wstring computeFileHash(int fd);
// "C:\dir\file" -> ("C:\dir", "file"); "C:\file" -> ("C:\", "file").
void splitFilePath(const std::wstring& path, std::wstring& folder, std::wstring& fileName);
// The version number of the open file's resource as "a.b.c.d": the file version for the kind
// "file" (any case), the product version for any other kind; empty without one.
std::wstring getFileVersionNumber(int fd, const std::wstring& kind);

}  // namespace VL::Scan
