/*
 * Stores and reads the scan database, and in particular maps certificate chains to the Signatures
 * table, where each certificate has a row of its own. Rows with the same Hash and HashChainID form
 * one chain, and the SignatureID of its first row stands for the whole chain. insertChain writes a
 * chain as one block of rows, while the queries go through selectChains to readSignatureEntities,
 * which puts the rows together again. That works because each query sorts the rows of a chain next
 * to each other, in SignatureID order.
 */
#include "VlAgentCommon/DBAdapter/ScanDBAdapter.h"

#include "VlAgentCommon/Logger/Logger.h"

namespace VL::DBAdapter {

using namespace Entities;
using DBAdapterImpl::DBEntity;
using DBAdapterImpl::Statement;
using DBAdapterImpl::Values::bindBool;
using DBAdapterImpl::Values::bindInt64;
using DBAdapterImpl::Values::bindText;
using DBAdapterImpl::Values::readText;
using VL::Enums::LogLevel;

namespace {
// readSignatureEntities reads these columns by position, from SignatureID at 0 to IsSelfSigned at
// 6, so both must change together.
const char* const kChainColumns = "\nSELECT\nSignatureID,\nHash,\nHashChainID,\nSubject,\nValidFrom,\nValidTo,\nIsSelfSigned\n";
}

DBCode ScanDBAdapter::createTables()
{
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"ScanDBAdapter is about to create its tables.");
    return createTablesFrom({&DBEntity<InventoryEntity>::sql().create, &DBEntity<FileAttributesEntity>::sql().create,
                             &DBEntity<LocationsEntity>::sql().create, &DBAdapterImpl::SignaturesSql::create()});
}

// Starts a new entity whenever the hash or chain number differs from the row before: rows (A,1),
// (A,1), (A,2) give two entities with two certificates and one. Unsorted rows would split a chain
// into several entities. Results are appended to `out`, which is not cleared here.
DBCode ScanDBAdapter::readSignatureEntities(std::vector<std::shared_ptr<SignaturesEntity>>& out, sqlite3_stmt* stmt)
{
    std::shared_ptr<SignaturesEntity> open;
    std::int32_t openChain = -1;
    auto finish = [&]() {
        if (open != nullptr) {
            out.push_back(std::move(open));
            open.reset();
        }
    };
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) {
            // No further row arrives to close the last chain, so it is added here. On a failure it
            // is dropped, while chains finished earlier stay in `out`.
            finish();
            return DBCode::OK;
        }
        if (rc != SQLITE_ROW) {
            return failureCode();
        }
        try {
            const std::wstring hash = readText(stmt, 1);
            const std::int32_t chain = sqlite3_column_int(stmt, 2);
            if (open == nullptr || chain != openChain || hash != open->Hash) {
                finish();
                open = std::make_shared<SignaturesEntity>();
                open->SignatureID = sqlite3_column_int64(stmt, 0);
                openChain = chain;
            }
            open->Hash = hash;
            // Overwritten by each row, so the value of the chain's last certificate remains, which
            // is the row where insertChain stores the flag.
            open->IsSelfSigned = sqlite3_column_int64(stmt, 6) != 0;
            open->Certificates.push_back(
                Certificate{readText(stmt, 3), sqlite3_column_int64(stmt, 4), sqlite3_column_int64(stmt, 5)});
        } catch (const std::exception& e) {
            VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"Exception on reading a 'SignaturesEntity' from the DB: %S.",
                   e.what());
            return failureCode();
        }
    }
}

template <class Binder>
DBCode ScanDBAdapter::selectChains(const char* operation, const std::string& sql, Binder&& bind,
                                   std::vector<std::shared_ptr<SignaturesEntity>>& chains)
{
    Statement stmt;
    if (prepareBound<SignaturesEntity>(stmt, operation, sql.c_str(), bind) != DBCode::OK) {
        return DBCode::SQLiteError;
    }
    if (readSignatureEntities(chains, stmt.get()) != DBCode::OK) {
        // The error code is taken from the connection, so it has to be read before another call
        // there replaces it.
        reportFailure(operation, VL::typeName<SignaturesEntity>(), sqlite3_errcode(_db), false);
        return DBCode::SQLiteError;
    }
    return DBCode::OK;
}

DBCode ScanDBAdapter::readChainsOf(const std::wstring& hash, std::vector<std::shared_ptr<SignaturesEntity>>& chains)
{
    static const std::string sql =
        std::string(kChainColumns) + "FROM Signatures WHERE Hash = ? ORDER BY HashChainID ASC, SignatureID ASC ;\n";
    chains.clear();
    return selectChains("VL::DBAdapter::ScanDBAdapter::selectByHash", sql,
                        [&](sqlite3_stmt* stmt) { return bindText(stmt, 1, hash); }, chains);
}

// A failed read and a hash without signatures both give an empty list; readChainsOf tells them
// apart by its code.
std::vector<std::shared_ptr<SignaturesEntity>> ScanDBAdapter::selectSignaturesByHash(const std::wstring& hash)
{
    std::vector<std::shared_ptr<SignaturesEntity>> chains;
    if (readChainsOf(hash, chains) != DBCode::OK) {
        return {};
    }
    return chains;
}

