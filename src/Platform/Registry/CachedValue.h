#pragma once
// One value of one key as readValue gives it, read again only when the key may have changed
// (KeyChanges); between changes every caller gets the copy. For values read on every program
// start. Thread-safe.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Registry/KeyChanges.h"
#include "Platform/Registry/Registry.h"

namespace VL::Platform::Registry {

class CachedValue {
public:
    CachedValue(std::wstring key, std::wstring name);

    std::optional<Value> read(Result* result = nullptr);

private:
    const std::wstring _key;
    const std::wstring _name;
    const std::shared_ptr<KeyChanges> _changes;
    std::mutex _mutex;
    std::uint64_t _generation = 0;  // of the copy; 0 before the first read
    std::optional<Value> _value;
    Result _result = Result::NotFound;
};

}  // namespace VL::Platform::Registry
