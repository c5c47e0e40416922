/*
 * Turns the facts gathered about one file into store rows, inside the write the caller already has
 * open. Rows keyed by the content hash are written for the first file that has it; later copies
 * add only a location row. The call works under a savepoint that is released by its last
 * statement, so an early return undoes this file's rows and leaves the rest of the run's write as
 * it was.
 */
#include "Siftwell/Scan/InventoryScan.h"

#include "VlAgentCommon/Logger/Logger.h"

#include <memory>

namespace VL::Scan {

namespace {

namespace Entities = VL::DBAdapter::Entities;
using VL::Enums::LogLevel;

// An empty file name leaves nothing to join, so the caller's path stands in. A folder that already
// ends in a backslash gets no second one: "C:\" and "a.exe" give "C:\a.exe", while "C:\dir" and
// "a.exe" give "C:\dir\a.exe".
std::wstring locationOf(const std::wstring& path, const FileRecord& record)
{
    if (record.fileName.empty()) return path;
    if (!record.folder.empty() && record.folder.back() == L'\\') return record.folder + record.fileName;
    return record.folder + L"\\" + record.fileName;
}

// Judged from the recorded chain alone: without entries the status is None, otherwise the first
// entry decides and the later ones have no say. A validTo of 0 still counts as Valid; a negative
// one gives Invalid.
VL::Enums::SignatureStatus signatureStatusOf(const FileRecord& record)
{
    if (record.chain.empty()) return VL::Enums::SignatureStatus::None;
    return record.chain.front().validTo >= 0 ? VL::Enums::SignatureStatus::Valid : VL::Enums::SignatureStatus::Invalid;
}

}  // namespace

void InventoryScan::insertInventory(VL::Store::ScanStoreWriter& writer, const std::wstring& path,
                                    const FileRecord& record, VL::Enums::FileType fileType,
                                    const std::wstring& locationText)
{
    const std::wstring location = locationText.empty() ? locationOf(path, record) : locationText;
    const std::wstring& hash = record.hash;
    // The file's rows are kept together or not at all: leaving the step without releasing it
    // drops what it wrote.
    VL::Store::ScanStoreWriter::Savepoint step(writer);

    // The lookup goes through the open write, so it has to see rows added earlier in the same run
    // and not yet committed. When the hash is known, its attributes stay those of the file that
    // came first, file name included.
    if (writer.uncommittedReader().selectEntity<Entities::InventoryEntity>(hash) == nullptr) {
        auto inventory = std::make_unique<Entities::InventoryEntity>(Entities::InventoryEntity{
            hash, static_cast<std::int64_t>(record.size), fileType, signatureStatusOf(record)});
        // For rows keyed by the hash, success means getting that same hash back; the signature and
        // location rows below are checked against 0 instead.
        if (writer.addOrUpdateEntity(inventory) != hash) {
            VL_LOG(LogLevel::ERROR, LogCategory::GENERAL,
                   L"TODO Couldn't insert InventoryEntity for file '%s' with hash '%s'. Ignoring the file. TODO: "
                   L"consider rollback?",
                   location, hash);
            return;
        }
        auto attributes = std::make_unique<Entities::FileAttributesEntity>(Entities::FileAttributesEntity{
            hash, record.originalFileName, record.fileVersion, record.fileDescription, record.productVersion,
            record.fileName, record.companyName, record.legalCopyright, record.language, L""});
        if (writer.addOrUpdateEntity(attributes) != hash) {
            VL_LOG(LogLevel::ERROR, LogCategory::GENERAL,
                   L"Couldn't insert FileAttributesEntity for file '%s' with hash '%s'. Ignoring. Now the DB is "
                   L"inconsistent state. TODO: consider rollback!",
                   location, hash);
            return;
        }
        // A file without a chain gets no signatures row; the None status in its inventory row is
        // what records that.
        if (!record.chain.empty()) {
            auto signatures = std::make_unique<Entities::SignaturesEntity>();
            signatures->Hash = hash;
            // The order of the chain is kept, so the first stored certificate is the one that
            // decided the status above.
            for (const auto& entry : record.chain)
                signatures->Certificates.push_back({entry.subject, entry.validFrom, entry.validTo});
            signatures->IsSelfSigned = false;
            if (writer.addOrUpdateEntity(signatures) == 0) {
                VL_LOG(LogLevel::ERROR, LogCategory::GENERAL,
                       L"Couldn't insert SignaturesEntity for file '%s' with hash '%s'. Now the DB has wrong data. "
                       L"TODO: consider rollback!",
                       location, hash);
                return;
            }
        }
    }
    // Runs for a known hash too: two copies of one file end with one inventory row and two
    // location rows.
    auto place = std::make_unique<Entities::LocationsEntity>(
        Entities::LocationsEntity{0, hash, location, record.created, record.lastModified, record.owner});
    if (writer.addOrUpdateEntity(place) == 0) {
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL,
               L"Couldn't insert LocationsEntity for file '%s' with hash '%s'. Ignoring. Now the DB is in inconsistent "
               L"state. TODO: consider rollback!",
               location, hash);
        return;
    }
    step.release();
}

}  // namespace VL::Scan
