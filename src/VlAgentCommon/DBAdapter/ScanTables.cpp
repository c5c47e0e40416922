// Column tables of the scan database.
#include "VlAgentCommon/DBAdapter/DBEntity.h"

namespace VL::DBAdapter::DBAdapterImpl {

using namespace Entities;

using Columns::plainText;

namespace {

// Keyed by text: intKey stays null, so Hash is an ordinary first column, read from result column 0
// and bound to insert parameter 1.
Table<InventoryEntity> makeInventory()
{
    using I = InventoryEntity;
    Table<I> t;
    t.name = "Inventory";
    t.textKeyColumn = "Hash";
    t.updatable = false;
    // An enum value of -1 binds NULL. FileType accepts that, while a SignatureStatus of -1 breaks
    // NOT NULL and makes the insert fail.
    t.columns = {
        plainText<I>("Hash TEXT PRIMARY KEY", &I::Hash),
        Columns::integer<I>("FileSize INTEGER NOT NULL", &I::FileSize),
        Columns::enumeration<I>("FileType TEXT", &I::FileType),
        Columns::enumeration<I>("SignatureStatus TEXT NOT NULL", &I::SignatureStatus),
    };
    return t;
}

Table<FileAttributesEntity> makeFileAttributes()
{
    using F = FileAttributesEntity;
    Table<F> t;
    t.name = "FileAttributes";
    t.textKeyColumn = "Hash";
    t.updatable = false;
    // plainText reads NULL as the empty text but binds the empty text as '', so a NULL read from
    // here and written back turns into ''.
    t.columns = {
        plainText<F>("Hash TEXT PRIMARY KEY", &F::Hash),
        plainText<F>("OriginalFileName TEXT", &F::OriginalFileName),
        plainText<F>("FileVersion TEXT", &F::FileVersion),
        plainText<F>("FileDescription TEXT", &F::FileDescription),
        plainText<F>("ProductVersion TEXT", &F::ProductVersion),
        plainText<F>("ProductName TEXT", &F::ProductName),
        plainText<F>("Company TEXT", &F::Company),
        plainText<F>("Copyright TEXT", &F::Copyright),
        plainText<F>("Language TEXT", &F::Language),
        plainText<F>("RequestedPrivilege TEXT", &F::RequestedPrivilege),
    };
    return t;
}

Table<LocationsEntity> makeLocations()
{
    using L = LocationsEntity;
    Table<L> t;
    t.name = "Locations";
    // The key is kept out of `columns`: reading takes it from result column 0 and Hash from column
    // 1, while the insert text omits it so that SQLite assigns the number.
    t.intKey = &L::LocationID;
    t.intKeyDeclaration = "LocationID INTEGER PRIMARY KEY AUTOINCREMENT";
    t.updatable = false;
    t.columns = {
        plainText<L>("Hash TEXT NOT NULL", &L::Hash),
        plainText<L>("Location TEXT NOT NULL", &L::Location),
        Columns::integer<L>("Created INTEGER NOT NULL", &L::Created),
        Columns::integer<L>("LastModified INTEGER NOT NULL", &L::LastModified),
        plainText<L>("Owner TEXT NOT NULL", &L::Owner),
    };
    t.indexes = {"CREATE INDEX IF NOT EXISTS Locations_Hash_idx ON Locations(Hash);"};
    return t;
}

}  // namespace

template <>
const Table<InventoryEntity>& DBEntity<InventoryEntity>::table()
{
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    // Initialisation of a local static is thread-safe.
    static const Table<InventoryEntity> t = makeInventory();
    return t;
}
template <>
const EntitySql& DBEntity<InventoryEntity>::sql()
{
    static const EntitySql s = table().generate();
    return s;
}

template <>
const Table<FileAttributesEntity>& DBEntity<FileAttributesEntity>::table()
{
    static const Table<FileAttributesEntity> t = makeFileAttributes();
    return t;
}
template <>
const EntitySql& DBEntity<FileAttributesEntity>::sql()
{
    static const EntitySql s = table().generate();
    return s;
}

template <>
const Table<LocationsEntity>& DBEntity<LocationsEntity>::table()
{
    static const Table<LocationsEntity> t = makeLocations();
    return t;
}
template <>
const EntitySql& DBEntity<LocationsEntity>::sql()
{
    // generate() leaves selectByHash empty, so it is derived from selectAll, which keeps the
    // column order the row reader expects: "... FROM Locations;" becomes "... FROM Locations WHERE
    // Hash = ? ORDER BY LocationID ASC;".
    static const EntitySql s = [] {
        EntitySql g = table().generate();
        g.selectByHash = g.selectAllWith(" WHERE Hash = ? ORDER BY LocationID ASC;");
        return g;
    }();
    return s;
}

// The text holds three statements. sqlite3_prepare compiles just the first of a text, so running
// this needs a call that goes through them all.
const std::string& SignaturesSql::create()
{
    static const std::string s =
        "\nCREATE TABLE IF NOT EXISTS Signatures (\n"
        "SignatureID INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "Hash TEXT NOT NULL,\n"
        "HashChainID INTEGER NOT NULL,\n"
        "Subject TEXT NOT NULL,\n"
        "ValidFrom INTEGER NOT NULL,\n"
        "ValidTo INTEGER NOT NULL,\n"
        "IsSelfSigned BOOL NOT NULL);\n"
        "CREATE INDEX IF NOT EXISTS Signatures_Hash_idx ON Signatures(Hash);\n"
        "CREATE INDEX IF NOT EXISTS Signatures_HashChainID_idx ON Signatures(HashChainID);\n";
    return s;
}

}  // namespace VL::DBAdapter::DBAdapterImpl
