#pragma once
// The whole text a log has had, for tests that look for a line after a busy run: the archives
// the logger made when the file grew too large (the renamed "_<stem><time>.log" while it is
// being packed, then "<stem><time>.log.gz"), oldest first, then the current "<stem>.log". Text
// once read keeps its place, so an offset into an earlier answer still marks the same line.
#include <filesystem>
#include <string>

namespace VL::Test {

std::string readLogHistory(const std::filesystem::path& folder, const std::string& stem);

}  // namespace VL::Test
