#pragma once
// Column descriptors: one table per entity record drives its CREATE, SELECT, INSERT and UPDATE
// texts and its row reader and binder, so the column order can only be written down once.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VlAgentCommon/DBAdapter/Values.h"

namespace VL::DBAdapter::DBAdapterImpl {

template <class T>
struct Column {
    // One declaration per SQL column this field takes ("UserUUID TEXT UNIQUE NOT NULL").
    std::vector<std::string> declarations;
    // Reads the field from the columns starting at `column`.
    std::function<void(sqlite3_stmt*, int column, T&)> read;
    // Binds the field to the parameters starting at `index`; 0 or the SQLite result.
    std::function<int(sqlite3_stmt*, int index, const T&)> bind;

    int width() const { return static_cast<int>(declarations.size()); }
};

enum class TextRead { Plain, Marker };   // NULL reads as "" or as the marker
enum class TextBind { AsIs, Marker };    // the marker binds as text or as NULL
enum class IntBind { AsIs, NullForUnset };

namespace Columns {

template <class T>
Column<T> text(std::string declaration, std::wstring T::*field, TextRead read, TextBind bind)
{
    return {{std::move(declaration)},
            [field, read](sqlite3_stmt* s, int c, T& e) {
                e.*field = read == TextRead::Marker ? Values::readMarkerText(s, c) : Values::readText(s, c);
            },
            [field, bind](sqlite3_stmt* s, int i, const T& e) {
                return bind == TextBind::Marker ? Values::bindMarkerText(s, i, e.*field)
                                                : Values::bindText(s, i, e.*field);
            }};
}

// NULL reads as "", the text binds as it stands.
template <class T>
Column<T> plainText(std::string declaration, std::wstring T::*field)
{
    return text<T>(std::move(declaration), field, TextRead::Plain, TextBind::AsIs);
}

// NULL reads as "", the marker binds as NULL.
template <class T>
Column<T> optionalText(std::string declaration, std::wstring T::*field)
{
    return text<T>(std::move(declaration), field, TextRead::Plain, TextBind::Marker);
}

// The marker both ways: NULL reads as the marker, which binds as NULL.
template <class T>
Column<T> markedText(std::string declaration, std::wstring T::*field)
{
    return text<T>(std::move(declaration), field, TextRead::Marker, TextBind::Marker);
}

// A NOT NULL integer column, bound as it stands.
template <class T, class I>
Column<T> integer(std::string declaration, I T::*field)
{
    return {{std::move(declaration)},
            [field](sqlite3_stmt* s, int c, T& e) { e.*field = static_cast<I>(Values::readInt64(s, c)); },
            [field](sqlite3_stmt* s, int i, const T& e) {
                return Values::bindInt64(s, i, static_cast<std::int64_t>(e.*field));
            }};
}

// An integer that may be unset: anything but an integer reads as -1, -1 binds NULL.
template <class T, class I>
Column<T> nullableInteger(std::string declaration, I T::*field)
{
    return {{std::move(declaration)},
            [field](sqlite3_stmt* s, int c, T& e) {
                e.*field = static_cast<I>(Values::readNullableInt64(s, c));
            },
            [field](sqlite3_stmt* s, int i, const T& e) {
                return Values::bindNullableInt64(s, i, static_cast<std::int64_t>(e.*field));
            }};
}

template <class T>
Column<T> boolean(std::string declaration, bool T::*field)
{
    return {{std::move(declaration)},
            [field](sqlite3_stmt* s, int c, T& e) { e.*field = Values::readBool(s, c); },
            [field](sqlite3_stmt* s, int i, const T& e) { return Values::bindBool(s, i, e.*field); }};
}

template <class T, class E>
Column<T> enumeration(std::string declaration, E T::*field)
{
    return {{std::move(declaration)},
            [field](sqlite3_stmt* s, int c, T& e) { e.*field = Values::readEnum<E>(s, c); },
            [field](sqlite3_stmt* s, int i, const T& e) { return Values::bindEnum(s, i, e.*field); }};
}

template <class T>
Column<T> textList(std::string declaration, std::vector<std::wstring> T::*field, Values::NullList onNull)
{
    return {{std::move(declaration)},
            [field, onNull](sqlite3_stmt* s, int c, T& e) { e.*field = Values::readTextList(s, c, onNull); },
            [field](sqlite3_stmt* s, int i, const T& e) { return Values::bindTextList(s, i, e.*field); }};
}

template <class T>
Column<T> intList(std::string declaration, std::vector<std::int32_t> T::*field)
{
    return {{std::move(declaration)},
            [field](sqlite3_stmt* s, int c, T& e) { e.*field = Values::readIntList(s, c); },
            [field](sqlite3_stmt* s, int i, const T& e) { return Values::bindIntList(s, i, e.*field); }};
}

}  // namespace Columns

// The statement texts generated from a table description. An empty text marks an operation
// that is not meant for the entity.
struct EntitySql {
    std::string create;
    std::string selectAll;
    std::string selectByKey;
    std::string insert;
    std::string update;
    std::string countAll;
    std::string deleteAll;
    std::string selectFiltered;
    std::string selectByHash;
    std::string deleteFiltered;

