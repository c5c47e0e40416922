#pragma once
// Every Inventory row of a scan database with what the other scan tables hold for its hash:
// its FileAttributes row, the first of its signer chains and its Locations rows. The entries
// come in the order of a plain select of the Inventory table, each entry's locations in
// LocationID order and its chain's certificates in SignatureID order: exactly what the
// per-hash selects give.
//
// Each table is read once, in row id order, side by side with the Inventory table (see
// RowLookahead), after one pass over the hash indexes of Locations and Signatures that tells
// the files found at more than one place and the signed files apart. Only a file whose rows
// are not where the merge expects them (a second place, a chain added later, rows out of
// order) is looked up by its hash. What waits is bounded: a few thousand rows per table, plus
// 8 bytes per signed or multiply found file.
//
// The cursor keeps statements open on the connection it was built on: the reader that pins
// that connection's version must outlive it. One thread at a time.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VlAgentCommon/DBAdapter/Entities/ScanEntities.h"
#include "VlAgentCommon/DBAdapter/HashDigestSet.h"
#include "VlAgentCommon/DBAdapter/RowLookahead.h"
#include "VlAgentCommon/DBAdapter/inline/Statement.h"

namespace VL::DBAdapter {

class ScanDBAdapter;

class InventoryCursor {
public:
    // Enough for rows a little out of order, small next to a scan.
    static constexpr std::size_t DefaultLookahead = 4096;

    struct Entry {
        Entities::InventoryEntity file;
        bool hasAttributes = false;
        Entities::FileAttributesEntity attributes;
        // The file's first chain (lowest HashChainID), without IsSelfSigned; no certificate
        // when the file has none.
        Entities::SignaturesEntity firstChain;
        std::vector<Entities::LocationsEntity> locations;
    };

    // `lookahead`: the rows that may wait per table.
    explicit InventoryCursor(ScanDBAdapter& connection, std::size_t lookahead = DefaultLookahead);
    ~InventoryCursor();
    InventoryCursor(const InventoryCursor&) = delete;
    InventoryCursor& operator=(const InventoryCursor&) = delete;

    // Fills `entry` with the next Inventory row; false after the last one and after a failure
    // (reported on the connection's log, failed() true).
    bool next(Entry& entry);
    bool failed() const { return _failed; }

    // One Signatures row.
    struct SignatureRow {
        std::int64_t SignatureID = 0;
        std::wstring Hash;
        std::int64_t HashChainID = 0;
        Entities::Certificate certificate;
    };

private:
    bool fail(int rc);
    bool stepFiles();
    bool readIndexes();
    bool readAttributes(Entry& entry);
    bool readLocations(Entry& entry);
    bool readChain(Entry& entry);

    ScanDBAdapter& _connection;
    DBAdapterImpl::Statement _files;
    DBAdapterImpl::Statement _attributesInOrder;
    DBAdapterImpl::Statement _locationsInOrder;
    DBAdapterImpl::Statement _signaturesInOrder;
    DBAdapterImpl::Statement _locationsOfHash;
    std::unique_ptr<RowLookahead<Entities::FileAttributesEntity>> _attributes;
    std::unique_ptr<RowLookahead<Entities::LocationsEntity>> _locations;
    std::unique_ptr<RowLookahead<SignatureRow>> _signatures;
    HashDigestSet _foundTwice;        // hashes with more than one Locations row
    HashDigestSet _signed;            // hashes with Signatures rows
    HashDigestSet _scatteredChains;   // hashes whose Signatures rows are not side by side
    bool _fileRow = false;            // _files stands on a row not yet taken
    bool _failed = false;
};

}  // namespace VL::DBAdapter
