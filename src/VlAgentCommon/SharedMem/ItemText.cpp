#include "VlAgentCommon/SharedMem/SharedMemBlock.h"

#include <cstring>

#include "Platform/Text/Utf.h"

bool putItemText(SharedMemItem& item, const std::wstring& text) {
    const std::u16string units = VL::Platform::Text::toUtf16(text);
    if (units.size() >= kSharedMemTextUnits) return false;
    std::memcpy(item.text, units.data(), units.size() * sizeof(char16_t));
    item.text[units.size()] = u'\0';
    return true;
}

std::wstring takeItemText(const SharedMemItem& item) {
    // One copy: the peer may change the field while we read, so everything below looks only at
    // our own snapshot.
    char16_t units[kSharedMemTextUnits];
    std::memcpy(units, item.text, sizeof units);
    std::size_t count = 0;
    while (count < kSharedMemTextUnits - 1 && units[count] != u'\0') ++count;
    return VL::Platform::Text::fromUtf16(units, count);
}
