/*
 * Turns typed values into header field text and sets it on a part, with the text setters
 * funnelling through setText and its control character filter.
 */
#include "Keelhold/MIME/MimeWriterFields.h"

#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::MIME::Fields {

const std::string kBeforeEpochDate = "Wed, 31 Dec 1969 23:59:59 UTC";

std::string headerSafe(std::string_view value)
{
    std::string out(value);
    for (char& c : out) {
        // UTF-8 bytes from 0x80 up are negative where char is signed and would pass the test below
        // 0x20; the cast keeps them from being replaced by spaces.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && byte != '\t') c = ' ';
    }
    return out;
}

void setText(CMimeBody& part, std::string_view name, std::string_view value)
{
    part.setField(name, headerSafe(value));
}

void setOptionalText(CMimeBody& part, std::string_view name, std::string_view value)
{
    if (!value.empty()) setText(part, name, value);
}

void setWide(CMimeBody& part, std::string_view name, const std::wstring& value)
{
    if (!value.empty()) setOptionalText(part, name, toUtf8(value));
}

void setNumber(CMimeBody& part, std::string_view name, std::int64_t value)
{
    part.setField(name, std::to_string(value));
}

void setDate(CMimeBody& part, std::string_view name, std::int64_t seconds, const std::string& fallback)
{
    setOptionalText(part, name, formatHttpDate(seconds, fallback));
}

void setBool(CMimeBody& part, std::string_view name, bool value)
{
    part.setField(name, value ? "True" : "False");
}

void setList(CMimeBody& part, std::string_view name, const std::vector<std::wstring>& items)
{
    std::string joined;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator depends on position, not content: a, an empty item and b give "a;;b",
        // while a single empty item gives an empty text and no field.
        if (i > 0) joined += ';';
        joined += toUtf8(items[i]);
    }
    setOptionalText(part, name, joined);
}

void setContentType(CMimeBody& part, VL::Enums::MimeContentType type)
{
    part.setField("Content-Type", VL::Enums::toString(type));
}

}  // namespace VL::MIME::Fields
