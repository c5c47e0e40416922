/*
 * Walks the Inventory table and joins each row with its attributes, locations and first signer
 * chain. The constructor prepares the statements, sets up one lookahead per side table, fills the
 * digest sets from the two index queries and steps to the first file. Each next() then reads the
 * row the file statement already stands on, asks the lookaheads for its hash, falls back to a
 * look-up by hash where they cannot answer, and steps on. Errors go through fail(), which ends the
 * walk for good.
 */
#include "VlAgentCommon/DBAdapter/InventoryCursor.h"

#include <algorithm>

#include "VlAgentCommon/DBAdapter/ScanDBAdapter.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::DBAdapter {

using namespace Entities;
using DBAdapterImpl::DBEntity;
using DBAdapterImpl::Values::bindText;
using DBAdapterImpl::Values::readText;
using VL::Enums::LogLevel;

namespace {

constexpr const char* kOperation = "VL::DBAdapter::InventoryCursor::next";

// The string is static because the constructor passes its c_str() on; the pointer stays valid
// after the call.
const std::string& filesSql()
{
    static const std::string sql = DBEntity<InventoryEntity>::sql().selectAllWith(" ORDER BY rowid;");
    return sql;
}
const std::string& attributesSql()
{
    static const std::string sql = DBEntity<FileAttributesEntity>::sql().selectAllWith(" ORDER BY rowid;");
    return sql;
}
const std::string& locationsSql()
{
    static const std::string sql = DBEntity<LocationsEntity>::sql().selectAllWith(" ORDER BY LocationID;");
    return sql;
}
constexpr const char* kSignaturesSql =
    "SELECT SignatureID, Hash, HashChainID, Subject, ValidFrom, ValidTo FROM Signatures ORDER BY SignatureID;";
// Both read the hash indexes alone.
constexpr const char* kFoundTwiceSql = "SELECT Hash FROM Locations GROUP BY Hash HAVING COUNT(*) > 1;";
constexpr const char* kSignedSql =
    "SELECT Hash, COUNT(*), MIN(SignatureID), MAX(SignatureID) FROM Signatures GROUP BY Hash;";

// Column numbers follow the select list of kSignaturesSql; change the two together.
void readSignature(sqlite3_stmt* stmt, InventoryCursor::SignatureRow& row)
{
    row.SignatureID = sqlite3_column_int64(stmt, 0);
    row.Hash = readText(stmt, 1);
    row.HashChainID = sqlite3_column_int64(stmt, 2);
    row.certificate = Certificate{readText(stmt, 3), sqlite3_column_int64(stmt, 4), sqlite3_column_int64(stmt, 5)};
}

// The first chain of one hash's rows, as the chain reader groups them: ordered by chain
// number and row id, a chain is a run of one chain number (compared in 32 bits).
SignaturesEntity firstChainOf(std::vector<InventoryCursor::SignatureRow>& rows)
{
    // Sorts by the full 64-bit chain number, then by row id. Rows with (chain, id) of (2, 7), (1,
    // 8) and (1, 9) become (1, 8), (1, 9), (2, 7), so the result holds the certificates of rows 8
    // and 9 and takes SignatureID 8. The list must not be empty, since front() is read without a
    // check.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return a.HashChainID != b.HashChainID ? a.HashChainID < b.HashChainID : a.SignatureID < b.SignatureID;
    });
    SignaturesEntity chain;
    chain.SignatureID = rows.front().SignatureID;
    chain.Hash = rows.front().Hash;
    const auto number = static_cast<std::int32_t>(rows.front().HashChainID);
    for (const auto& row : rows) {
        if (static_cast<std::int32_t>(row.HashChainID) != number) break;
        chain.Certificates.push_back(row.certificate);
    }
    return chain;
}

}  // namespace

