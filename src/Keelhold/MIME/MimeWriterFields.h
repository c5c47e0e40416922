#pragma once
// The value forms of the writer's header fields. Every setter filters its value through
// headerSafe first; empty texts and values without a text are left out.
#include "Keelhold/MIME/CMimeBody.h"
#include "VlAgentCommon/Enums/Enums.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace VL::MIME::Fields {

// Copy of `value` with CR, LF and every other byte below 0x20 but TAB replaced by a space.
std::string headerSafe(std::string_view value);

// Always written (the value may be empty).
void setText(CMimeBody& part, std::string_view name, std::string_view value);
// Written only when not empty.
void setOptionalText(CMimeBody& part, std::string_view name, std::string_view value);
// UTF-8 of the wide text, written only when not empty.
void setWide(CMimeBody& part, std::string_view name, const std::wstring& value);
// Signed decimal text of the 64-bit value.
void setNumber(CMimeBody& part, std::string_view name, std::int64_t value);
// The HTTP date of `seconds` (fallback for a negative time), written only when not empty.
void setDate(CMimeBody& part, std::string_view name, std::int64_t seconds, const std::string& fallback = {});
void setBool(CMimeBody& part, std::string_view name, bool value);
// The wide texts as UTF-8 joined with ";", written only when not empty.
void setList(CMimeBody& part, std::string_view name, const std::vector<std::wstring>& items);

// The narrow text of an enumeration value; null for -1 and values the enumeration lacks.
template <class E>
const char* enumText(E value)
{
    try {
        return VL::Enums::toString(value);
    } catch (const std::out_of_range&) {
        return nullptr;
    }
}

template <class E>
void setEnum(CMimeBody& part, std::string_view name, E value)
{
    if (const char* text = enumText(value)) setOptionalText(part, name, text);
}

// The part's Content-Type, its first field.
void setContentType(CMimeBody& part, VL::Enums::MimeContentType type);

// "Wed, 31 Dec 1969 23:59:59 UTC": the date sent for a negative file time.
extern const std::string kBeforeEpochDate;

}  // namespace VL::MIME::Fields
