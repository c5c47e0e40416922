#pragma once
// The debug copies of exchanged messages in the install folder's vl_logs folder, as files of
// the service's user only (0600), never written through a link.
#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/File/UniqueFd.h"

namespace VL::MIME {

// <install folder>/vl_logs/<prefix><uuid>.txt as a Linux path (a drive-letter install folder
// through the drive map). Empty without an install folder, or when the UUID holds a separator
// or a control character (it must name a file inside vl_logs).
std::filesystem::path debugCopyFile(const std::wstring& prefix, const std::wstring& userUuid);

// Creates or truncates the file and writes `bytes`; false (nothing else done) when it cannot
// be opened or written.
bool writeDebugCopy(const std::filesystem::path& path, std::string_view bytes);
// The same file created or truncated for a copy written piece by piece; invalid when it
// cannot be opened.
VL::Platform::UniqueFd openDebugCopy(const std::filesystem::path& path);

}  // namespace VL::MIME
