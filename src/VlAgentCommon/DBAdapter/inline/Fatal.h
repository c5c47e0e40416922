#pragma once
// A fatal assertion with a message text of its own (the log line, the console line, abort).
#include "VlAgentCommon/Logger/Assert.h"

#define VL_FATAL(text) ::VL::LoggerDetail::assertionFailed(__FILE__, __PRETTY_FUNCTION__, __LINE__, (text))
#define VL_FATAL_UNLESS(condition, text)                                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            VL_FATAL(text);                                                                        \
        }                                                                                          \
    } while (0)
