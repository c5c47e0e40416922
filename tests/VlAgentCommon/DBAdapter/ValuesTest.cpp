/*
 * Checks how C++ values turn into SQLite values and back, using a fresh in-memory database for
 * each fixture test. Binding cases go through store(), which inserts one value and reports its
 * storage class and text; reading cases go through readBack(), which runs a reader on a SELECT of
 * one SQL literal, so neither direction depends on the other being right. The recurring theme is
 * which inputs become NULL and what NULL becomes when read. Splitting integer lists needs no
 * database and is tested apart from the fixture.
 */
#include <gtest/gtest.h>

#include <functional>

#include "VlAgentCommon/DBAdapter/Values.h"

namespace {

namespace Values = VL::DBAdapter::DBAdapterImpl::Values;

// One column table in memory; each case binds a value and reads back what was stored.
class ValuesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT here skips the test body but TearDown still runs, and sqlite3_close
        // accepts the null handle that db starts with.
        ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "PRAGMA encoding = \"UTF-16\"; CREATE TABLE v(x);", nullptr, nullptr, nullptr));
    }
    void TearDown() override { sqlite3_close(db); }

    // "NULL", "text:<value>" or "integer:<value>".
    std::string store(const std::function<int(sqlite3_stmt*)>& bind)
    {
        // The table is emptied first so that the SELECT below, which has no WHERE or ORDER BY, can
        // only find the row of this case.
        sqlite3_exec(db, "DELETE FROM v;", nullptr, nullptr, nullptr);
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "INSERT INTO v VALUES (?);", -1, &stmt, nullptr));
        EXPECT_EQ(SQLITE_OK, bind(stmt));
        EXPECT_EQ(SQLITE_DONE, sqlite3_step(stmt));
        sqlite3_finalize(stmt);
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT typeof(x), x FROM v;", -1, &stmt, nullptr));
        EXPECT_EQ(SQLITE_ROW, sqlite3_step(stmt));
        // The text belongs to the statement and dies with it, so it is copied into a std::string
        // before the finalize.
        std::string out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // For a NULL column sqlite3_column_text returns a null pointer, from which no std::string
        // may be built. Otherwise SQLite gives UTF-8 whatever the database encoding, and integers
        // as decimal digits, so -2 reads "integer:-2".
        if (out != "null") {
            out += ":" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
        }
        sqlite3_finalize(stmt);
        return out;
    }

    // Runs `read` on a row holding the SQL literal.
    template <class R>
    R readBack(const std::string& literal, const std::function<R(sqlite3_stmt*)>& read)
    {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, ("SELECT " + literal + ";").c_str(), -1, &stmt, nullptr));
        EXPECT_EQ(SQLITE_ROW, sqlite3_step(stmt));
        // Finalizes on the way out even when `read` throws, as the enumeration reader does for an
        // unknown text. A statement left open would make sqlite3_close in TearDown fail with
        // SQLITE_BUSY and leak the connection.
        struct Finalize {
            sqlite3_stmt* s;
            ~Finalize() { sqlite3_finalize(s); }
        } finalize{stmt};
        return read(stmt);
    }

    sqlite3* db = nullptr;
};

TEST_F(ValuesTest, BindingFollowsTheNullConventions)
{
    struct Case {
        const char* name;
        std::function<int(sqlite3_stmt*)> bind;
        std::string stored;
    };
    // Neighbouring cases differ in one detail to pin down where NULL starts: "<<NULL>>" is NULL
    // for bindMarkerText but plain text for bindText, and -1 is NULL for bindNullableInt64 but an
    // integer for bindInt64. Lists are joined with ';' and keep empty pieces, so {a, "", b, ""} is
    // stored as "a;;b;", while an empty list is stored as empty text, not NULL.
    const std::vector<Case> cases = {
        {"marker text", [](sqlite3_stmt* s) { return Values::bindMarkerText(s, 1, L"<<NULL>>"); }, "null"},
        {"marker plus one", [](sqlite3_stmt* s) { return Values::bindMarkerText(s, 1, L"<<NULL>>x"); }, "text:<<NULL>>x"},
        {"marker as is", [](sqlite3_stmt* s) { return Values::bindText(s, 1, L"<<NULL>>"); }, "text:<<NULL>>"},
        {"empty text", [](sqlite3_stmt* s) { return Values::bindMarkerText(s, 1, L""); }, "text:"},
        {"unicode", [](sqlite3_stmt* s) { return Values::bindText(s, 1, L"\u00e9\U0001F600"); }, "text:\xc3\xa9\xf0\x9f\x98\x80"},
        {"-1 nullable", [](sqlite3_stmt* s) { return Values::bindNullableInt64(s, 1, -1); }, "null"},
        {"-2 nullable", [](sqlite3_stmt* s) { return Values::bindNullableInt64(s, 1, -2); }, "integer:-2"},
        {"-1 plain", [](sqlite3_stmt* s) { return Values::bindInt64(s, 1, -1); }, "integer:-1"},
        {"bool", [](sqlite3_stmt* s) { return Values::bindBool(s, 1, true); }, "integer:1"},
        {"enum", [](sqlite3_stmt* s) { return Values::bindEnum(s, 1, VL::Enums::ClientState::NotConnected); }, "text:Not-Connected"},
        {"unset enum", [](sqlite3_stmt* s) { return Values::bindEnum(s, 1, VL::Enums::ClientState::Undefined); }, "null"},
        {"list with empty pieces", [](sqlite3_stmt* s) { return Values::bindTextList(s, 1, {L"a", L"", L"b", L""}); }, "text:a;;b;"},
        {"empty list", [](sqlite3_stmt* s) { return Values::bindTextList(s, 1, {}); }, "text:"},
        {"marker list", [](sqlite3_stmt* s) { return Values::bindTextList(s, 1, {L"<<NULL>>"}); }, "null"},
        {"int list", [](sqlite3_stmt* s) { return Values::bindIntList(s, 1, {8080, -1, 0}); }, "text:8080;-1;0"},
        {"empty int list", [](sqlite3_stmt* s) { return Values::bindIntList(s, 1, {}); }, "text:"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.stored, store(c.bind)) << c.name;
    }
}

