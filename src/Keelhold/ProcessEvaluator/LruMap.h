/*
 * Pairs a list ordered by last use, newest first, with a hash index of iterators into it, so that
 * lookup, replacement and eviction need no walk. Both change together under one mutex.
 */
#pragma once
// A map of at most `capacity` entries that drops the least recently used one first; a lookup
// counts as a use, so every access takes the lock exclusively. Values are copied out.
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace VL::ProcessProvider::Process {

template <class Key, class Value, class Hash = std::hash<Key>>
class LruMap {
public:
    explicit LruMap(std::size_t capacity) : _capacity(capacity) {}
    LruMap(const LruMap&) = delete;
    LruMap& operator=(const LruMap&) = delete;

    std::optional<Value> find(const Key& key)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto found = _index.find(key);
        if (found == _index.end()) return std::nullopt;
        // Splicing relinks the node without copying the value, and the iterator stored in the
        // index stays valid.
        _entries.splice(_entries.begin(), _entries, found->second);
        return found->second->second;
    }

    void put(const Key& key, Value value)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The old entry goes first, so a replaced key takes no second place: with capacity 2 and A
        // and B held, putting A again evicts nothing.
        if (const auto found = _index.find(key); found != _index.end()) {
            _entries.erase(found->second);
            _index.erase(found);
        }
        _entries.emplace_front(key, std::move(value));
        _index[key] = _entries.begin();
        // One put adds at most one entry, so one eviction is enough. The index entry goes first,
        // because its key is read from the node that pop_back destroys.
        if (_index.size() > _capacity) {
            _index.erase(_entries.back().first);
            _entries.pop_back();
        }
    }

    void erase(const Key& key)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (const auto found = _index.find(key); found != _index.end()) {
            _entries.erase(found->second);
            _index.erase(found);
        }
    }

    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _index.size();
    }

private:
    using Entry = std::pair<Key, Value>;
    mutable std::mutex _mutex;
    std::list<Entry> _entries;
    std::unordered_map<Key, typename std::list<Entry>::iterator, Hash> _index;
    const std::size_t _capacity;
};

}  // namespace VL::ProcessProvider::Process