InventoryCursor::InventoryCursor(ScanDBAdapter& connection, std::size_t lookahead) : _connection(connection)
{
    sqlite3* db = _connection.handle();
    for (auto [stmt, sql] : {std::pair{&_files, filesSql().c_str()}, std::pair{&_attributesInOrder, attributesSql().c_str()},
                             std::pair{&_locationsInOrder, locationsSql().c_str()},
                             std::pair{&_signaturesInOrder, kSignaturesSql},
                             std::pair{&_locationsOfHash, DBEntity<LocationsEntity>::sql().selectByHash.c_str()}}) {
        // On a failure the lookaheads stay null. That does no harm because next() tests _failed
        // before it reaches them.
        const int rc = stmt->prepare(db, sql);
        if (rc != SQLITE_OK || stmt->get() == nullptr) {
            fail(rc);
            return;
        }
    }
    // The lookaheads work on the raw handles of the statements. The class declares them after
    // those statements, so they are destroyed first.
    _attributes = std::make_unique<RowLookahead<FileAttributesEntity>>(
        _attributesInOrder.get(),
        [](sqlite3_stmt* s, FileAttributesEntity& row) { DBEntity<FileAttributesEntity>::table().readInto(s, 0, row); },
        lookahead);
    _locations = std::make_unique<RowLookahead<LocationsEntity>>(
        _locationsInOrder.get(),
        [](sqlite3_stmt* s, LocationsEntity& row) { DBEntity<LocationsEntity>::table().readInto(s, 0, row); },
        lookahead);
    _signatures = std::make_unique<RowLookahead<SignatureRow>>(_signaturesInOrder.get(), readSignature, lookahead);
    // The digest sets must be full and sealed before the first next(), as readLocations and
    // readChain choose their path by them.
    if (readIndexes()) stepFiles();
}

InventoryCursor::~InventoryCursor() = default;

// Returns false in every case, so callers can write "return fail(rc)". Only the first failure is
// reported; later ones keep the cursor stopped without another report.
bool InventoryCursor::fail(int rc)
{
    if (!_failed) _connection.reportFailure(kOperation, VL::typeName<InventoryEntity>(), rc, false);
    _failed = true;
    _fileRow = false;
    return false;
}

// The end of the table counts as success: the result is true and _fileRow becomes false, which
// makes the following next() return false.
bool InventoryCursor::stepFiles()
{
    const int rc = sqlite3_step(_files.get());
    _fileRow = rc == SQLITE_ROW;
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? true : fail(rc);
}

bool InventoryCursor::readIndexes()
{
    DBAdapterImpl::Statement twice;
    int rc = twice.prepare(_connection.handle(), kFoundTwiceSql);
    if (rc != SQLITE_OK) return fail(rc);
    while ((rc = sqlite3_step(twice.get())) == SQLITE_ROW) _foundTwice.add(readText(twice.get(), 0));
    // The loop also ends on an error, so only SQLITE_DONE proves that the set is complete. A hash
    // missing from it would send a file with several places down the one-row path.
    if (rc != SQLITE_DONE) return fail(rc);
    _foundTwice.seal();

    DBAdapterImpl::Statement signedHashes;
    rc = signedHashes.prepare(_connection.handle(), kSignedSql);
    if (rc != SQLITE_OK) return fail(rc);
    while ((rc = sqlite3_step(signedHashes.get())) == SQLITE_ROW) {
        sqlite3_stmt* s = signedHashes.get();
        const std::wstring hash = readText(s, 0);
        _signed.add(hash);
        // Rows side by side have consecutive row ids.
        if (sqlite3_column_int64(s, 3) - sqlite3_column_int64(s, 2) + 1 != sqlite3_column_int64(s, 1))
            _scatteredChains.add(hash);
    }
    if (rc != SQLITE_DONE) return fail(rc);
    _signed.seal();
    _scatteredChains.seal();
    return true;
}

