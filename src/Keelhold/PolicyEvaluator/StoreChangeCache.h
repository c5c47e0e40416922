#pragma once
// Values read through main-store readers, kept per (store, last change of the tables they come
// from, key): an entry serves every reader whose version saw the same last change of those
// tables (StoreReader::lastChangeOf), so commits of other tables do not make the next decision
// read them again, and a reader only ever gets the rows of its own version. Entries of older
// changes are dropped as newer ones come in (only readers that outlived them ask again, and
// they read anew); past `maxEntries` the least recently used goes. A writer's uncommitted view
// is read, never kept. Thread-safe; values are copied out (keep them small: shared pointers).
#include <cstdint>
#include <iterator>
#include <list>
#include <mutex>
#include <utility>

#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

template <class Key, class Value>
class StoreChangeCache {
public:
    StoreChangeCache(std::uint32_t tables, std::size_t maxEntries) : _tables(tables), _maxEntries(maxEntries) {}
    StoreChangeCache(const StoreChangeCache&) = delete;
    StoreChangeCache& operator=(const StoreChangeCache&) = delete;

    // The kept value of `key` for what `main` sees, else `read()` (run without the lock held).
    template <class Read>
    Value get(const VL::Store::MainStoreReader& main, const Key& key, Read read)
    {
        const std::uint32_t lastChange = main.lastChangeOf(_tables);
        if (lastChange == 0) {
            return read();
        }
        const std::uint64_t identity = main.storeIdentity();
        {
            std::lock_guard<std::mutex> lock(_mutex);
            for (auto it = _entries.begin(); it != _entries.end(); ++it) {
                if (it->lastChange == lastChange && it->storeIdentity == identity && it->key == key) {
                    _entries.splice(_entries.begin(), _entries, it);
                    return it->value;
                }
            }
        }
        Value value = read();
        std::list<Entry> dropped;  // freed after the lock is given back
        std::lock_guard<std::mutex> lock(_mutex);
        for (auto it = _entries.begin(); it != _entries.end();) {
            const auto next = std::next(it);
            if (it->storeIdentity == identity && it->lastChange < lastChange) {
                dropped.splice(dropped.end(), _entries, it);
            }
            it = next;
        }
        _entries.push_front(Entry{identity, lastChange, key, value});
        if (_entries.size() > _maxEntries) {
            dropped.splice(dropped.end(), _entries, std::prev(_entries.end()));
        }
        return value;
    }

    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _entries.size();
    }
    void clear()
    {
        std::list<Entry> dropped;
        std::lock_guard<std::mutex> lock(_mutex);
        dropped.swap(_entries);
    }

private:
    struct Entry {
        std::uint64_t storeIdentity;
        std::uint32_t lastChange;
        Key key;
        Value value;
    };

    const std::uint32_t _tables;
    const std::size_t _maxEntries;
    mutable std::mutex _mutex;
    std::list<Entry> _entries;  // most recently used first
};

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
