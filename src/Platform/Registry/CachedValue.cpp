/*
 * Keeps the last answer of readValue, failures included, and repeats the read when the KeyChanges
 * number differs from the stored one.
 */
#include "Platform/Registry/CachedValue.h"

namespace VL::Platform::Registry {

CachedValue::CachedValue(std::wstring key, std::wstring name)
    : _key(std::move(key)), _name(std::move(name)), _changes(KeyChanges::shared(_key, false))
{
}

std::optional<Value> CachedValue::read(Result* result)
{
    // Taken before the read, so a change during readValue makes the next call read again.
    const std::uint64_t now = _changes->generation();
    std::lock_guard<std::mutex> lock(_mutex);
    if (now != _generation) {
        _value = readValue(_key, _name, &_result);
        _generation = now;
    }
    if (result != nullptr) {
        *result = _result;
    }
    return _value;
}

}  // namespace VL::Platform::Registry
