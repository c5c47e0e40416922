#pragma once
// Reading one header field of one part of a server reply: the text after leading white space,
// as narrow text, wide text (each byte one character), a 32-bit number, a server date or an
// enumeration. Every getter logs what it read at DEBUG ("- <name>: <value>.", the value decoded
// as UTF-8, secrets shown as "<redacted>") and its own ERROR on a missing required or unreadable value; none throws.
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class CMimeBody;

namespace VL::MIME {

class MimeFieldReader {
public:
    // The field's text; nullopt when missing (ERROR "Required field ..." when required).
    static std::optional<std::string> getCString(const CMimeBody& part, std::string_view name, bool required);
    // The same, widened byte by byte; `missing` tells whether the field is absent.
    static std::wstring getWString(const CMimeBody& part, std::string_view name, bool required, bool& missing);
    // Always required; std::stoi rules (sign, digits, trailing text ignored).
    static bool getInt(const CMimeBody& part, std::string_view name, std::int32_t& value);
    // "Inventory-Scan-Interval-First-Time" read with parseDateTime; seconds since 1970.
    static bool getUnixTime(const CMimeBody& part, std::int64_t& value);

    // A missing optional field gives Undefined and true; a missing required field, an unknown
    // text, "" or "<<NULL>>" give Undefined and false.
    template <class E>
    static bool getEnum(const CMimeBody& part, std::string_view name, bool required, E& value)
    {
        value = E::Undefined;
        const std::optional<std::string> text = getCString(part, name, required);
        if (!text) {
            return !required;
        }
        try {
            value = VL::Enums::fromString<E>(*text);
        } catch (...) {
            value = E::Undefined;
        }
        if (value == E::Undefined) {
            logEnumError(name, *text);
            return false;
        }
        return true;
    }
    // A Bool3 field into a -1 / 0 / 1 column.
    static bool getBool3(const CMimeBody& part, std::string_view name, bool required, std::int32_t& value);

    // What the DEBUG line shows of a field's value: the password as "<redacted>", a proxy
    // address without its user information.
    static std::string shownValue(std::string_view name, std::string_view value);

private:
    static void logEnumError(std::string_view name, const std::string& text);
};

}  // namespace VL::MIME
