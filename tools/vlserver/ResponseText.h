#pragma once
// The bytes of one scripted answer: status line with reason text, the headers as given, then
// Content-Length and the body unless the status or a HEAD request forbids a body.
#include <string>

#include "ScriptedServer.h"

namespace VL::TestServer {

// "Not Found" for 404; "Unknown" for a code without a standard text.
const char* reasonText(int status);

std::string responseText(const Answer& answer, bool headRequest);

}  // namespace VL::TestServer