    // selectAll with `tail` in place of its closing ";" (a WHERE clause, an ORDER BY, ...).
    std::string selectAllWith(const std::string& tail) const
    {
        return selectAll.substr(0, selectAll.size() - 1) + tail;
    }
};

template <class T>
struct Table {
    std::string name;
    // The INTEGER PRIMARY KEY; null for the tables keyed by a text column that is one of
    // `columns` (bound like every other column).
    std::int64_t T::*intKey = nullptr;
    std::string intKeyDeclaration;
    std::string textKeyColumn;  // the key column's name for text-keyed tables
    std::vector<Column<T>> columns;
    std::string tableConstraint;       // "UNIQUE(...)" or empty
    std::vector<int> blankLineAfter;   // column numbers (from 1, the key included) followed by an empty line
    std::vector<std::string> indexes;  // complete statements
    bool updatable = true;

    std::vector<std::string> columnNames() const
    {
        std::vector<std::string> names;
        if (intKey != nullptr) {
            names.push_back(firstWord(intKeyDeclaration));
        }
        for (const Column<T>& c : columns) {
            for (const std::string& d : c.declarations) {
                names.push_back(firstWord(d));
            }
        }
        return names;
    }

    static std::string firstWord(const std::string& declaration)
    {
        return declaration.substr(0, declaration.find(' '));
    }

    std::string keyName() const { return intKey != nullptr ? firstWord(intKeyDeclaration) : textKeyColumn; }

    // The generated texts; selectFiltered, selectByHash and deleteFiltered are the entity's own.
    EntitySql generate() const
    {
        EntitySql sql;
        const std::vector<std::string> all = columnNames();
        const std::size_t firstBound = intKey != nullptr ? 1 : 0;

        // One declaration per line; the last closes the table with ");", a table constraint
        // with " );".
        std::vector<std::string> lines;
        if (intKey != nullptr) {
            lines.push_back(intKeyDeclaration);
        }
        for (const Column<T>& c : columns) {
            lines.insert(lines.end(), c.declarations.begin(), c.declarations.end());
        }
        if (!tableConstraint.empty()) {
            lines.push_back(tableConstraint);
        }
        sql.create = "\nCREATE TABLE IF NOT EXISTS " + name + " (\n";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            sql.create += lines[i];
            if (i + 1 == lines.size()) {
                break;
            }
            sql.create += ",\n";
            const int number = static_cast<int>(i) + 1;
            if (std::find(blankLineAfter.begin(), blankLineAfter.end(), number) != blankLineAfter.end()) {
                sql.create += "\n";
            }
        }
        sql.create += tableConstraint.empty() ? ");\n" : " );\n";
        for (const std::string& index : indexes) {
            sql.create += index + "\n";
        }

        sql.selectAll = "SELECT " + joined(all, 0) + " FROM " + name;
        sql.selectByKey = sql.selectAll + " WHERE " + keyName() + " = ?;";
        sql.selectAll += ";";

        sql.insert = "INSERT INTO " + name + " (" + joined(all, firstBound) + ") VALUES (";
        for (std::size_t i = firstBound; i < all.size(); ++i) {
            sql.insert += i == firstBound ? "?" : ", ?";
        }
        sql.insert += ");";

        if (updatable && intKey != nullptr) {
            sql.update = "UPDATE " + name + " SET ";
            for (std::size_t i = 1; i < all.size(); ++i) {
                sql.update += (i == 1 ? "" : ", ") + all[i] + " = ?" + std::to_string(i + 1);
            }
            sql.update += " WHERE " + keyName() + " = ?1;";
        }
        sql.countAll = "SELECT COUNT(*) FROM " + name + ";";
        sql.deleteAll = "DELETE FROM " + name + " ;";
        return sql;
    }

    std::shared_ptr<T> read(sqlite3_stmt* stmt) const
    {
        auto entity = std::make_shared<T>();
        readInto(stmt, 0, *entity);
        return entity;
    }

    // Reads the table's columns, in table order, from column `first` of a row that holds other
    // columns too (a join).
    void readInto(sqlite3_stmt* stmt, int first, T& entity) const
    {
        int column = first;
        if (intKey != nullptr) {
            entity.*intKey = sqlite3_column_int64(stmt, column++);
        }
        for (const Column<T>& c : columns) {
            c.read(stmt, column, entity);
            column += c.width();
        }
    }

    // "a.First, a.Second, ...": every column in table order, named through `alias`.
    std::string qualifiedColumns(const std::string& alias) const
    {
        std::string list;
        for (const std::string& column : columnNames()) {
            list += (list.empty() ? "" : ", ") + alias + "." + column;
        }
        return list;
    }
    int columnCount() const { return static_cast<int>(columnNames().size()); }

    int bind(sqlite3_stmt* stmt, const T& entity, int first) const
    {
        int index = first;
        for (const Column<T>& c : columns) {
            const int rc = c.bind(stmt, index, entity);
            if (rc != SQLITE_OK) {
                return rc;
            }
            index += c.width();
        }
        return SQLITE_OK;
    }

private:
    static std::string joined(const std::vector<std::string>& names, std::size_t from)
    {
        std::string out;
        for (std::size_t i = from; i < names.size(); ++i) {
            out += (i == from ? "" : ", ") + names[i];
        }
        return out;
    }
};

}  // namespace VL::DBAdapter::DBAdapterImpl
