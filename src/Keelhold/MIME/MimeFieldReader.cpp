#include "Keelhold/MIME/MimeFieldReader.h"

#include "Keelhold/MIME/CMimeBody.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

#include <limits>
#include <stdexcept>

namespace VL::MIME {

namespace {

using VL::Enums::LogLevel;

constexpr std::string_view kPasswordField = "Proxy-Auth-Password";
constexpr std::string_view kProxyAddressField = "Proxy-Address";
constexpr std::string_view kFirstScanTimeField = "Inventory-Scan-Interval-First-Time";

std::string_view afterBlanks(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && isAsciiBlank(static_cast<unsigned char>(text[i]))) ++i;
    return text.substr(i);
}

// "scheme://user:password@host" -> "scheme://<redacted>@host"; no user information: as is.
std::string withoutUserInfo(std::string_view address)
{
    const std::size_t scheme = address.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t end = address.find_first_of("/?#", start);
    const std::string_view authority = address.substr(start, end == std::string_view::npos ? end : end - start);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return std::string(address);
    }
    return std::string(address.substr(0, start)) + "<redacted>" + std::string(address.substr(start + at));
}

}  // namespace

std::string MimeFieldReader::shownValue(std::string_view name, std::string_view value)
{
    if (equalsNoCaseAscii(name, kPasswordField)) {
        return "<redacted>";
    }
    if (equalsNoCaseAscii(name, kProxyAddressField)) {
        return withoutUserInfo(value);
    }
    return std::string(value);
}

std::optional<std::string> MimeFieldReader::getCString(const CMimeBody& part, std::string_view name, bool required)
{
    const CMimeHeaderField* field = part.findField(name);
    if (field == nullptr) {
        if (required) {
            VL_LOG(LogLevel::ERROR, LogCategory::HTTP, L"Required field '%S' is not found in the response.", name);
        }
        return std::nullopt;
    }
    std::string value(afterBlanks(field->getValue()));
    // The server writes UTF-8 (policy descriptions, paths): shown decoded, as it is stored.
    VL_LOG(LogLevel::DEBUG, LogCategory::HTTP, L"- %S: %s.", name,
           VL::Platform::Text::fromUtf8(shownValue(name, value)));
    return value;
}

std::wstring MimeFieldReader::getWString(const CMimeBody& part, std::string_view name, bool required, bool& missing)
{
    const std::optional<std::string> text = getCString(part, name, required);
    missing = !text;
    return text ? toWide(*text) : std::wstring();
}

bool MimeFieldReader::getInt(const CMimeBody& part, std::string_view name, std::int32_t& value)
{
    const std::optional<std::string> text = getCString(part, name, true);
    if (!text) {
        return false;
    }
    try {
        // std::stoi reads a long and refuses what does not fit an int; int is 32 bits here.
        static_assert(std::numeric_limits<int>::digits == 31);
        value = std::stoi(*text);
        return true;
    } catch (const std::exception&) {
        VL_LOG(LogLevel::ERROR, LogCategory::HTTP, L"Couldn't parse as integer '%S: %S'.", name,
               shownValue(name, *text));
        return false;
    }
}

bool MimeFieldReader::getUnixTime(const CMimeBody& part, std::int64_t& value)
{
    const std::optional<std::string> text = getCString(part, kFirstScanTimeField, true);
    if (!text) {
        return false;
    }
    std::int64_t seconds = -1;
    try {
        seconds = parseDateTime(*text);
    } catch (const std::exception&) {
        seconds = -1;
    }
    if (seconds < 0) {
        VL_LOG(LogLevel::ERROR, LogCategory::HTTP, L"Couldn't parse as unix time '%S: %S'.", kFirstScanTimeField,
               *text);
        return false;
    }
    value = seconds;
    return true;
}

bool MimeFieldReader::getBool3(const CMimeBody& part, std::string_view name, bool required, std::int32_t& value)
{
    VL::Enums::Bool3 flag = VL::Enums::Bool3::Undefined;
    const bool valid = getEnum(part, name, required, flag);
    value = static_cast<std::int32_t>(flag);
    return valid;
}

void MimeFieldReader::logEnumError(std::string_view name, const std::string& text)
{
    VL_LOG(LogLevel::ERROR, LogCategory::HTTP, L"Couldn't parse as enum '%S: %S'.", name, shownValue(name, text));
}

}  // namespace VL::MIME
