#pragma once
// One value kept per user, for what is built for one account: a kept value is handed out only
// while the caller's test says it still holds, and past `maxUsers` the cache starts over.
// Thread-safe; values are copied out (keep them small: shared pointers and stamps).
#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace VL::Platform {

template <class Value>
class PerUserCache {
public:
    explicit PerUserCache(std::size_t maxUsers) : _maxUsers(maxUsers) {}
    PerUserCache(const PerUserCache&) = delete;
    PerUserCache& operator=(const PerUserCache&) = delete;

    // The user's value when `holds(value)`, else nothing.
    template <class Holds>
    std::optional<Value> find(uid_t user, Holds holds) const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto it = _values.find(user);
        if (it == _values.end() || !holds(it->second)) {
            return std::nullopt;
        }
        return it->second;
    }
    void keep(uid_t user, Value value)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_values.size() >= _maxUsers && _values.count(user) == 0) {
            _values.clear();
        }
        _values.insert_or_assign(user, std::move(value));
    }

private:
    const std::size_t _maxUsers;
    mutable std::mutex _mutex;
    std::map<uid_t, Value> _values;
};

}  // namespace VL::Platform
