/*
 * Takes a MIME message apart into its leaf parts. mimeLeafParts starts collect at depth 0; collect
 * splits the entity into headers and body, then either stores it as a leaf or walks the body's
 * delimiter lines and calls itself on the text of each child, so leaves come out in document
 * order. Nothing here reports an error: malformed input falls back to a body, a leaf or an empty
 * string. A child is cut out as its own string, so offsets are relative to the entity at hand.
 */
#include "MimeParts.h"

#include <cctype>

#include "RequestReader.h"

namespace VL::TestServer {

namespace {

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The line starting at `pos` without its line end; `next` is where the following line starts.
std::string lineAt(const std::string& text, std::size_t pos, std::size_t& next) {
    const auto end = text.find('\n', pos);
    next = end == std::string::npos ? text.size() : end + 1;
    std::size_t stop = end == std::string::npos ? text.size() : end;
    // `stop > pos` keeps an empty line from looking at the byte before its own start.
    if (stop > pos && text[stop - 1] == '\r') --stop;
    return text.substr(pos, stop - pos);
}

// Splits `entity` into headers and body. Text that does not open with a header line is all
// body; headers that run to the end with no blank line leave an empty body.
MimePart splitEntity(const std::string& entity) {
    MimePart part;
    std::size_t pos = 0;
    while (pos < entity.size()) {
        std::size_t next = 0;
        const std::string line = lineAt(entity, pos, next);
        if (line.empty()) {
            // Step over the blank line, so that it belongs to neither the headers nor the body.
            pos = next;
            break;
        }
        // A continuation needs a header to join. An indented first line falls through to the colon
        // test instead.
        if ((line[0] == ' ' || line[0] == '\t') && !part.headers.empty()) {
            part.headers.back().second += " " + trim(line);  // folded continuation
        } else {
            const auto colon = line.find(':');
            if (colon == std::string::npos || colon == 0) {
                if (part.headers.empty()) {
                    part.body = entity;
                    return part;
                }
                // `pos` has not moved past this line, so the line becomes the first of the body
                // and the headers read so far are kept.
                break;  // not a header: the body starts here
            }
            part.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        pos = next;
    }
    part.body = entity.substr(pos < entity.size() ? pos : entity.size());
    return part;
}

void collect(const std::string& entity, int depth, std::vector<MimePart>& leaves) {
    MimePart part = splitEntity(entity);
    const std::string type = part.header("Content-Type");
    const std::string boundary = mimeParameter(type, "boundary");
    // At the depth cap a multipart entity is stored whole, which bounds the recursion.
    if (mimeMediaType(type).rfind("multipart/", 0) != 0 || boundary.empty() || depth >= kMaxMimeDepth) {
        leaves.push_back(std::move(part));
        return;
    }
    const std::string delimiter = "--" + boundary;
    const std::string& body = part.body;
    std::size_t pos = 0;
    std::size_t start = std::string::npos;  // where the current child began
    while (pos < body.size()) {
        std::size_t next = 0;
        // Trimming lets a delimiter line carry padding such as trailing blanks.
        const std::string line = trim(lineAt(body, pos, next));
        const bool closing = line == delimiter + "--";
        if (line == delimiter || closing) {
            // Text before the first delimiter has no child to belong to and is skipped.
            if (start != std::string::npos) {
                // The line end before the delimiter belongs to the delimiter.
                std::size_t end = pos;
                // For "A\r\n--b" with `start` 0 the delimiter is at 3, `end` drops to 1 and the
                // child is "A". The checks against `start` allow an empty child.
                if (end > start && body[end - 1] == '\n') --end;
                if (end > start && body[end - 1] == '\r') --end;
                collect(body.substr(start, end - start), depth + 1, leaves);
            }
            if (closing) return;
            start = next;
        }
        pos = next;
    }
    if (start != std::string::npos && start < body.size()) {
        collect(body.substr(start), depth + 1, leaves);  // no closing delimiter: keep the last child
    }
}

}  // namespace

std::string MimePart::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoreCase(key, name)) return value;
    }
    return "";
}

std::vector<MimePart> mimeLeafParts(const std::string& entity) {
    std::vector<MimePart> leaves;
    collect(entity, 0, leaves);
    return leaves;
}

std::string mimeMediaType(const std::string& contentType) {
    // Without a ";" find gives npos and substr takes the whole value.
    return lower(trim(contentType.substr(0, contentType.find(';'))));
}

std::string mimeParameter(const std::string& contentType, const std::string& name) {
    // What stands before the first ";" is the media type and is not searched.
    std::size_t pos = contentType.find(';');
    while (pos != std::string::npos) {
        const auto next = contentType.find(';', pos + 1);
        const std::string item =
            contentType.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        const auto equals = item.find('=');
        if (equals != std::string::npos && equalsIgnoreCase(trim(item.substr(0, equals)), name)) {
            std::string value = trim(item.substr(equals + 1));
            // The size check keeps a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return value;
        }
        pos = next;
    }
    return "";
}

}  // namespace VL::TestServer
