/*
 * Reads a script file into its lines of interest, cuts a line into command and arguments, and
 * turns escapes in a text into the characters they name.
 */
#include "PeerScript.h"

#include <fstream>

namespace VL::Peer {

ScriptLine splitLine(const std::string& line, std::size_t maxArguments) {
    ScriptLine out;
    const auto space = line.find(' ');
    out.command = line.substr(0, space);
    if (space == std::string::npos) return out;
    std::string rest = line.substr(space + 1);
    // One place is kept for the rest: with maxArguments 2, "say a b c" gives "a" and then "b c".
    while (out.arguments.size() + 1 < maxArguments) {
        const auto next = rest.find(' ');
        if (next == std::string::npos) break;
        out.arguments.push_back(rest.substr(0, next));
        rest = rest.substr(next + 1);
    }
    out.arguments.push_back(rest);
    return out;
}

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and stays as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        switch (c) {
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        default: out += '\\'; out += c; break;
        }
    }
    return out;
}

std::vector<std::string> readScript(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only a '#' in the first column marks a comment. A file that cannot be opened gives no
        // lines.
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    }
    return lines;
}

}  // namespace VL::Peer
