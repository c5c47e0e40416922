#pragma once
// A file's whole text, read and written by the tests in one way.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace VL::Test {

// The file's bytes; "" when it cannot be read.
inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes `text` as the whole file, making missing folders first.
inline void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace VL::Test
