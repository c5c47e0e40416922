#include "Keelhold/MIME/CMimeHeader.h"

#include "Keelhold/MIME/CMimeBoundary.h"
#include "Keelhold/MIME/CMimeEnvironment.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

#include <cstring>

void CMimeHeader::clear()
{
    _fields.clear();
}

std::int64_t CMimeHeader::getLength() const
{
    return getHeaderLength();
}

std::int64_t CMimeHeader::store(std::string& out) const
{
    return storeHeader(out);
}

std::int64_t CMimeHeader::load(const char* data, std::size_t length)
{
    clear();
    if (data == nullptr)
        return -1;
    return loadHeader(std::string_view(data, length));
}

std::int64_t CMimeHeader::store(char* buffer, std::size_t size) const
{
    std::string out;
    const std::int64_t written = store(out);
    if (written < 0)
        return written;
    if (buffer == nullptr || out.size() > size)
        return 0;
    std::memcpy(buffer, out.data(), out.size());
    return static_cast<std::int64_t>(out.size());
}

void CMimeHeader::setField(std::string_view name, std::string_view value)
{
    if (CMimeHeaderField* field = findField(name)) {
        field->setName(std::string(name));
        field->setValue(std::string(value));
        field->setCharset({});
        return;
    }
    _fields.emplace_back(std::string(name), std::string(value));
}

void CMimeHeader::addField(CMimeHeaderField field)
{
    _fields.push_back(std::move(field));
}

const CMimeHeaderField* CMimeHeader::findField(std::string_view name) const
{
    for (const CMimeHeaderField& field : _fields) {
        if (equalsNoCaseAscii(field.getName(), name))
            return &field;
    }
    return nullptr;
}

CMimeHeaderField* CMimeHeader::findField(std::string_view name)
{
    return const_cast<CMimeHeaderField*>(static_cast<const CMimeHeader*>(this)->findField(name));
}

const std::string* CMimeHeader::getContentType() const
{
    const CMimeHeaderField* field = findField("Content-Type");
    return field ? &field->getValue() : nullptr;
}

const std::string* CMimeHeader::getTransferEncoding() const
{
    const CMimeHeaderField* field = findField("Content-Transfer-Encoding");
    return field ? &field->getValue() : nullptr;
}

std::string CMimeHeader::getParameter(std::string_view fieldName, std::string_view parameterName) const
{
    const CMimeHeaderField* field = findField(fieldName);
    return field ? field->getParameter(parameterName) : std::string();
}

std::string CMimeHeader::getBoundary() const
{
    return getParameter("Content-Type", "boundary");
}

std::string CMimeHeader::getMainType() const
{
    const std::string* type = getContentType();
    if (type == nullptr)
        return "text";
    return type->substr(0, type->find('/'));
}

bool CMimeHeader::isMultipart() const
{
    const std::string* type = getContentType();
    return type != nullptr && startsWithNoCaseAscii(*type, "multipart");
}

void CMimeHeader::generateBoundary(CMimeBoundary& boundaries)
{
    const std::string boundary = boundaries.next();
    if (CMimeHeaderField* field = findField("Content-Type")) {
        if (!startsWithNoCaseAscii(field->getValue(), "multipart"))
            field->setValue("multipart/mixed");
        field->setParameter("boundary", boundary);
        return;
    }
    CMimeHeaderField field("Content-Type", "multipart/mixed");
    field.setParameter("boundary", boundary);
    _fields.push_back(std::move(field));
}

namespace {

std::unique_ptr<CFieldCodeBase> encoderOf(const CMimeHeaderField& field)
{
    std::unique_ptr<CFieldCodeBase> coder = CMimeEnvironment::createFieldCoder(field.getName());
    coder->setCharset(field.getCharset());
    coder->setInput(field.getValue(), true);
    return coder;
}

} // namespace

std::int64_t CMimeHeader::getHeaderLength() const
{
    std::int64_t total = 2;
    for (const CMimeHeaderField& field : _fields)
        total += static_cast<std::int64_t>(field.getName().size() + 4 + encoderOf(field)->getEncodeLength());
    return total;
}

std::int64_t CMimeHeader::storeHeader(std::string& out) const
{
    const std::size_t start = out.size();
    for (const CMimeHeaderField& field : _fields) {
        out.append(field.getName());
        out.append(": ");
        encoderOf(field)->encode(out);
        out.append("\r\n");
    }
    out.append("\r\n");
    return static_cast<std::int64_t>(out.size() - start);
}

std::int64_t CMimeHeader::loadHeader(std::string_view text)
{
    const std::size_t n = text.size();
    std::size_t pos = 0;
    while (pos < n) {
        const std::size_t lineEnd = text.find("\r\n", pos);
        if (lineEnd == std::string_view::npos)
            return -1; // the header ends before a CR LF
        const unsigned char first = static_cast<unsigned char>(text[pos]);
        if (first == '\r')
            return static_cast<std::int64_t>(lineEnd + 2); // the empty line ends the header
        if (isAsciiBlank(first)) {
            pos = lineEnd + 2; // a continuation where a new field was expected
            continue;
        }
        const std::string_view line = text.substr(pos, lineEnd - pos);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            _fields.emplace_back(std::string(), std::string(line));
            pos = lineEnd + 2;
            continue;
        }
        // The value runs over the continuation lines that follow.
        std::size_t valueEnd = lineEnd;
        while (valueEnd + 2 < n && (text[valueEnd + 2] == ' ' || text[valueEnd + 2] == '\t')) {
            const std::size_t next = text.find("\r\n", valueEnd + 2);
            if (next == std::string_view::npos)
                return -1;
            valueEnd = next;
        }
        std::size_t valueStart = pos + colon + 1;
        while (valueStart < valueEnd && (text[valueStart] == ' ' || text[valueStart] == '\t'))
            ++valueStart;
        std::string name(line.substr(0, colon));
        std::unique_ptr<CFieldCodeBase> coder = CMimeEnvironment::createFieldCoder(name);
        coder->setInput(text.substr(valueStart, valueEnd - valueStart), false);
        std::string value;
        coder->decode(value);
        _fields.emplace_back(std::move(name), std::move(value), coder->getCharset());
        pos = valueEnd + 2;
    }
    return static_cast<std::int64_t>(pos);
}
