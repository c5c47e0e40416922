#pragma once
// The Recycle Bin of Linux: the trash folders of the desktop ("<top>/.Trash",
// "<top>/.Trash-<uid>", "<home>/.local/share/Trash") and "$Recycle.Bin" on file systems that
// Windows writes (FAT, exFAT, NTFS), where the folder means the same as on Windows.
#include <filesystem>
#include <string>

namespace VL::Scan {

// path: Windows form or a Linux path of a folder; false when it cannot be opened.
bool isRecycleBin(const std::wstring& path);
// An open folder and its Linux path.
bool isRecycleBin(int fd, const std::filesystem::path& linuxPath);

}  // namespace VL::Scan
