/*
 * Reports a failed condition to the Logger and to standard error, then ends the process with
 * abort.
 */
#include "VlAgentCommon/Logger/Assert.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Platform/Format/Format.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::LoggerDetail {

void assertionFailed(const char* sourcePath, const char* prettyFunction, int line, const char* condition) {
    const char* text = condition ? condition : "";
    // An exception from the conversions or the Logger is caught here, so it can't leave the
    // function before abort; the handler then writes a fixed text that needs no formatting.
    try {
        const std::wstring file = sourceFileText(sourcePath);
        const std::wstring function = qualifiedFunctionName(prettyFunction);
        Logger::instance().LogPlain(3, file.c_str(), function.c_str(), line, L"Assertion failed: %s", text);
        char message[1024];
        VL::Platform::formatNarrow(message, sizeof(message), "ERROR[%s, %s:%i]: %s", toUtf8(file),
                                   toUtf8(function), line, text);
        std::fputs(message, stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    } catch (...) {
        std::fputs("ERROR: assertion failed\n", stderr);
    }
    std::abort();
}

}  // namespace VL::LoggerDetail
