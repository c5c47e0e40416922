#include "Keelhold/MIME/CMimeHeaderField.h"

#include "Keelhold/MIME/MimeChars.h"

namespace {

struct Span {
    std::size_t start;
    std::size_t end;
};

// Finds the value text of parameter `name` (quotes included) in a field value.
bool findParameter(std::string_view value, std::string_view name, Span& found)
{
    const std::size_t n = value.size();
    std::size_t pos = 0;
    for (;;) {
        const std::size_t semicolon = value.find(';', pos);
        if (semicolon == std::string_view::npos)
            return false;
        std::size_t start = semicolon + 1;
        while (start < n && (isAsciiBlank(static_cast<unsigned char>(value[start])) || value[start] == ';'))
            ++start;
        const std::size_t equals = value.find('=', start);
        if (equals == std::string_view::npos)
            return false;
        std::size_t valueStart = equals + 1;
        std::size_t valueEnd = valueStart;
        if (valueStart < n && value[valueStart] == '"') {
            const std::size_t quote = value.find('"', valueStart + 1);
            valueEnd = quote == std::string_view::npos ? n : quote + 1;
        } else {
            while (valueEnd < n && static_cast<unsigned char>(value[valueEnd]) >= '!' &&
                   !mimeIsSpecial(static_cast<unsigned char>(value[valueEnd])))
                ++valueEnd;
        }
        const std::size_t after = start + name.size();
        if (after < n && equalsNoCaseAscii(value.substr(start, name.size()), name) &&
            (value[after] == '=' || isAsciiBlank(static_cast<unsigned char>(value[after])))) {
            found = Span{valueStart, valueEnd};
            return true;
        }
        pos = valueEnd > semicolon ? valueEnd : semicolon + 1;
    }
}

} // namespace

std::string CMimeHeaderField::getParameter(std::string_view name) const
{
    Span span{};
    if (!findParameter(_value, name, span))
        return {};
    std::string_view text = std::string_view(_value).substr(span.start, span.end - span.start);
    if (!text.empty() && text.front() == '"')
        text.remove_prefix(1);
    if (!text.empty() && text.back() == '"')
        text.remove_suffix(1);
    return std::string(text);
}

void CMimeHeaderField::setParameter(std::string_view name, std::string_view value)
{
    std::string quoted;
    if (value.empty() || value.front() != '"')
        quoted.push_back('"');
    quoted.append(value);
    if (value.empty() || value.back() != '"' || quoted.size() == 1)
        quoted.push_back('"');
    Span span{};
    if (findParameter(_value, name, span)) {
        _value.replace(span.start, span.end - span.start, quoted);
        return;
    }
    _value.append("; ");
    _value.append(name);
    _value.push_back('=');
    _value.append(quoted);
}
