/*
 * Reads, holds and writes a MIME message as a tree of parts, each with its header fields, its own
 * content and its child parts. Loading parses a header, then either decodes the rest as content or
 * cuts it at the boundary and loads each piece as a child; storing walks the same tree in order.
 * Content is kept decoded, and the coder is chosen from the transfer encoding at the moment of
 * use, so the header must be in place before content is decoded or stored. A parent owns its
 * children, and failures travel up as negative lengths.
 */
#include "Keelhold/MIME/CMimeBody.h"

#include "Keelhold/MIME/CMimeEnvironment.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// A part without a transfer encoding asks for the coder of the empty name. Callers use the result
// without a null check, so createCoder has to return a coder for whatever name a header carries.
std::unique_ptr<CMimeCodeBase> contentCodec(const CMimeHeader& part)
{
    const std::string* encoding = part.getTransferEncoding();
    return CMimeEnvironment::createCoder(encoding ? std::string_view(*encoding) : std::string_view());
}

} // namespace

CMimeBody::~CMimeBody() = default;

void CMimeBody::clear()
{
    // Destroys the whole subtree, so pointers from createPart or collectLeafParts into it become
    // invalid.
    _parts.clear();
    _content.clear();
    _content.shrink_to_fit();
    CMimeHeader::clear();
}

std::int64_t CMimeBody::getLength() const
{
    std::int64_t total = getHeaderLength();
    std::unique_ptr<CMimeCodeBase> codec = contentCodec(*this);
    codec->setInput(_content, true);
    total += static_cast<std::int64_t>(codec->getEncodeLength()) + 2;
    if (!_parts.empty()) {
        const auto boundary = static_cast<std::int64_t>(getBoundary().size());
        // The 6 is the CR LF and "--" before the boundary plus the CR LF after it; the closing
        // line has another "--", hence 8. With a boundary of 10 bytes each child adds 16 bytes to
        // its own length and the closing line adds 18. The two bytes that appendOpening may drop
        // are still counted.
        for (const auto& part : _parts)
            total += boundary + 6 + part->getLength();
        total += boundary + 8;
    }
    return total;
}

// Appends to out and returns the number of bytes added. Without children the boundary is not
// needed; with them a missing one gives -1 before anything is written.
std::int64_t CMimeBody::store(std::string& out) const
{
    const std::size_t start = out.size();
    if (_parts.empty()) {
        storeHeaderAndContent(out);
        return static_cast<std::int64_t>(out.size() - start);
    }
    const std::string boundary = getBoundary();
    if (boundary.empty())
        return -1;
    appendOpening(out);
    for (const auto& part : _parts) {
        storeDelimiter(out, boundary);
        const std::int64_t written = part->store(out);
        if (written < 0) {
            // Earlier siblings are already in out, so it is cut back to its length on entry and
            // the caller's own bytes remain.
            out.resize(start);
            return written;
        }
    }
    storeClosing(out, boundary);
    return static_cast<std::int64_t>(out.size() - start);
}

// Writes what store puts before the first delimiter, for a caller that then adds storeDelimiter
// and each part itself and ends with storeClosing.
std::int64_t CMimeBody::storeOpening(std::string& out) const
{
    if (getBoundary().empty())
        return -1;
    const std::size_t start = out.size();
    appendOpening(out);
    return static_cast<std::int64_t>(out.size() - start);
}

void CMimeBody::appendOpening(std::string& out) const
{
    // Limits the trimming to bytes added here, so a CR LF that already ended out is not removed.
    const std::size_t start = out.size();
    storeHeaderAndContent(out);
    // The first delimiter brings its own CR LF.
    if (out.size() - start >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0)
        out.resize(out.size() - 2);
}

void CMimeBody::storeDelimiter(std::string& out, std::string_view boundary)
{
    out.append("\r\n--");
    out.append(boundary);
    out.append("\r\n");
}

void CMimeBody::storeClosing(std::string& out, std::string_view boundary)
{
    out.append("\r\n--");
    out.append(boundary);
    out.append("--\r\n");
}

void CMimeBody::storeHeaderAndContent(std::string& out) const
{
    storeHeader(out);
    std::unique_ptr<CMimeCodeBase> codec = contentCodec(*this);
    codec->setInput(_content, true);
    codec->encode(out);
}

// The old state is gone even when loading fails, and a failure can leave the header and the
// children read so far. For a multipart the result ends after the closing delimiter line, so it
// may be less than length.
std::int64_t CMimeBody::load(const char* data, std::size_t length)
{
    clear();
    if (data == nullptr)
        return length == 0 ? 0 : -1;
    return loadPart(std::string_view(data, length), 1);
}

