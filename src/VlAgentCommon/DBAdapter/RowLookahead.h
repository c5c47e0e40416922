#pragma once
// One table read once in row id order, for a merge with another table read in its own row id
// order: the rows read ahead wait, grouped by their hash, until the merge asks for that hash.
// Meant for hashes whose rows lie side by side in the table (one run): the run is handed over
// once all of it has been read. At most `limit` rows wait, the oldest given up first; whenever
// it cannot be sure (rows given up, a hash not met within `limit` other rows, a second run of a hash
// that is still waiting), take() says so and the merge reads that hash's rows by an exact
// look-up. A hash with more than one run asked for before its later runs were read would be
// handed over as its first run: the merge keeps such hashes out and always looks them up.
//
// The scanner writes a file's rows of every table in the same order, so on its databases the
// rows asked for are the next ones read and nothing waits for long.
#include <sqlite3.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace VL::DBAdapter {

template <class Row>
class RowLookahead {
public:
    enum class Take { Found, Unknown, Failed };
    // Fills a row from the statement's current row; may throw.
    using Reader = std::function<void(sqlite3_stmt*, Row&)>;

    // `stmt` selects the table's rows in row id order; it stays the caller's.
    RowLookahead(sqlite3_stmt* stmt, Reader read, std::size_t limit)
        : _stmt(stmt), _read(std::move(read)), _limit(limit)
    {
    }

    // Found: `rows` holds the one run of `hash`. Unknown: look it up. Failed: the table could
    // not be read (the step's result in lastResult()).
    Take take(const std::wstring& hash, std::vector<Row>& rows)
    {
        // Only rows of other hashes count against the read-ahead: the run itself is read to
        // its end.
        for (std::size_t readAhead = 0;; readAhead += _haveLast && _last != hash ? 1 : 0) {
            const auto it = _runs.find(hash);
            if (it != _runs.end() && it->second.complete) {
                const bool whole = !it->second.broken;
                if (whole) {
                    _waiting -= it->second.rows.size();
                    rows = std::move(it->second.rows);
                }
                drop(it);
                return whole ? Take::Found : Take::Unknown;
            }
            if (_failed) return Take::Failed;
            if (_ended || readAhead >= _limit) {
                if (it != _runs.end()) drop(it);  // a run still going on: its rest is no whole run
                return Take::Unknown;
            }
            if (!readOne(hash)) return Take::Failed;
        }
    }

    int lastResult() const { return _lastResult; }

private:
    struct Run {
        std::vector<Row> rows;
        bool complete = false;
        bool broken = false;  // not one whole run: rows given up, or a second run of the hash
    };
    using Runs = std::unordered_map<std::wstring, Run>;

    // Reads the next row while `wanted` is asked for: its run may be held beside `limit`
    // other rows, up to `limit` rows of its own.
    bool readOne(const std::wstring& wanted)
    {
        _lastResult = sqlite3_step(_stmt);
        if (_lastResult == SQLITE_DONE) {
            _ended = true;
            completeLast();
            return true;
        }
        if (_lastResult != SQLITE_ROW) {
            _failed = true;
            return false;
        }
        Row row;
        _read(_stmt, row);
        const bool continues = _haveLast && row.Hash == _last;
        if (!continues) completeLast();
        auto [it, inserted] = _runs.try_emplace(row.Hash);
        if (inserted) {
            _order.push_back(row.Hash);
            // The run went on from the row before, whose part of it was given up.
            it->second.broken = continues;
        } else if (!continues) {
            it->second.broken = true;
        }
        _last = row.Hash;
        _haveLast = true;
        it->second.rows.push_back(std::move(row));
        ++_waiting;
        const auto own = _runs.find(wanted);
        const std::size_t ownRows = own != _runs.end() ? own->second.rows.size() : 0;
        if (ownRows > _limit) {
            drop(own);
            return true;
        }
        bool keptWanted = false;
        while (!_order.empty() && (_waiting - ownRows > _limit || _order.size() > 2 * _limit)) {
            std::wstring oldest = std::move(_order.front());
            _order.pop_front();
            const auto run = _runs.find(oldest);
            if (run == _runs.end()) continue;
            if (oldest == wanted) {
                // Kept once: it is about to be taken.
                if (!keptWanted) _order.push_back(std::move(oldest));
                keptWanted = true;
                continue;
            }
            _waiting -= run->second.rows.size();
            _runs.erase(run);
        }
        return true;
    }

    void completeLast()
    {
        if (!_haveLast) return;
        const auto it = _runs.find(_last);
        if (it != _runs.end()) it->second.complete = true;
    }

    void drop(typename Runs::iterator it)
    {
        _waiting -= it->second.rows.size();
        _runs.erase(it);
        while (!_order.empty() && _runs.find(_order.front()) == _runs.end()) _order.pop_front();
    }

    sqlite3_stmt* _stmt;
    Reader _read;
    const std::size_t _limit;
    Runs _runs;
    std::deque<std::wstring> _order;  // hashes in the order their runs began
    std::size_t _waiting = 0;         // rows held in _runs
    std::wstring _last;
    bool _haveLast = false;
    bool _ended = false;
    bool _failed = false;
    int _lastResult = SQLITE_OK;
};

}  // namespace VL::DBAdapter
