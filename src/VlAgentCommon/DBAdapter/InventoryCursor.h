#pragma once
// Every Inventory row of a scan database with what the other scan tables hold for its hash,
// read in one pass over each table instead of one query per file: its FileAttributes row, the
// first of its signer chains and its Locations rows. The entries come in the order of a plain
// select of the Inventory table, each entry's locations in LocationID order and its chain's
// certificates in SignatureID order: exactly what the per-hash selects give. Only one entry is
// held at a time, so a scan of a million files costs no more memory than one of ten.
//
// The cursor keeps statements open on the connection it was built on: the reader that pins
// that connection's version must outlive it. One thread at a time.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "VlAgentCommon/DBAdapter/Entities/ScanEntities.h"
#include "VlAgentCommon/DBAdapter/inline/Statement.h"

namespace VL::DBAdapter {

class ScanDBAdapter;

class InventoryCursor {
public:
    struct Entry {
        Entities::InventoryEntity file;
        bool hasAttributes = false;
        Entities::FileAttributesEntity attributes;
        // The file's first chain (lowest HashChainID), without IsSelfSigned; no certificate
        // when the file has none.
        Entities::SignaturesEntity firstChain;
        std::vector<Entities::LocationsEntity> locations;
    };

    explicit InventoryCursor(ScanDBAdapter& connection);
    InventoryCursor(const InventoryCursor&) = delete;
    InventoryCursor& operator=(const InventoryCursor&) = delete;

    // Fills `entry` with the next Inventory row; false after the last one and after a failure
    // (reported on the connection's log, failed() true).
    bool next(Entry& entry);
    bool failed() const { return _failed; }

private:
    bool fail(const char* operation, int rc);
    bool stepFiles();
    bool stepChains();
    void readChain(std::int64_t file, const std::wstring& hash, Entities::SignaturesEntity& chain);

    ScanDBAdapter& _connection;
    DBAdapterImpl::Statement _files;   // Inventory x FileAttributes x Locations, one row per location
    DBAdapterImpl::Statement _chains;  // Inventory x Signatures
    bool _fileRow = false;             // _files stands on a row not yet taken
    bool _chainRow = false;
    bool _failed = false;
};

}  // namespace VL::DBAdapter
