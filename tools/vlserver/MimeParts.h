#pragma once
// A tolerant reader of the MIME messages agents upload: the leaf parts in document order. A
// multipart part without a boundary parameter reads as a part of headers only, the way the
// management server takes the one-file query's entry part.
#include <string>
#include <vector>

#include "ScriptedServer.h"

namespace VL::TestServer {

struct MimePart {
    HeaderList headers;
    std::string body;
    std::string header(const std::string& name) const;  // case-insensitive, first, "" if none
};

// Nesting deeper than this is read as leaves.
inline constexpr int kMaxMimeDepth = 16;

std::vector<MimePart> mimeLeafParts(const std::string& entity);

// "type/subtype" of a Content-Type value, lower case, parameters dropped.
std::string mimeMediaType(const std::string& contentType);
// A parameter's value (quotes removed), "" when absent.
std::string mimeParameter(const std::string& contentType, const std::string& name);

}  // namespace VL::TestServer
