#pragma once
// A service's image path is a command line, as Windows keeps it ("\"C:\x.exe\" --mode SVC").
// It is split into arguments by the Windows rules and run directly (execve), never through a
// shell, so no character in it has a shell meaning:
//   - arguments are separated by spaces and tabs outside double quotes;
//   - a double quote opens or closes a quoted part (inside one, "" is a literal quote);
//   - 2n backslashes before a quote are n backslashes and the quote counts as a quote, 2n+1
//     are n backslashes and a literal quote; backslashes not before a quote are literal.
#include <string>
#include <vector>

namespace VL::Platform {

std::vector<std::wstring> splitCommandLine(const std::wstring& commandLine);

}  // namespace VL::Platform
