#include "VlAgentCommon/DBAdapter/InventoryCursor.h"

#include "VlAgentCommon/DBAdapter/ScanDBAdapter.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::DBAdapter {

using namespace Entities;
using DBAdapterImpl::DBEntity;
using VL::Enums::LogLevel;

namespace {

constexpr const char* kOperation = "VL::DBAdapter::InventoryCursor::next";

// Columns of the file statement, in this order: Inventory, FileAttributes, Locations, then the
// Inventory row id that groups them.
const std::string& filesSql()
{
    static const std::string sql =
        "SELECT " + DBEntity<InventoryEntity>::table().qualifiedColumns("i") + ", " +
        DBEntity<FileAttributesEntity>::table().qualifiedColumns("f") + ", " +
        DBEntity<LocationsEntity>::table().qualifiedColumns("l") +
        ", i.rowid FROM Inventory AS i LEFT JOIN FileAttributes AS f ON f.Hash = i.Hash"
        " LEFT JOIN Locations AS l ON l.Hash = i.Hash ORDER BY i.rowid, l.LocationID;";
    return sql;
}

struct FileColumns {
    int attributes = DBEntity<InventoryEntity>::table().columnCount();
    int locations = attributes + DBEntity<FileAttributesEntity>::table().columnCount();
    int fileId = locations + DBEntity<LocationsEntity>::table().columnCount();
};

const FileColumns& columns()
{
    static const FileColumns c;
    return c;
}

// The chains in the order the per-hash select of Signatures gives them.
constexpr const char* kChainsSql =
    "SELECT i.rowid, s.HashChainID, s.Subject, s.ValidFrom, s.ValidTo, s.SignatureID FROM Inventory AS i"
    " CROSS JOIN Signatures AS s ON s.Hash = i.Hash ORDER BY i.rowid, s.HashChainID, s.SignatureID;";

}  // namespace

InventoryCursor::InventoryCursor(ScanDBAdapter& connection) : _connection(connection)
{
    int rc = _files.prepare(_connection.handle(), filesSql().c_str());
    if (rc != SQLITE_OK || _files.get() == nullptr) {
        fail("VL::DBAdapter::InventoryCursor::InventoryCursor", rc);
        return;
    }
    rc = _chains.prepare(_connection.handle(), kChainsSql);
    if (rc != SQLITE_OK || _chains.get() == nullptr) {
        fail("VL::DBAdapter::InventoryCursor::InventoryCursor", rc);
        return;
    }
    if (stepFiles()) stepChains();
}

bool InventoryCursor::fail(const char* operation, int rc)
{
    if (!_failed) _connection.reportFailure(operation, VL::typeName<InventoryEntity>(), rc, false);
    _failed = true;
    _fileRow = false;
    _chainRow = false;
    return false;
}

bool InventoryCursor::stepFiles()
{
    const int rc = sqlite3_step(_files.get());
    _fileRow = rc == SQLITE_ROW;
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? true : fail(kOperation, rc);
}

bool InventoryCursor::stepChains()
{
    const int rc = sqlite3_step(_chains.get());
    _chainRow = rc == SQLITE_ROW;
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? true : fail(kOperation, rc);
}

bool InventoryCursor::next(Entry& entry)
{
    if (_failed || !_fileRow) return false;
    sqlite3_stmt* row = _files.get();
    const std::int64_t file = sqlite3_column_int64(row, columns().fileId);
    try {
        DBEntity<InventoryEntity>::table().readInto(row, 0, entry.file);
        entry.hasAttributes = sqlite3_column_type(row, columns().attributes) != SQLITE_NULL;
        entry.attributes = FileAttributesEntity{};
        if (entry.hasAttributes) DBEntity<FileAttributesEntity>::table().readInto(row, columns().attributes, entry.attributes);
        entry.locations.clear();
        // One row per location of the file; a file without any has one row of NULLs.
        while (_fileRow && sqlite3_column_int64(row, columns().fileId) == file) {
            if (sqlite3_column_type(row, columns().locations) != SQLITE_NULL) {
                entry.locations.emplace_back();
                DBEntity<LocationsEntity>::table().readInto(row, columns().locations, entry.locations.back());
            }
            if (!stepFiles()) return false;
        }
        readChain(file, entry.file.Hash, entry.firstChain);
    } catch (const std::exception& e) {
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"Exception on reading a '%S' from the DB: %S.",
               VL::typeName<InventoryEntity>(), e.what());
        return fail(kOperation, SQLITE_ERROR);
    }
    return !_failed;
}

// Both statements walk the Inventory rows in the same order, so the chain rows of `file` are
// the next ones, if any. A chain is a run of rows with one chain number, compared the way the
// chain reader of the scan adapter compares it.
void InventoryCursor::readChain(std::int64_t file, const std::wstring& hash, SignaturesEntity& chain)
{
    chain = SignaturesEntity{};
    sqlite3_stmt* row = _chains.get();
    bool inFirst = true;
    std::int32_t firstNumber = 0;
    while (_chainRow && sqlite3_column_int64(row, 0) == file) {
        const std::int32_t number = sqlite3_column_int(row, 1);
        if (chain.Certificates.empty()) {
            firstNumber = number;
            chain.SignatureID = sqlite3_column_int64(row, 5);
            chain.Hash = hash;
        }
        inFirst = inFirst && number == firstNumber;
        if (inFirst) {
            chain.Certificates.push_back(Certificate{DBAdapterImpl::Values::readText(row, 2),
                                                     sqlite3_column_int64(row, 3), sqlite3_column_int64(row, 4)});
        }
        if (!stepChains()) return;
    }
}

}  // namespace VL::DBAdapter
