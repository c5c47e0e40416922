/*
 * Rebuilds a log's text from the files in its folder. One pass over the folder collects archives
 * under their suffix, so the renamed and the packed form of one archive count once. They are then
 * read in suffix order, plain or through zlib, and the current file comes last.
 */
#include "support/LogHistory.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

namespace VL::Test {

namespace {

bool readPlain(const std::filesystem::path& file, std::string& text) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool readPacked(const std::filesystem::path& file, std::string& text) {
    gzFile in = gzopen(file.c_str(), "rb");
    if (in == nullptr) return false;
    text.clear();
    char buffer[65536];
    int n = 0;
    while ((n = gzread(in, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    gzclose(in);
    // gzread gives 0 at the end and a negative number on an error, so an archive that breaks off
    // midway counts as unread.
    return n == 0;
}

}  // namespace

std::string readLogHistory(const std::filesystem::path& folder, const std::string& stem) {
    // Time suffix -> whether it was seen renamed, packed or both.
    const std::string renamedHead = "_" + stem;
    std::map<std::string, int> archives;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        const auto endsWith = [&](const std::string& tail) {
            return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
        };
        if (name.rfind(renamedHead, 0) == 0 && endsWith(".log")) {
            // With stem "App", "_App123.log" has 11 characters; less 4 for the head and 4 for
            // ".log" leaves "123". "App123.log.gz" gives the same key below: 13 - 3 - 7 = 3.
            archives[name.substr(renamedHead.size(), name.size() - renamedHead.size() - 4)] |= 1;
        } else if (name.rfind(stem, 0) == 0 && endsWith(".log.gz")) {
            archives[name.substr(stem.size(), name.size() - stem.size() - 7)] |= 2;
        }
    }
    std::string whole;
    for (const auto& [suffix, kinds] : archives) {
        std::string text;
        // The renamed file goes only once its packed copy is whole: read it while it is there.
        const bool read = ((kinds & 1) != 0 && readPlain(folder / (renamedHead + suffix + ".log"), text)) ||
                          readPacked(folder / (stem + suffix + ".log.gz"), text);
        if (read) whole += text;
    }
    // Stays empty when there is no current file.
    std::string current;
    readPlain(folder / (stem + ".log"), current);
    return whole + current;
}

}  // namespace VL::Test
