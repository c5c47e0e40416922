/*
 * Runs a table of command lines through splitCommandLine and compares the resulting arguments,
 * covering blanks, quotes, backslashes before quotes, shell metacharacters and an unclosed quote.
 */
#include <gtest/gtest.h>

#include "Platform/Process/CommandLine.h"

using VL::Platform::splitCommandLine;

TEST(CommandLine, SplitsByTheWindowsRules) {
    struct Case {
        const wchar_t* line;
        std::vector<std::wstring> args;
    };
    const Case cases[] = {
        {L"", {}},
        {L"   ", {}},
        {L"\"/opt/Velmora Agent/Keelhold\" --mode SVC --sc --l DEBUG",
         {L"/opt/Velmora Agent/Keelhold", L"--mode", L"SVC", L"--sc", L"--l", L"DEBUG"}},
        {L"a\t b", {L"a", L"b"}},
        {L"\"\"", {L""}},
        {L"x\"y z\"w", {L"xy zw"}},
        {L"\"a \"\"quoted\"\" b\"", {L"a \"quoted\" b"}},
        {L"a\\\\\"b c\"", {L"a\\b c"}},          // 2n backslashes: n, then a quote
        {L"a\\\"b", {L"a\"b"}},                   // 2n+1: n and a literal quote
        {L"C:\\dir\\x.exe", {L"C:\\dir\\x.exe"}}, // backslashes not before a quote stay
        {L"p ';rm -rf /' $(id) `id` |x", {L"p", L"';rm", L"-rf", L"/'", L"$(id)", L"`id`", L"|x"}},
        {L"\"open end", {L"open end"}},
    };
    for (const Case& c : cases) {
        // The wide line is narrowed one character at a time for the failure message, which keeps
        // it readable only because the lines in the table are ASCII.
        EXPECT_EQ(splitCommandLine(c.line), c.args) << std::string(c.line, c.line + std::wcslen(c.line));
    }
}
