/*
 * Rebuilds the inventory subtree from the two stores and hangs it under the caller's root: an
 * inventory part, one entry per file row that has a location, and one leaf per location. The files
 * come from a single select; locations, attributes, signature chains and monitor rows are then
 * looked up by each file's hash. Boundaries are drawn while the tree grows, the inventory's first
 * and then one per entry in file order, so a byte comparison needs a boundary source that gives
 * both sides the same sequence.
 */
#pragma once
// The inventory part as the writer made it before it streamed its entries: the whole tree
// built in memory from one set of selects per file. Kept as the oracle the streamed bytes are
// compared with, in the tests and in the exchange benchmark.
#include "Keelhold/MIME/CMimeBody.h"
#include "Keelhold/MIME/CMimeBoundary.h"
#include "Keelhold/MIME/MimeWriterFields.h"
#include "VlAgentCommon/Store/StoreReader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace VL::Test {

// Appends the inventory part under `root` (nothing when the scan store has no Inventory row),
// its boundaries and its entries' drawn from `boundaries`.
inline void appendReferenceInventory(CMimeBody& root, const VL::Store::ScanStoreReader& scan,
                                     const VL::Store::MonitorStoreReader& monitor, std::int64_t inventoryTime,
                                     CMimeBoundary& boundaries)
{
    namespace Ent = VL::DBAdapter::Entities;
    namespace F = VL::MIME::Fields;
    using VL::Enums::MimeContentType;
    const auto files = scan.select<Ent::InventoryEntity>();
    if (files.empty()) return;
    CMimeBody& inventory = *root.createPart();
    F::setContentType(inventory, MimeContentType::ClientInventory);
    F::setDate(inventory, "Inventory-Created", inventoryTime);
    F::setBool(inventory, "Clear-Inventory-First", true);
    // The boundary becomes a parameter of the Content-Type set above, so the type has to be in
    // place first. With two entries the draws run inventory, first entry, second entry.
    inventory.generateBoundary(boundaries);
    for (const auto& file : files) {
        const auto locations = scan.selectByHash<Ent::LocationsEntity>(file->Hash);
        // A file without locations gets no entry and draws no boundary, so it does not shift the
        // boundaries of the files after it. If this skips every file, the inventory part still
        // remains, with its header and boundary but no entries.
        if (locations.empty()) continue;
        const auto attributes = scan.selectEntity<Ent::FileAttributesEntity>(file->Hash);
        const auto chains = scan.selectByHash<Ent::SignaturesEntity>(file->Hash);
        CMimeBody& entry = *inventory.createPart();
        F::setContentType(entry, MimeContentType::ClientInventoryEntry);
        F::setWide(entry, "File-Hash", file->Hash);
        F::setNumber(entry, "File-Size", file->FileSize);
        F::setEnum(entry, "File-Type", file->FileType);
        if (attributes) {
            F::setWide(entry, "Original-File-Name", attributes->OriginalFileName);
            F::setWide(entry, "File-Version", attributes->FileVersion);
            F::setWide(entry, "Product-Name", attributes->ProductName);
            F::setWide(entry, "Product-Version", attributes->ProductVersion);
            F::setWide(entry, "File-Description", attributes->FileDescription);
            F::setWide(entry, "Company", attributes->Company);
            F::setWide(entry, "Copyright", attributes->Copyright);
            F::setWide(entry, "Languages", attributes->Language);
            F::setWide(entry, "Requested-Privileges", attributes->RequestedPrivilege);
        }
        std::vector<std::wstring> tags;
        // Each row adds two tags, so two rows give four in the order rule, trust, rule, trust.
        // Without rows setList is still called, with an empty list.
        for (const auto& row : monitor.selectByHash<Ent::TrustedHashesEntity>(file->Hash)) {
            tags.push_back(L"TrustedSourceRuleUUID=" + row->PolicyRuleUUID);
            tags.push_back(std::wstring(L"ExtendedTrust=") + VL::Enums::toWString(row->ExtendedTrust));
        }
        F::setList(entry, "Tags", tags);
        // Only the first chain is reported. Its first certificate gives the subject and both
        // dates, and the second one's subject is written as the issuer, so a chain of one
        // certificate has no Signature-Issuer field.
        if (!chains.empty()) {
            const auto& certificates = chains.front()->Certificates;
            F::setWide(entry, "Signature-Subject", certificates.front().Subject);
            if (certificates.size() > 1) F::setWide(entry, "Signature-Issuer", certificates[1].Subject);
            F::setDate(entry, "Signature-Valid-From", certificates.front().ValidFrom);
            F::setDate(entry, "Signature-Valid-To", certificates.front().ValidTo);
        }
        entry.generateBoundary(boundaries);
        for (const auto& location : locations) {
            CMimeBody& part = *entry.createPart();
            F::setContentType(part, MimeContentType::ClientFileLocation);
            F::setWide(part, "File-Location", location->Location);
            F::setDate(part, "File-Created", location->Created, F::kBeforeEpochDate);
            F::setDate(part, "File-Last-Modified", location->LastModified, F::kBeforeEpochDate);
            F::setWide(part, "File-Owner", location->Owner);
        }
    }
}

}  // namespace VL::Test
