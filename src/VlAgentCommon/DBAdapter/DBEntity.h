#pragma once
// The row reader and binder of each entity record, and the statement texts of its table.
// Each entity's column table is defined once, next to the adapter of its database
// (MainTables.cpp, MonitorTables.cpp, ScanTables.cpp).
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "VlAgentCommon/DBAdapter/Entities/Entities.h"
#include "VlAgentCommon/DBAdapter/inline/Columns.h"

namespace VL::DBAdapter::DBAdapterImpl {

template <class T>
struct DBEntity {
    // The column table of T.
    static const Table<T>& table();
    // Generated texts plus the entity's own filtered statements.
    static const EntitySql& sql();

    // A new record from a row whose columns are the table's, in table order, from column 0.
    // May throw (enumeration texts, integer lists, a damaged hash).
    static std::shared_ptr<T> read(sqlite3_stmt* stmt) { return table().read(stmt); }
    // Every column but the integer key, in table order, from parameter `first`.
    static int bind(sqlite3_stmt* stmt, const T& entity, int first) { return table().bind(stmt, entity, first); }
};

// The key of a record: a 64-bit row id for every entity but the two scan records keyed by
// their hash.
template <class T>
struct KeyOf {
    using type = std::int64_t;
    static std::int64_t get(const T& entity) { return entity.*(DBEntity<T>::table().intKey); }
    static void set(T& entity, std::int64_t id) { entity.*(DBEntity<T>::table().intKey) = id; }
    static bool isEmpty(std::int64_t key) { return key == 0; }
    static std::int64_t empty() { return 0; }
};

template <class T>
struct HashKeyOf {
    using type = std::wstring;
    static std::wstring get(const T& e) { return e.Hash; }
    static bool isEmpty(const std::wstring& key) { return key.empty(); }
    static std::wstring empty() { return {}; }
};
template <>
struct KeyOf<Entities::InventoryEntity> : HashKeyOf<Entities::InventoryEntity> {};
template <>
struct KeyOf<Entities::FileAttributesEntity> : HashKeyOf<Entities::FileAttributesEntity> {};

template <>
struct KeyOf<Entities::SignaturesEntity> {
    using type = std::int64_t;
    static std::int64_t get(const Entities::SignaturesEntity& e) { return e.SignatureID; }
    static void set(Entities::SignaturesEntity& e, std::int64_t id) { e.SignatureID = id; }
    static bool isEmpty(std::int64_t key) { return key == 0; }
    static std::int64_t empty() { return 0; }
};

// The value that deleteFiltered compares with: the user's UUID, or the SettingsID for the
// tables that hang off the Settings row.
template <class T>
struct FilterOf {
    using type = std::wstring;
};
template <>
struct FilterOf<Entities::HashListsEntity> {
    using type = std::int64_t;
};
template <>
struct FilterOf<Entities::ListsEntity> {
    using type = std::int64_t;
};

// The hash of a HashLists row: 40 hexadecimal digits in the record, three integers in the
// table (digits 1-8, 9-24, 25-40; the 64-bit parts keep the bits of the unsigned value).
namespace HashColumns {
// Reads the three columns from `column` on (advancing it); lower-case digits. A first part
// outside 32 bits (a damaged row) throws std::runtime_error "int to hash failed".
std::wstring readHash(sqlite3_stmt* stmt, int& column);
// Binds three parameters from `index` on (advancing it). Anything but exactly 40 hexadecimal
// digits is logged and gives 21 (misuse).
int bindHash(sqlite3_stmt* stmt, const std::wstring& hash, int& index);
// The three numbers of a hash text; false for anything but 40 hexadecimal digits.
bool splitHash(const std::wstring& hash, std::int64_t parts[3]);
}  // namespace HashColumns

#define VL_DBENTITY_DECLARE(Entity)                                                                \
    template <>                                                                                    \
    const Table<Entities::Entity>& DBEntity<Entities::Entity>::table();                            \
    template <>                                                                                    \
    const EntitySql& DBEntity<Entities::Entity>::sql();

VL_DBENTITY_DECLARE(SettingsEntity)
VL_DBENTITY_DECLARE(HashListsEntity)
VL_DBENTITY_DECLARE(PolicyRulesEntity)
VL_DBENTITY_DECLARE(PathListsEntity)
VL_DBENTITY_DECLARE(CertificateListsEntity)
VL_DBENTITY_DECLARE(ListsEntity)
VL_DBENTITY_DECLARE(EventsEntity)
VL_DBENTITY_DECLARE(TrustedHashesEntity)
VL_DBENTITY_DECLARE(InventoryEntity)
VL_DBENTITY_DECLARE(FileAttributesEntity)
VL_DBENTITY_DECLARE(LocationsEntity)

#undef VL_DBENTITY_DECLARE

// Signatures rows are grouped into chains by the scan adapter itself; only the texts live here.
struct SignaturesSql {
    static const std::string& create();
};

}  // namespace VL::DBAdapter::DBAdapterImpl
