#pragma once
// The l10n and configuration texts Chimebox shows, from the program's one XML store.
#include <string>

namespace VL::Chimebox {

// The store's loads (root "translations" and "configuration"); false when the file cannot be
// used. Events kept: the window reads no event log, but the store is set up as in Trayden.
void setMaximumEvents(int count);
bool loadTranslations(const std::wstring& path);
bool loadConfiguration(const std::wstring& path);
// The text for `key` as UTF-8, "" when missing.
std::string text(const std::string& key);
// The text for `key` as a decimal number, 0 when missing or not a number.
int number(const std::string& key);

}  // namespace VL::Chimebox