TEST_F(ValuesTest, ReadingFollowsTheNullConventions)
{
    using L = std::vector<std::wstring>;
    auto textList = [this](const std::string& lit, Values::NullList onNull) {
        return readBack<L>(lit, [onNull](sqlite3_stmt* s) { return Values::readTextList(s, 0, onNull); });
    };
    // Each separator yields one more piece, even at the end: "a;" gives two pieces and ";" gives
    // two empty ones. Empty text is the exception and gives no pieces, which matches how an empty
    // list is stored.
    EXPECT_EQ(L({L"a", L"", L"b"}), textList("'a;;b'", Values::NullList::Empty));
    EXPECT_EQ(L({L"a", L""}), textList("'a;'", Values::NullList::Empty));
    EXPECT_EQ(L({L"", L""}), textList("';'", Values::NullList::Empty));
    EXPECT_EQ(L(), textList("''", Values::NullList::Marker));
    EXPECT_EQ(L(), textList("NULL", Values::NullList::Empty));
    // With NullList::Marker a NULL becomes a list of one marker piece, the same list that
    // bindTextList turns back into NULL.
    EXPECT_EQ(L({L"<<NULL>>"}), textList("NULL", Values::NullList::Marker));

    auto marker = [this](const std::string& lit) {
        return readBack<std::wstring>(lit, [](sqlite3_stmt* s) { return Values::readMarkerText(s, 0); });
    };
    EXPECT_EQ(L"<<NULL>>", marker("NULL"));
    EXPECT_EQ(L"", marker("''"));
    EXPECT_EQ(L"", readBack<std::wstring>("NULL", [](sqlite3_stmt* s) { return Values::readText(s, 0); }));

    auto nullable = [this](const std::string& lit) {
        return readBack<std::int64_t>(lit, [](sqlite3_stmt* s) { return Values::readNullableInt64(s, 0); });
    };
    EXPECT_EQ(-1, nullable("NULL"));
    // Values of another storage class are not converted: the text '12' and the real 1.5 both read
    // as -1, just like NULL.
    EXPECT_EQ(-1, nullable("'12'"));
    EXPECT_EQ(-1, nullable("1.5"));
    // 2 to the power of 40 does not fit in 32 bits, so a reader that narrowed the value would fail
    // here.
    EXPECT_EQ(1LL << 40, nullable("1099511627776"));

    auto state = [this](const std::string& lit) {
        return readBack<VL::Enums::ClientState>(
            lit, [](sqlite3_stmt* s) { return Values::readEnum<VL::Enums::ClientState>(s, 0); });
    };
    EXPECT_EQ(VL::Enums::ClientState::Connected, state("'Connected'"));
    EXPECT_EQ(VL::Enums::ClientState::Undefined, state("NULL"));
    EXPECT_EQ(VL::Enums::ClientState::Undefined, state("''"));
    EXPECT_EQ(VL::Enums::ClientState::Undefined, state("'<<NULL>>'"));
    try {
        state("'connected'");
        ADD_FAILURE() << "a text that is no form of the enumeration must throw";
    } catch (const std::out_of_range& e) {
        EXPECT_NE(std::string::npos,
                  std::string(e.what()).find("The string couldn't be converted to the desired enum type"))
            << e.what();
    }
}

TEST(IntegerListTest, PiecesConvertLikeTheStandardConversion)
{
    using I = std::vector<std::int32_t>;
    // Leading blanks and a plus sign are accepted and trailing characters are ignored, so "-3x"
    // gives -3.
    EXPECT_EQ(I({7, -3, 12}), Values::splitIntList(L" 7;-3x;+12"));
    EXPECT_EQ(I(), Values::splitIntList(L""));
    // The lower limit is written as a subtraction because 2147483648 does not fit in an int before
    // the minus is applied.
    EXPECT_EQ(I({2147483647, -2147483647 - 1}), Values::splitIntList(L"2147483647;-2147483648"));

    struct Bad {
        std::wstring text;
        bool outOfRange;
    };
    // A piece without digits is an invalid argument, including the empty piece in "1;;2"; a number
    // one past either 32-bit limit is out of range.
    for (const Bad& bad : {Bad{L"1;;2", false}, Bad{L"x1", false}, Bad{L"-", false}, Bad{L"<<NULL>>", false},
                           Bad{L"2147483648", true}, Bad{L"-2147483649", true}, Bad{L"99999999999999999999999", true}}) {
        try {
            Values::splitIntList(bad.text);
            ADD_FAILURE() << "no exception for a bad piece";
        } catch (const std::out_of_range& e) {
            EXPECT_TRUE(bad.outOfRange);
            // Standard libraries word the message of std::stoi differently, so comparing the whole
            // text ties the converter to this wording on each platform.
            EXPECT_STREQ("stoi argument out of range", e.what());
        } catch (const std::invalid_argument& e) {
            EXPECT_FALSE(bad.outOfRange);
            EXPECT_STREQ("invalid stoi argument", e.what());
        }
    }
}

}  // namespace