// The id of any row in the chain will do: for rows 11 to 13, asking for 12 returns all three
// certificates under SignatureID 11. An unknown id is no error; the code is OK and `out` stays
// null.
DBCode ScanDBAdapter::lookupChain(std::int64_t signatureID, std::shared_ptr<SignaturesEntity>& out)
{
    static const std::string sql =
        std::string(kChainColumns) +
        "FROM Signatures WHERE Hash = (SELECT Hash FROM Signatures WHERE SignatureID = ?1) AND HashChainID = "
        "(SELECT HashChainID FROM Signatures WHERE SignatureID = ?1) ORDER BY SignatureID ASC ;\n";
    out.reset();
    std::vector<std::shared_ptr<SignaturesEntity>> chains;
    const DBCode code = selectChains("VL::DBAdapter::ScanDBAdapter::selectEntity", sql,
                                     [&](sqlite3_stmt* stmt) { return bindInt64(stmt, 1, signatureID); }, chains);
    if (code == DBCode::OK && !chains.empty()) {
        out = chains.front();
    }
    return code;
}

// Returns the id of the chain's first row, or 0 when nothing was inserted.
std::int64_t ScanDBAdapter::insertChain(SignaturesEntity& entity)
{
    static constexpr const char* op = "VL::DBAdapter::ScanDBAdapter::insertEntity";
    const std::size_t n = entity.Certificates.size();
    if (n == 0) {
        return 0;
    }
    std::int64_t chainID = 0;
    if (!selectInt64<SignaturesEntity>(
            op, "SELECT MAX(HashChainID) FROM Signatures WHERE Hash = ? ;",
            [&](sqlite3_stmt* stmt) { return bindText(stmt, 1, entity.Hash); }, chainID,
            "selectMaxChainID tries to read multiple rows")) {
        return 0;
    }
    // Chains are numbered per hash, one past the highest in use: after 1 and 2 comes 3.
    ++chainID;

    // A single INSERT for all certificates means that a failing row takes the others back with it,
    // so no partial chain is left. It needs 6 parameters per certificate, which counts against
    // SQLite's limit on parameters.
    std::string sql = "INSERT INTO Signatures (Hash, HashChainID, Subject, ValidFrom, ValidTo, IsSelfSigned) VALUES "
                      "(?, ?, ?, ?, ?, ?) ";
    for (std::size_t i = 1; i < n; ++i) {
        sql += ", (?, ?, ?, ?, ?, ?) ";
    }
    sql += ";";
    const int changes = changeRows<SignaturesEntity>(op, sql.c_str(), [&](sqlite3_stmt* stmt) {
        int rc = SQLITE_OK;
        for (std::size_t i = 0; i < n && rc == SQLITE_OK; ++i) {
            // Six parameters per row: the third certificate (i = 2) has base 12 and fills 13 to
            // 18.
            const int base = static_cast<int>(6 * i);
            const Certificate& c = entity.Certificates[i];
            const bool selfSigned = i + 1 == n ? entity.IsSelfSigned : false;
            rc = bindText(stmt, base + 1, entity.Hash);
            if (rc == SQLITE_OK) rc = bindInt64(stmt, base + 2, chainID);
            if (rc == SQLITE_OK) rc = bindText(stmt, base + 3, c.Subject);
            if (rc == SQLITE_OK) rc = bindInt64(stmt, base + 4, c.ValidFrom);
            if (rc == SQLITE_OK) rc = bindInt64(stmt, base + 5, c.ValidTo);
            if (rc == SQLITE_OK) rc = bindBool(stmt, base + 6, selfSigned);
        }
        return rc;
    });
    if (changes < 0) {
        return 0;
    }
    VL_FATAL_UNLESS(changes == static_cast<int>(n), "Wrong affected rows");
    // SQLite reports the id of the last row inserted; for 3 certificates ending at 13, the first
    // is 13 - 3 + 1 = 11. This relies on the rows having consecutive ids in the order of the
    // VALUES list.
    entity.SignatureID = sqlite3_last_insert_rowid(_db) - static_cast<std::int64_t>(n) + 1;
    return entity.SignatureID;
}

// Grouping needs both columns, because the chain numbers of different hashes overlap.
int ScanDBAdapter::countChains()
{
    std::int64_t count = -1;
    if (!selectInt64<SignaturesEntity>(
            "VL::DBAdapter::DBAdapterImpl::DBAdapter::countAll",
            "SELECT COUNT(*) FROM (SELECT SignatureID FROM Signatures GROUP BY Hash, HashChainID) ;", bindNothing,
            count, "countAll tries to read multiple rows")) {
        return -1;
    }
    return static_cast<int>(count);
}

int ScanDBAdapter::deleteAllChains()
{
    // Counted before the delete, since the result is in chains while SQLite counts rows. An empty
    // table (0) or a failed count (-1) is returned without deleting.
    const int chains = countChains();
    if (chains <= 0) {
        return chains;
    }
    const int changes = changeRows<SignaturesEntity>("VL::DBAdapter::ScanDBAdapter::deleteAll",
                                                     "DELETE FROM Signatures ;", bindNothing);
    if (changes < 0) {
        return -1;
    }
    // A chain has at least one row, so fewer deleted rows than chains cannot be right. Two chains
    // of three certificates delete 6 rows and return 2.
    VL_FATAL_UNLESS(changes >= chains, "Wrong SQL queries for SignatureEntity");
    return chains;
}

}  // namespace VL::DBAdapter
