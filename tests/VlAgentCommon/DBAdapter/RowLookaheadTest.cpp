// The lookahead hands over the rows of a hash whose rows lie side by side only as the whole
// run; whatever the order of the rows and of the requests, and however few rows may wait,
// anything it cannot be sure of is "unknown", never a part.
#include "VlAgentCommon/DBAdapter/RowLookahead.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "VlAgentCommon/DBAdapter/Values.h"

namespace {

using VL::DBAdapter::RowLookahead;

struct Row {
    std::wstring Hash;
    int value = 0;
};

class Table {
public:
    Table()
    {
        sqlite3_open(":memory:", &_db);
        sqlite3_exec(_db, "CREATE TABLE T (Hash TEXT NOT NULL, Value INTEGER NOT NULL);", nullptr, nullptr, nullptr);
    }
    ~Table()
    {
        sqlite3_finalize(_stmt);
        sqlite3_close(_db);
    }
    void add(const std::wstring& hash, int value)
    {
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(_db, "INSERT INTO T VALUES (?, ?);", -1, &insert, nullptr);
        VL::DBAdapter::DBAdapterImpl::Values::bindText(insert, 1, hash);
        sqlite3_bind_int(insert, 2, value);
        sqlite3_step(insert);
        sqlite3_finalize(insert);
    }
    sqlite3_stmt* inOrder()
    {
        sqlite3_prepare_v2(_db, "SELECT Hash, Value FROM T ORDER BY rowid;", -1, &_stmt, nullptr);
        return _stmt;
    }

private:
    sqlite3* _db = nullptr;
    sqlite3_stmt* _stmt = nullptr;
};

void readRow(sqlite3_stmt* stmt, Row& row)
{
    row.Hash = VL::DBAdapter::DBAdapterImpl::Values::readText(stmt, 0);
    row.value = sqlite3_column_int(stmt, 1);
}

TEST(RowLookahead, FoundIsAlwaysTheWholeRunAndAnAdjacentRunIsFound)
{
    int found = 0;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        // Runs of 1 to 5 rows; between them, now and then, rows of hashes that come back later
        // (more than one run), which the caller would look up instead.
        Table table;
        std::map<std::wstring, std::vector<int>> rowsOf;
        std::vector<std::wstring> hashes;
        int value = 0;
        for (int run = 0; run < 30; ++run) {
            const std::wstring hash = L"h" + std::to_wstring(run);
            hashes.push_back(hash);
            for (unsigned n = 1 + random() % 5; n > 0; --n) {
                table.add(hash, ++value);
                rowsOf[hash].push_back(value);
            }
            if (random() % 4 == 0) table.add(L"scattered" + std::to_wstring(random() % 3), ++value);
        }
        std::shuffle(hashes.begin(), hashes.end(), random);
        const std::size_t limit = 1 + random() % 8;
        SCOPED_TRACE("seed " + std::to_string(seed) + ", limit " + std::to_string(limit));
        RowLookahead<Row> lookahead(table.inOrder(), readRow, limit);
        for (const auto& hash : hashes) {
            std::vector<Row> rows;
            const auto take = lookahead.take(hash, rows);
            ASSERT_NE(take, RowLookahead<Row>::Take::Failed);
            if (take != RowLookahead<Row>::Take::Found) continue;
            ++found;
            std::vector<int> values;
            for (const auto& row : rows) values.push_back(row.value);
            EXPECT_EQ(values, rowsOf[hash]);
        }
    }
    EXPECT_GT(found, 0);

    // Rows in the order they are asked for are all found once the limit holds a run.
    Table table;
    for (int i = 0; i < 20; ++i)
        for (int n = 0; n <= i % 3; ++n) table.add(L"h" + std::to_wstring(i), i * 10 + n);
    RowLookahead<Row> lookahead(table.inOrder(), readRow, 3);
    for (int i = 0; i < 20; ++i) {
        std::vector<Row> rows;
        EXPECT_EQ(lookahead.take(L"h" + std::to_wstring(i), rows), RowLookahead<Row>::Take::Found);
        EXPECT_EQ(rows.size(), static_cast<std::size_t>(1 + i % 3));
    }

    // A hash met in two runs, both read, is not one run.
    Table twice;
    twice.add(L"a", 1);
    twice.add(L"b", 2);
    twice.add(L"a", 3);
    twice.add(L"c", 4);
    RowLookahead<Row> again(twice.inOrder(), readRow, 10);
    std::vector<Row> rows;
    EXPECT_EQ(again.take(L"c", rows), RowLookahead<Row>::Take::Found);
    EXPECT_EQ(again.take(L"a", rows), RowLookahead<Row>::Take::Unknown);
}

}  // namespace
