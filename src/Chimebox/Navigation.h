#pragma once
// What a navigation of the page asks of the window, from its URL alone.
#include <string>

namespace VL::Chimebox {

enum class PageNavigation {
    Close,     // the URL ends in "close"
    Legal,     // the URL ends in "legal": open the licence page
    LogPage,   // the URL names "log.html": the window takes the log page's size
    Other,
};

PageNavigation classifyNavigation(const std::wstring& url);

// For LogPage: the URL from "log.html" to its end.
std::wstring logPageOf(const std::wstring& url);

}  // namespace VL::Chimebox
