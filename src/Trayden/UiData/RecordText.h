#pragma once
// Splitting the service's record lines into their fields.
#include <cstddef>
#include <string>
#include <vector>

namespace VL::UiData {

// The first `count` fields of `line` between `separator`s, as UTF-8; fields the line does not
// reach are empty, fields after the count are ignored.
std::vector<std::string> recordFields(const std::wstring& line, wchar_t separator, std::size_t count);

// UTF-8 text without the characters an XML file may not hold or that would only disturb a page:
// C0 and C1 controls, DEL, U+FFFE and U+FFFF (invalid sequences become U+FFFD).
std::string withoutControlCharacters(const std::string& utf8);

}  // namespace VL::UiData
