// The file and function texts of a log statement, derived from __FILE__ and
// __PRETTY_FUNCTION__.
#include <cctype>
#include <cstring>
#include <string>

#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::LoggerDetail {

namespace {

bool isIdentifierChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Position of the keyword "operator" (as a whole word) at or after `from`, or npos.
std::size_t findOperator(const std::string& s, std::size_t from) {
    for (std::size_t p = s.find("operator", from); p != std::string::npos; p = s.find("operator", p + 1)) {
        const bool startsWord = p == 0 || !isIdentifierChar(s[p - 1]);
        const bool endsWord = p + 8 >= s.size() || !isIdentifierChar(s[p + 8]);
        if (startsWord && endsWord) return p;
    }
    return std::string::npos;
}

}  // namespace

std::wstring qualifiedFunctionName(const char* prettyFunction) {
    if (!prettyFunction) return L"";
    std::string s(prettyFunction);
    // GCC appends the template arguments as " [with T = int]".
    const std::size_t with = s.find(" [with ");
    if (with != std::string::npos) s.erase(with);

    // The parameter list starts at the first "(" outside template brackets, not counting the
    // symbol of an operator ("operator()", "operator<").
    std::size_t paren = std::string::npos;
    std::size_t op = findOperator(s, 0);
    int angle = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i == op) {
            std::size_t j = i + 8;
            if (s.compare(j, 2, "()") == 0) j += 2;
            while (j < s.size() && s[j] != '(') ++j;
            paren = j < s.size() ? j : std::string::npos;
            break;
        }
        const char c = s[i];
        if (c == '<') {
            ++angle;
        } else if (c == '>') {
            if (angle > 0) --angle;
        } else if (c == '(' && angle == 0) {
            paren = i;
            break;
        }
    }
    std::string name = paren == std::string::npos ? s : s.substr(0, paren);

    // The return type ends at the last blank outside template brackets before the name (an
    // operator's own blank, as in "operator bool", is part of the name).
    const std::size_t nameOp = findOperator(name, 0);
    const std::size_t limit = nameOp == std::string::npos ? name.size() : nameOp;
    std::size_t start = 0;
    angle = 0;
    for (std::size_t i = 0; i < limit; ++i) {
        const char c = name[i];
        if (c == '<') {
            ++angle;
        } else if (c == '>') {
            if (angle > 0) --angle;
        } else if (c == ' ' && angle == 0) {
            start = i + 1;
        }
    }
    return fromUtf8(name.substr(start));
}

std::wstring sourceFileText(const char* sourcePath) {
    if (!sourcePath) return L"src\\";
    const char* name = sourcePath;
    for (const char* p = sourcePath; *p; ++p) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    return L"src\\" + fromUtf8(name);
}

CallSite::CallSite(const char* sourcePath, const char* prettyFunction)
    : _file(sourceFileText(sourcePath)), _function(qualifiedFunctionName(prettyFunction)) {}

}  // namespace VL::LoggerDetail
