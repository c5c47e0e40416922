#pragma once
// The texts of the installer's dialogs and error boxes: one row per language, 21 texts a row.
// The row comes from the language of the system's default locale (LC_ALL, then LANG, then the
// distribution's locale file).
#include <string>

namespace VL::Vettor {

inline constexpr int kLanguageRows = 7;
inline constexpr int kTextsPerRow = 21;

// Text numbers the library itself uses.
enum TextId : int {
    kCaption = 0,
    kServerProblem = 9,
    kProxyProblem = 10,
    kPasswordProblem = 11,
    kInstallTitle = 12,
    kUninstallTitle = 13,
    kInstallPrompt = 14,
    kUninstallPrompt = 15,
    kInstallButton = 16,
    kUninstallButton = 17,
    kExitButton = 18,
    kExampleLabel = 19,
};

// "de" 1, "fr" 2, "es" 3, "it" 4, "pl" 5, "cs" 6; anything else 0. Exact, lower case.
int languageRow(const std::wstring& language);
// The row of the system's default locale.
int getLanguageRow();
// Text n of a row; "" for a row or number outside the table.
std::wstring getText(int row, int n);
// Whether n numbers a text of the table.
inline bool isTextNumber(long n) { return n >= 0 && n < kTextsPerRow; }

}  // namespace VL::Vettor
