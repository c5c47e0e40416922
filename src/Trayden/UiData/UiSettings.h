#pragma once
// The tray program's paths and options, filled once after its command line is parsed and read
// by key. Folders are Linux paths ending in "/": uipath is <install folder>/vl_ui/web/, userpath
// the per-user web folder <user data folder>/web/.
#include <string>

namespace VL::UiData {

class UiSettings {
public:
    // The program's one record, built on first use.
    static UiSettings& instance();

    // Stores the four values (the locale even when empty). With a uipath and a userpath it also
    // derives the l10n file (userpath/l10n/<locale, else "en">.xml), the configuration and the
    // event log (userpath/data/...) and returns true; otherwise the derived paths stay as they
    // were and it returns false.
    bool set(std::wstring messagepath, std::wstring uipath, std::wstring userpath, std::wstring locale);
    // Switches the l10n file to userpath/l10n/en.xml and returns it.
    std::wstring useDefaultL10n();
    // "messagepath", "uipath", "l10n", "locale", "config", "event", "userpath"; else empty.
    std::wstring get(const std::wstring& key) const;

private:
    std::wstring _messagepath;
    std::wstring _uipath;
    std::wstring _l10n;
    std::wstring _locale = L"en";
    std::wstring _config;
    std::wstring _event;
    std::wstring _userpath;
};

}  // namespace VL::UiData
