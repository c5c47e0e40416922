#pragma once
// The MIME environment the service runs with, set up once per fuzzing process.
#include "Keelhold/MIME/CMimeEnvironment.h"

inline void configureMimeForFuzzing()
{
    static const bool configured = [] {
        CMimeEnvironment::setDefaultCharset("UTF-8");
        configureMimeEnvironment();
        return true;
    }();
    (void)configured;
}
