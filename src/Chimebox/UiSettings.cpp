/*
 * Holds the paths and window values that the rest of Chimebox looks up by key. set() stores the
 * raw values and derives the others from them, and setPage() later replaces the page and its size
 * alone.
 */
#include "Chimebox/UiSettings.h"

namespace VL::Chimebox {

UiSettings& UiSettings::instance()
{
    static UiSettings settings;
    return settings;
}

bool UiSettings::set(const std::wstring& messagepath, const std::wstring& uipath, const std::wstring& page,
                     const std::wstring& datapath, std::int32_t x, std::int32_t y, std::int32_t parent,
                     const std::wstring& l10n, const std::wstring& locale)
{
    _messagepath = messagepath;
    _uipath = uipath;
    _page = page;
    _datapath = datapath;
    _x = x;
    _y = y;
    _parent = parent;
    _l10n = l10n;
    _locale = locale;
    // The raw values are already stored at this point, but the config and event paths are not
    // derived.
    if (_uipath.empty()) return false;
    // A quoted folder ending in a backslash reaches us with the closing quote escaped.
    if (_uipath.back() == L'"') _uipath.pop_back();
    // The empty test comes first because back() needs at least one character. For example
    // /opt/web" has become /opt/web and ends as /opt/web/.
    if (_uipath.empty() || _uipath.back() != L'/') _uipath += L'/';
    if (_l10n.empty()) _l10n = _uipath + L"l10n/en.xml";
    // No separator is added here, so datapath has to end in "/" already.
    _config = _datapath + L"data/configuration.xml";
    _event = _datapath + L"data/event-log.xml";
    return true;
}

std::wstring UiSettings::get(const std::wstring& key) const
{
    if (key == L"locale") return _locale;
    if (key == L"l10n") return _l10n;
    if (key == L"config") return _config;
    if (key == L"event") return _event;
    if (key == L"uipath") return _uipath;
    if (key == L"page") return _page;
    if (key == L"datapath") return _datapath;
    return L"";
}

std::int32_t UiSettings::getNumber(const std::wstring& key) const
{
    if (key == L"x") return _x;
    if (key == L"y") return _y;
    if (key == L"parent") return _parent;
    return 0;
}

void UiSettings::setPage(const std::wstring& page, std::int32_t x, std::int32_t y)
{
    _page = page;
    _x = x;
    _y = y;
}

}  // namespace VL::Chimebox
