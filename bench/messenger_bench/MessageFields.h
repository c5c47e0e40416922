#pragma once
// Both ends of the benchmark read numbers out of TAB-separated message texts.
#include <cstddef>
#include <cwchar>
#include <string>

// Field `index` (0 first) of a TAB-separated text as a number, 0 when missing.
inline long long field(const std::wstring& text, std::size_t index)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < index && start != std::wstring::npos; ++i) {
        start = text.find(L'\t', start);
        if (start != std::wstring::npos) ++start;
    }
    return start == std::wstring::npos ? 0 : std::wcstoll(text.c_str() + start, nullptr, 10);
}
