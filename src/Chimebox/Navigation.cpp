/*
 * Sorts a page's URL by plain, case-sensitive text matching and cuts the log page's part out of
 * it.
 */
#include "Chimebox/Navigation.h"

namespace VL::Chimebox {

namespace {

constexpr const wchar_t* kLogPage = L"log.html";

bool endsWith(const std::wstring& text, const std::wstring& tail)
{
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

PageNavigation classifyNavigation(const std::wstring& url)
{
    // The endings are tested before the search, so a log page URL that ends in "close" closes the
    // window.
    if (endsWith(url, L"close")) return PageNavigation::Close;
    if (endsWith(url, L"legal")) return PageNavigation::Legal;
    if (url.find(kLogPage) != std::wstring::npos) return PageNavigation::LogPage;
    return PageNavigation::Other;
}

std::wstring logPageOf(const std::wstring& url)
{
    const auto at = url.find(kLogPage);
    return at == std::wstring::npos ? std::wstring() : url.substr(at);
}

}  // namespace VL::Chimebox
