/*
 * Keeps the options in one process-wide object and joins the file paths from userpath. set has to
 * come first: before it, get returns empty paths.
 */
#include "Trayden/UiData/UiSettings.h"

namespace VL::UiData {

namespace {

std::wstring inFolder(const std::wstring& folder, const std::wstring& relative)
{
    // Both "/a" and "/a/" give "/a/l10n/en.xml". An empty folder would give a path at the file
    // system root, so set returns before joining.
    if (!folder.empty() && folder.back() == L'/') return folder + relative;
    return folder + L"/" + relative;
}

}  // namespace

UiSettings& UiSettings::instance()
{
    static UiSettings settings;
    return settings;
}

bool UiSettings::set(std::wstring messagepath, std::wstring uipath, std::wstring userpath, std::wstring locale)
{
    _uipath = std::move(uipath);
    _messagepath = std::move(messagepath);
    _locale = std::move(locale);
    _userpath = std::move(userpath);
    if (_uipath.empty() || _userpath.empty()) return false;
    // An empty locale selects en.xml here, while get("locale") still returns the empty text.
    _l10n = inFolder(_userpath, L"l10n/" + (_locale.empty() ? std::wstring(L"en") : _locale) + L".xml");
    _config = inFolder(_userpath, L"data/configuration.xml");
    _event = inFolder(_userpath, L"data/event-log.xml");
    return true;
}

std::wstring UiSettings::useDefaultL10n()
{
    // _locale keeps its value; only the file changes.
    _l10n = inFolder(_userpath, L"l10n/en.xml");
    return _l10n;
}

std::wstring UiSettings::get(const std::wstring& key) const
{
    if (key == L"messagepath") return _messagepath;
    if (key == L"uipath") return _uipath;
    if (key == L"l10n") return _l10n;
    if (key == L"locale") return _locale;
    if (key == L"config") return _config;
    if (key == L"event") return _event;
    if (key == L"userpath") return _userpath;
    return {};
}

}  // namespace VL::UiData
