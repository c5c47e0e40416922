#include "Chimebox/Texts.h"

// Placeholder until the shared XML store is merged: no texts.
namespace VL::Chimebox {

void setMaximumEvents(int) {}
bool loadTranslations(const std::wstring&) { return true; }
bool loadConfiguration(const std::wstring&) { return true; }
std::string text(const std::string&) { return ""; }
int number(const std::string&) { return 0; }

}  // namespace VL::Chimebox
