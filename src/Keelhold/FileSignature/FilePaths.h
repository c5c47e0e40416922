#pragma once
// Paths as the agent names files ("C:\dir\file", "\Device\HarddiskVolume1\dir\file"
// or a Linux path) turned into Linux paths through the drive map.

#include "Platform/File/UniqueFd.h"

#include <filesystem>
#include <optional>
#include <string>

std::optional<std::filesystem::path> resolveFilePath(const std::wstring& path);
// O_RDONLY | O_CLOEXEC on the resolved path; holds nothing when it cannot be opened.
VL::Platform::UniqueFd openFileForReading(const std::wstring& path);
