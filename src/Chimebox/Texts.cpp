/*
 * Forwards Chimebox's event limit, its two XML loads and its text lookups to the one shared
 * XMLParser instance, which must be loaded before a lookup can find a value.
 */
#include "Chimebox/Texts.h"

#include "Chimebox/Options.h"
#include "Platform/Text/Utf.h"
#include "Trayden/UiData/XMLParser.h"

namespace VL::Chimebox {

using VL::UiData::XMLParser;

void setMaximumEvents(int count) { XMLParser::instance().setMaxEvents(count); }

bool loadTranslations(const std::wstring& path) { return XMLParser::instance().load(path, "translations"); }

bool loadConfiguration(const std::wstring& path) { return XMLParser::instance().load(path, "configuration"); }

std::string text(const std::string& key) { return XMLParser::instance().getValue(key); }

// A missing key arrives here as an empty text and so ends as 0.
int number(const std::string& key) { return decimalOrZero(VL::Platform::Text::fromUtf8(text(key))); }

}  // namespace VL::Chimebox
