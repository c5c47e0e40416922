#pragma once
// The bytes of one scripted answer: status line with reason text, the headers as given, then
// Content-Length and the body unless the status or a HEAD request forbids a body.
#include <cstddef>
#include <string>

#include "ScriptedServer.h"

namespace VL::TestServer {

// "Not Found" for 404; "Unknown" for a code without a standard text.
const char* reasonText(int status);

// Whether an answer with `status` carries a body (not 1xx, 204, 304).
bool statusAllowsBody(int status);

// The status line and headers, up to and with the empty line, for a body of `bodySize` bytes
// as sent (after gzip when the answer asks for it).
std::string responseHead(const Answer& answer, std::size_t bodySize);

// Head and body together, for small answers.
std::string responseText(const Answer& answer, bool headRequest);

}  // namespace VL::TestServer
