#pragma once
// Chimebox's path and option record: filled once after the command line is parsed, read by
// key afterwards. Folders are Linux paths ending in "/".
#include <cstdint>
#include <string>

namespace VL::Chimebox {

class UiSettings {
public:
    // The program's one record, built on first use.
    static UiSettings& instance();

    // Stores the values; false (nothing derived) when uipath is empty. Otherwise one trailing
    // double quote is dropped from uipath and a "/" appended when missing; l10n becomes
    // uipath + "l10n/en.xml" when none is given; config and event are derived from datapath.
    bool set(const std::wstring& messagepath, const std::wstring& uipath, const std::wstring& page,
             const std::wstring& datapath, std::int32_t x, std::int32_t y, std::int32_t parent,
             const std::wstring& l10n, const std::wstring& locale);

    // "locale", "l10n", "config", "event", "uipath", "page", "datapath"; "" for any other key.
    std::wstring get(const std::wstring& key) const;
    // "x", "y", "parent"; 0 for any other key.
    std::int32_t getNumber(const std::wstring& key) const;

    // The log page's own size and page, after a navigation to it.
    void setPage(const std::wstring& page, std::int32_t x, std::int32_t y);

private:
    std::wstring _messagepath, _uipath, _l10n, _config, _event, _page, _locale, _datapath;
    std::int32_t _x = 0, _y = 0, _parent = 0;
};

}  // namespace VL::Chimebox
