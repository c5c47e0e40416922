#pragma once
// The fatal assertion: when the condition is false it logs "Assertion failed: <condition>" at
// ERROR, writes "ERROR[src\<file>, <function>:<line>]: <condition>"
// to standard error and aborts the process. It is active in every build.

namespace VL::LoggerDetail {

[[noreturn]] void assertionFailed(const char* sourcePath, const char* prettyFunction, int line,
                                  const char* condition);

}  // namespace VL::LoggerDetail

#define VL_ASSERT(condition)                                                                       \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ::VL::LoggerDetail::assertionFailed(__FILE__, __PRETTY_FUNCTION__, __LINE__, #condition); \
        }                                                                                          \
    } while (0)
