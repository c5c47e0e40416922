#pragma once
// One script line: the command word and its arguments, split at single spaces; the last
// argument of a text command keeps its spaces (split with `maxArguments`). Texts use the
// escapes \t (TAB), \n, \v and \\.
#include <string>
#include <vector>

namespace VL::Peer {

struct ScriptLine {
    std::string command;
    std::vector<std::string> arguments;
};

// Splits after the command into at most `maxArguments` arguments (the last one takes the rest).
ScriptLine splitLine(const std::string& line, std::size_t maxArguments);
std::string unescape(const std::string& text);
std::vector<std::string> readScript(const std::string& path);

}  // namespace VL::Peer
