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
const char* const kChainColumns = "\nSELECT\nSignatureID,\nHash,\nHashChainID,\nSubject,\nValidFrom,\nValidTo,\nIsSelfSigned\n";
}

DBCode ScanDBAdapter::createTables()
{
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"ScanDBAdapter is about to create its tables.");
    requireOpenTransaction();
    for (const std::string* text : {&DBEntity<InventoryEntity>::sql().create,
                                    &DBEntity<FileAttributesEntity>::sql().create,
                                    &DBEntity<LocationsEntity>::sql().create, &DBAdapterImpl::SignaturesSql::create()}) {
        const DBCode code = execute(text->c_str(), true);
        if (code != DBCode::OK) {
            return code;
        }
    }
    return DBCode::OK;
}

DBCode ScanDBAdapter::failureCode() const
{
    return sqlite3_errcode(_db) != SQLITE_OK ? DBCode::SQLiteError : DBCode::DBAdapterError;
}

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

std::vector<std::shared_ptr<SignaturesEntity>> ScanDBAdapter::selectSignaturesByHash(const std::wstring& hash)
{
    static constexpr const char* op = "VL::DBAdapter::ScanDBAdapter::selectByHash";
    static const std::string sql =
        std::string(kChainColumns) + "FROM Signatures WHERE Hash = ? ORDER BY HashChainID ASC, SignatureID ASC ;\n";
    std::vector<std::shared_ptr<SignaturesEntity>> chains;
    Statement stmt;
    int rc = stmt.prepare(_db, sql.c_str());
    if (rc == SQLITE_OK) {
        rc = bindText(stmt.get(), 1, hash);
    }
    if (rc == SQLITE_OK && readSignatureEntities(chains, stmt.get()) == DBCode::OK) {
        return chains;
    }
    reportFailure(op, VL::typeName<SignaturesEntity>(), rc == SQLITE_OK ? sqlite3_errcode(_db) : rc, false);
    return {};
}

DBCode ScanDBAdapter::lookupChain(std::int64_t signatureID, std::shared_ptr<SignaturesEntity>& out)
{
    static constexpr const char* op = "VL::DBAdapter::ScanDBAdapter::selectEntity";
    static const std::string sql =
        std::string(kChainColumns) +
        "FROM Signatures WHERE Hash = (SELECT Hash FROM Signatures WHERE SignatureID = ?1) AND HashChainID = "
        "(SELECT HashChainID FROM Signatures WHERE SignatureID = ?1) ORDER BY SignatureID ASC ;\n";
    out.reset();
    std::vector<std::shared_ptr<SignaturesEntity>> chains;
    Statement stmt;
    int rc = stmt.prepare(_db, sql.c_str());
    if (rc == SQLITE_OK) {
        rc = bindInt64(stmt.get(), 1, signatureID);
    }
    if (rc == SQLITE_OK && readSignatureEntities(chains, stmt.get()) == DBCode::OK) {
        if (!chains.empty()) {
            out = chains.front();
        }
        return DBCode::OK;
    }
    reportFailure(op, VL::typeName<SignaturesEntity>(), rc == SQLITE_OK ? sqlite3_errcode(_db) : rc, false);
    return DBCode::SQLiteError;
}

std::int64_t ScanDBAdapter::insertChain(SignaturesEntity& entity)
{
    static constexpr const char* op = "VL::DBAdapter::ScanDBAdapter::insertEntity";
    const std::size_t n = entity.Certificates.size();
    if (n == 0) {
        return 0;
    }
    std::int64_t chainID = 0;
    {
        Statement stmt;
        int rc = stmt.prepare(_db, "SELECT MAX(HashChainID) FROM Signatures WHERE Hash = ? ;");
        if (rc == SQLITE_OK) {
            rc = bindText(stmt.get(), 1, entity.Hash);
        }
        bool seen = false;
        while (rc == SQLITE_OK || rc == SQLITE_ROW) {
            rc = sqlite3_step(stmt.get());
            if (rc == SQLITE_ROW) {
                VL_FATAL_UNLESS(!seen, "selectMaxChainID tries to read multiple rows");
                seen = true;
                chainID = sqlite3_column_int64(stmt.get(), 0);
            }
        }
        if (rc != SQLITE_DONE) {
            reportFailure(op, VL::typeName<SignaturesEntity>(), rc, false);
            return 0;
        }
    }
    ++chainID;

    std::string sql = "INSERT INTO Signatures (Hash, HashChainID, Subject, ValidFrom, ValidTo, IsSelfSigned) VALUES "
                      "(?, ?, ?, ?, ?, ?) ";
    for (std::size_t i = 1; i < n; ++i) {
        sql += ", (?, ?, ?, ?, ?, ?) ";
    }
    sql += ";";
    Statement stmt;
    int rc = stmt.prepare(_db, sql.c_str());
    for (std::size_t i = 0; i < n && rc == SQLITE_OK; ++i) {
        const int base = static_cast<int>(6 * i);
        const Certificate& c = entity.Certificates[i];
        const bool selfSigned = i + 1 == n ? entity.IsSelfSigned : false;
        rc = bindText(stmt.get(), base + 1, entity.Hash);
        if (rc == SQLITE_OK) rc = bindInt64(stmt.get(), base + 2, chainID);
        if (rc == SQLITE_OK) rc = bindText(stmt.get(), base + 3, c.Subject);
        if (rc == SQLITE_OK) rc = bindInt64(stmt.get(), base + 4, c.ValidFrom);
        if (rc == SQLITE_OK) rc = bindInt64(stmt.get(), base + 5, c.ValidTo);
        if (rc == SQLITE_OK) rc = bindBool(stmt.get(), base + 6, selfSigned);
    }
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt.get());
    }
    if (rc != SQLITE_DONE) {
        reportFailure(op, VL::typeName<SignaturesEntity>(), rc, false);
        return 0;
    }
    stmt.finalize();
    VL_FATAL_UNLESS(sqlite3_changes(_db) == static_cast<int>(n), "Wrong affected rows");
    entity.SignatureID = sqlite3_last_insert_rowid(_db) - static_cast<std::int64_t>(n) + 1;
    return entity.SignatureID;
}

int ScanDBAdapter::countChains()
{
    static constexpr const char* op = "VL::DBAdapter::DBAdapterImpl::DBAdapter::countAll";
    Statement stmt;
    int rc = stmt.prepare(_db, "SELECT COUNT(*) FROM (SELECT SignatureID FROM Signatures GROUP BY Hash, HashChainID) ;");
    int count = -1;
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_ROW) {
            VL_FATAL_UNLESS(count < 0, "countAll tries to read multiple rows");
            count = sqlite3_column_int(stmt.get(), 0);
        }
    }
    if (rc != SQLITE_DONE) {
        reportFailure(op, VL::typeName<SignaturesEntity>(), rc, false);
        return -1;
    }
    return count;
}

int ScanDBAdapter::deleteAllChains()
{
    static constexpr const char* op = "VL::DBAdapter::ScanDBAdapter::deleteAll";
    const int chains = countChains();
    if (chains <= 0) {
        return chains;
    }
    Statement stmt;
    int rc = stmt.prepare(_db, "DELETE FROM Signatures ;");
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt.get());
    }
    if (rc != SQLITE_DONE) {
        reportFailure(op, VL::typeName<SignaturesEntity>(), rc, false);
        return -1;
    }
    stmt.finalize();
    VL_FATAL_UNLESS(sqlite3_changes(_db) >= chains, "Wrong SQL queries for SignatureEntity");
    return chains;
}

}  // namespace VL::DBAdapter