int CMimeBody::setContent(const char* text)
{
    if (text == nullptr) {
        _content.clear();
        return 0;
    }
    const std::size_t length = std::strlen(text);
    // The length is returned as an int, so longer text is refused and the previous content stays.
    if (length > static_cast<std::size_t>(INT_MAX))
        return -1;
    _content.assign(text, length);
    return static_cast<int>(length);
}

// Copies at most size bytes and adds no terminating zero; the caller must use the returned count.
std::size_t CMimeBody::getContent(char* buffer, std::size_t size) const
{
    if (buffer == nullptr)
        return 0;
    const std::size_t count = std::min(size, _content.size());
    std::memcpy(buffer, _content.data(), count);
    return count;
}

// The part is a heap object of its own, so the returned pointer stays valid while siblings are
// added, until this part is removed or the body is cleared.
CMimeBody* CMimeBody::createPart()
{
    _parts.push_back(std::make_unique<CMimeBody>());
    return _parts.back().get();
}

bool CMimeBody::removePart(const CMimeBody* part)
{
    const auto it = std::find_if(_parts.begin(), _parts.end(),
                                 [part](const std::unique_ptr<CMimeBody>& p) { return p.get() == part; });
    if (it == _parts.end())
        return false;
    _parts.erase(it);
    return true;
}

// Appends in document order without emptying the list first. A multipart without children adds
// nothing, not even itself.
std::size_t CMimeBody::collectLeafParts(std::vector<CMimeBody*>& leaves)
{
    if (!isMultipart()) {
        leaves.push_back(this);
        return 1;
    }
    std::size_t count = 0;
    for (const auto& part : _parts)
        count += part->collectLeafParts(leaves);
    return count;
}

void CMimeBody::decodeInto(std::string_view encoded)
{
    std::unique_ptr<CMimeCodeBase> codec = contentCodec(*this);
    codec->setInput(encoded, false);
    _content.clear();
    codec->decode(_content);
}

std::int64_t CMimeBody::loadPart(std::string_view data, int depth)
{
    // Bounds the recursion on nested input. The root has depth 1, and one part nested too deeply
    // fails the entire load.
    if (depth > kMaxDepth)
        return -1;
    const std::int64_t headerLength = loadHeader(data);
    if (headerLength < 0)
        return -1;
    const auto contentStart = static_cast<std::size_t>(headerLength);
    if (!isMultipart()) {
        decodeInto(data.substr(contentStart));
        return static_cast<std::int64_t>(data.size());
    }
    return loadChildren(data, contentStart, depth);
}

std::int64_t CMimeBody::loadChildren(std::string_view data, std::size_t contentStart, int depth)
{
    const std::string boundary = getBoundary();
    if (boundary.empty())
        return -1;
    const std::string delimiter = "\r\n--" + boundary;

    // Searched from the header's last CR LF, so a delimiter right after the empty line counts.
    std::size_t at = data.find(delimiter, contentStart >= 2 ? contentStart - 2 : 0);
    if (at == std::string_view::npos)
        return -1; // no delimiter, so no closing one either
    // Text before the first delimiter becomes this part's own content, including the delimiter's
    // CR LF, which appendOpening can drop again on storing. With contentStart 40, a delimiter at
    // 38 leaves no such text, while one at 50 gives bytes 40 to 51.
    if (at + 2 > contentStart)
        decodeInto(data.substr(contentStart, at + 2 - contentStart));

    for (;;) {
        const std::size_t rest = at + delimiter.size();
        const std::size_t lineEnd = data.find("\r\n", rest);
        if (data.substr(rest, 2) == "--")
            return static_cast<std::int64_t>(lineEnd == std::string_view::npos ? data.size() : lineEnd + 2);
        if (lineEnd == std::string_view::npos)
            return -1; // the closing delimiter is missing
        const std::size_t childStart = lineEnd + 2;
        const std::size_t next = data.find(delimiter, childStart);
        if (next == std::string_view::npos)
            return -1; // the last child runs to the end: the closing delimiter is missing
        CMimeBody* child = createPart();
        // The child sees only the bytes up to the next delimiter's CR LF, so it cannot read into
        // its sibling. Its result is tested just for failure; the position advances by the
        // delimiter found here.
        const std::int64_t loaded = child->loadPart(data.substr(childStart, next - childStart), depth + 1);
        if (loaded < 0) {
            // Only the failed child is taken out; siblings loaded before it stay.
            removePart(child);
            return loaded;
        }
        at = next;
    }
}
