#pragma once
// A MIME part: header fields, content (the bytes after transfer decoding) and owned child parts.
// A multipart part writes its children between boundary delimiters; its own content is the
// preamble. Loading checks what it reads and reports the bytes consumed, so a caller can insist
// that a whole buffer was one message.
#include "Keelhold/MIME/CMimeHeader.h"

#include <memory>
#include <string_view>
#include <vector>

class CMimeBody : public CMimeHeader {
public:
    // Parts nested deeper than this fail to load.
    static constexpr int kMaxDepth = 32;

    CMimeBody() = default;
    ~CMimeBody() override;

    // Deletes every child part, the content and all fields.
    void clear() override;
    std::int64_t getLength() const override;
    std::int64_t store(std::string& out) const override;
    std::int64_t load(const char* data, std::size_t length) override;
    using CMimeHeader::store;

    // A multipart part written piece by piece, for children made while it is written:
    // storeOpening, then for each child storeDelimiter and the child's store, then storeClosing
    // append the bytes store() appends for a part holding those children. storeOpening gives
    // -1 (nothing appended) for a part without a boundary; a part that turns out to have no
    // children is written by store() instead.
    std::int64_t storeOpening(std::string& out) const;
    static void storeDelimiter(std::string& out, std::string_view boundary);
    static void storeClosing(std::string& out, std::string_view boundary);

    // Copies a NUL-terminated text; returns its length.
    int setContent(const char* text);
    void setContent(std::string_view content) { _content.assign(content); }
    const std::string& getContent() const { return _content; }
    // Copies at most `size` content bytes out; returns the number copied.
    std::size_t getContent(char* buffer, std::size_t size) const;

    // Appends a new empty child part and returns it.
    CMimeBody* createPart();
    // Removes (and deletes) one child part; false when it is not a child of this part.
    bool removePart(const CMimeBody* part);
    const std::vector<std::unique_ptr<CMimeBody>>& getParts() const { return _parts; }

    // Appends every descendant that is not multipart, depth first (the part itself when it is
    // not multipart); returns the number appended.
    std::size_t collectLeafParts(std::vector<CMimeBody*>& leaves);

private:
    // Header and content, as a part without children is written.
    void storeHeaderAndContent(std::string& out) const;
    // Header and content without their closing CR LF: what comes before the first delimiter.
    void appendOpening(std::string& out) const;
    std::int64_t loadPart(std::string_view data, int depth);
    std::int64_t loadChildren(std::string_view data, std::size_t contentStart, int depth);
    void decodeInto(std::string_view encoded);

    std::string _content;
    std::vector<std::unique_ptr<CMimeBody>> _parts;
};
