#pragma once
// Paths as the agent names files ("C:\dir\file", "\Device\HarddiskVolume1\dir\file"
// or a Linux path) turned into Linux paths through the drive map.

#include "Platform/File/UniqueFd.h"

#include <filesystem>
#include <optional>
#include <string>

std::optional<std::filesystem::path> resolveFilePath(const std::wstring& path);
// The resolved path opened for reading as a path from outside the agent (no blocking, no link
// on any level); holds nothing unless it is a regular file.
VL::Platform::UniqueFd openFileForReading(const std::wstring& path);
