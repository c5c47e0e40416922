/*
 * Splits the line in one pass, tracking the argument being built, whether one has begun and
 * whether a quote is open. A quote left open runs to the end of the line.
 */
#include "Platform/Process/CommandLine.h"

namespace VL::Platform {

std::vector<std::wstring> splitCommandLine(const std::wstring& line) {
    std::vector<std::wstring> args;
    std::wstring current;
    bool inArgument = false;
    bool quoted = false;
    std::size_t i = 0;
    while (i < line.size()) {
        const wchar_t c = line[i];
        if (!quoted && (c == L' ' || c == L'\t')) {
            if (inArgument) args.push_back(std::move(current));
            current.clear();
            inArgument = false;
            ++i;
            continue;
        }
        // Set before the character is examined, so a bare "" still yields an empty argument.
        inArgument = true;
        if (c == L'\\') {
            std::size_t n = 0;
            while (i < line.size() && line[i] == L'\\') {
                ++n;
                ++i;
            }
            if (i < line.size() && line[i] == L'"') {
                current.append(n / 2, L'\\');
                // Three backslashes and a quote give one backslash and a literal quote; two give
                // one backslash and leave the quote unread for the next pass.
                if (n % 2 == 1) {
                    current.push_back(L'"');
                    ++i;
                }
            } else {
                current.append(n, L'\\');
            }
            continue;
        }
        if (c == L'"') {
            if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
                current.push_back(L'"');
                i += 2;
                continue;
            }
            quoted = !quoted;
            ++i;
            continue;
        }
        current.push_back(c);
        ++i;
    }
    if (inArgument) args.push_back(std::move(current));
    return args;
}

}  // namespace VL::Platform
