#pragma once
// The entries of an inventory part, made while the message is written: one entry part per
// scanned file that has locations, built from one pass over each scan table and written out
// at once, so only one entry is held at a time whatever the number of files. The bytes are
// those of a message that held every entry from the start.
#include <cstdint>
#include <memory>

#include "Keelhold/MIME/CMimeBody.h"
#include "Keelhold/MIME/CMimeBoundary.h"
#include "VlAgentCommon/DBAdapter/HashDigestSet.h"
#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::MIME {

class MimeOutput;

class MimeInventoryStream {
public:
    // `part` is the inventory part (fields and boundary set, no children); its entries draw
    // their boundaries from `boundaries`, the message's. The readers and the boundaries must
    // outlive the stream. `cursor` stands on its first entry, which `first` holds.
    MimeInventoryStream(CMimeBody& part, CMimeBoundary& boundaries,
                        std::unique_ptr<VL::DBAdapter::InventoryCursor> cursor,
                        const VL::DBAdapter::InventoryCursor::Entry& first,
                        const VL::Store::MonitorStoreReader& monitor);
    MimeInventoryStream(const MimeInventoryStream&) = delete;
    MimeInventoryStream& operator=(const MimeInventoryStream&) = delete;

    const CMimeBody* part() const { return &_part; }
    // Writes the inventory part with all its entries; false when the stores could not be read
    // to the end (the output then holds part of the message).
    bool write(MimeOutput& output);

private:
    // The next file that has locations, as an entry part; false after the last one.
    bool nextEntry(CMimeBody& entry);
    void buildEntry(const VL::DBAdapter::InventoryCursor::Entry& file, CMimeBody& entry);

    CMimeBody& _part;
    CMimeBoundary& _boundaries;
    std::unique_ptr<VL::DBAdapter::InventoryCursor> _cursor;
    VL::DBAdapter::InventoryCursor::Entry _file;
    bool _pending = true;  // _file holds an entry not yet taken
    const VL::Store::MonitorStoreReader& _monitor;
    // Files with TrustedHashes rows may be among these; unknown: every file is looked up.
    VL::DBAdapter::HashDigestSet _trusted;
    bool _trustedKnown;
    std::int32_t _written = 0;
};

}  // namespace VL::MIME