// The caller may pass the same entry again: each of the three read functions replaces what the
// previous file left in its part.
bool InventoryCursor::next(Entry& entry)
{
    if (_failed || !_fileRow) return false;
    try {
        DBEntity<InventoryEntity>::table().readInto(_files.get(), 0, entry.file);
        if (!readAttributes(entry) || !readLocations(entry) || !readChain(entry)) return false;
    } catch (const std::exception& e) {
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"Exception on reading a '%S' from the DB: %S.",
               VL::typeName<InventoryEntity>(), e.what());
        return fail(SQLITE_ERROR);
    }
    // Steps ahead after filling the entry. The last file still returns true, as reaching the end
    // is no error; if the step itself fails, the result is false although the entry was filled.
    return stepFiles() && !_failed;
}

bool InventoryCursor::readAttributes(Entry& entry)
{
    std::vector<FileAttributesEntity> rows;
    switch (_attributes->take(entry.file.Hash, rows)) {
    case RowLookahead<FileAttributesEntity>::Take::Found:
        entry.hasAttributes = true;
        entry.attributes = std::move(rows.front());
        return true;
    case RowLookahead<FileAttributesEntity>::Take::Failed:
        return fail(_attributes->lastResult());
    // Unknown means only that the lookahead cannot tell, so the table is asked by hash. Finding no
    // row there is a valid answer and gives a default entity with hasAttributes false.
    case RowLookahead<FileAttributesEntity>::Take::Unknown:
        break;
    }
    std::shared_ptr<FileAttributesEntity> found;
    if (_connection.lookupEntity<FileAttributesEntity>(entry.file.Hash, found) != VL::Enums::DBCode::OK)
        return fail(SQLITE_ERROR);
    entry.hasAttributes = found != nullptr;
    entry.attributes = found ? *found : FileAttributesEntity{};
    return true;
}

bool InventoryCursor::readLocations(Entry& entry)
{
    entry.locations.clear();
    // A hash with several rows skips the lookahead and is read by the select, which collects them
    // wherever they stand. A digest collision sends a single-row hash the same way, slower but
    // with the same result.
    if (!_foundTwice.mayHold(entry.file.Hash)) {
        switch (_locations->take(entry.file.Hash, entry.locations)) {
        case RowLookahead<LocationsEntity>::Take::Found: return true;
        case RowLookahead<LocationsEntity>::Take::Failed: return fail(_locations->lastResult());
        case RowLookahead<LocationsEntity>::Take::Unknown: break;
        }
    }
    // Starts the look-up with an empty list, whatever take() may have put there.
    entry.locations.clear();
    sqlite3_stmt* s = _locationsOfHash.get();
    // SQLite refuses to bind to a statement that has been stepped and not reset, and this one is
    // used again for each look-up.
    sqlite3_reset(s);
    int rc = bindText(s, 1, entry.file.Hash);
    if (rc != SQLITE_OK) return fail(rc);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        entry.locations.emplace_back();
        DBEntity<LocationsEntity>::table().readInto(s, 0, entry.locations.back());
    }
    return rc == SQLITE_DONE ? true : fail(rc);
}

bool InventoryCursor::readChain(Entry& entry)
{
    entry.firstChain = SignaturesEntity{};
    // A miss in the set is certain, so an unsigned file is finished here with an empty chain and
    // without a query.
    if (!_signed.mayHold(entry.file.Hash)) return true;
    if (!_scatteredChains.mayHold(entry.file.Hash)) {
        std::vector<SignatureRow> rows;
        switch (_signatures->take(entry.file.Hash, rows)) {
        case RowLookahead<SignatureRow>::Take::Found: entry.firstChain = firstChainOf(rows); return true;
        case RowLookahead<SignatureRow>::Take::Failed: return fail(_signatures->lastResult());
        case RowLookahead<SignatureRow>::Take::Unknown: break;
        }
    }
    std::vector<std::shared_ptr<SignaturesEntity>> chains;
    if (_connection.readChainsOf(entry.file.Hash, chains) != VL::Enums::DBCode::OK) return fail(SQLITE_ERROR);
    // Only the front chain is kept. No chains at all is no error: the hash may have passed the
    // digest test by collision.
    if (!chains.empty()) entry.firstChain = *chains.front();
    return true;
}

}  // namespace VL::DBAdapter
