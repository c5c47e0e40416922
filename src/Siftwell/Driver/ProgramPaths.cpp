/*
 * Keeps each text in a function-local static, built empty on first call.
 */
#include "Siftwell/Driver/ProgramPaths.h"

namespace VL::Scan {

std::wstring& programMessagePath()
{
    static std::wstring path;
    return path;
}

std::wstring& programScanPath()
{
    static std::wstring path;
    return path;
}

}  // namespace VL::Scan
