/*
 * Cuts record lines into UTF-8 fields and strips characters that must not reach the XML files.
 */
#include "Trayden/UiData/RecordText.h"

#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::UiData {

std::vector<std::string> recordFields(const std::wstring& line, wchar_t separator, std::size_t count)
{
    std::vector<std::string> fields(count);
    std::size_t start = 0;
    // start may equal the size, so a trailing separator yields an empty field. With count 3,
    // "a##b" gives "a", "", "b".
    for (std::size_t i = 0; i < count && start <= line.size(); ++i) {
        const std::size_t end = line.find(separator, start);
        fields[i] = toUtf8(line.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    return fields;
}

std::string withoutControlCharacters(const std::string& utf8)
{
    std::wstring text = fromUtf8(utf8);
    std::erase_if(text, [](wchar_t c) {
        const auto u = static_cast<unsigned long>(c);
        // Tabs and line breaks go too: "a\tb" becomes "ab".
        return u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0xFFFE || u == 0xFFFF;
    });
    return toUtf8(text);
}

}  // namespace VL::UiData
