// The inventory part: one entry per distinct scanned file, with its version strings, trust
// tags, signer and one child part per place the file was found.
#include "Keelhold/MIME/MimeWriter.h"

#include "Keelhold/MIME/MimeWriterFields.h"
#include "VlAgentCommon/DBAdapter/inline/Fatal.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::MIME {

using VL::Enums::LogLevel;
using VL::Enums::MimeContentType;
using namespace Fields;
namespace Ent = VL::DBAdapter::Entities;

namespace {

void setAttributes(CMimeBody& entry, const Ent::FileAttributesEntity& attributes)
{
    setWide(entry, "Original-File-Name", attributes.OriginalFileName);
    setWide(entry, "File-Version", attributes.FileVersion);
    setWide(entry, "Product-Name", attributes.ProductName);
    setWide(entry, "Product-Version", attributes.ProductVersion);
    setWide(entry, "File-Description", attributes.FileDescription);
    setWide(entry, "Company", attributes.Company);
    setWide(entry, "Copyright", attributes.Copyright);
    setWide(entry, "Languages", attributes.Language);
    setWide(entry, "Requested-Privileges", attributes.RequestedPrivilege);
}

void setTags(CMimeBody& entry, const std::vector<std::shared_ptr<Ent::TrustedHashesEntity>>& trusted)
{
    std::vector<std::wstring> tags;
    tags.reserve(trusted.size() * 2);
    for (const auto& row : trusted) {
        const wchar_t* trust = nullptr;
        try {
            trust = VL::Enums::toWString(row->ExtendedTrust);
        } catch (const std::out_of_range&) {
        }
        tags.push_back(L"TrustedSourceRuleUUID=" + row->PolicyRuleUUID);
        tags.push_back(std::wstring(L"ExtendedTrust=") + (trust != nullptr ? trust : L""));
    }
    setList(entry, "Tags", tags);
}

void setSignature(CMimeBody& entry, const Ent::SignaturesEntity& chain)
{
    VL_FATAL_UNLESS(!chain.Certificates.empty(), "SignaturesEntity with no certificates cannot come from the Store.");
    const Ent::Certificate& signer = chain.Certificates.front();
    setWide(entry, "Signature-Subject", signer.Subject);
    if (chain.Certificates.size() > 1) setWide(entry, "Signature-Issuer", chain.Certificates[1].Subject);
    setDate(entry, "Signature-Valid-From", signer.ValidFrom);
    setDate(entry, "Signature-Valid-To", signer.ValidTo);
}

bool addLocation(CMimeBody& entry, const Ent::LocationsEntity& location)
{
    CMimeBody* part = entry.createPart();
    if (part == nullptr) return false;
    setContentType(*part, MimeContentType::ClientFileLocation);
    setWide(*part, "File-Location", location.Location);
    setDate(*part, "File-Created", location.Created, kBeforeEpochDate);
    setDate(*part, "File-Last-Modified", location.LastModified, kBeforeEpochDate);
    setWide(*part, "File-Owner", location.Owner);
    return true;
}

}  // namespace

bool MimeWriter::setMimeInventoryInfo(const VL::Store::ScanStoreReader& scan,
                                      const VL::Store::MonitorStoreReader& monitor, std::int64_t inventoryTime)
{
    VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"- Start MIME inventory preparation.");
    const auto files = scan.select<Ent::InventoryEntity>();
    if (files.empty()) {
        VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"- No MIME inventory are available.");
        return true;
    }
    CMimeBody* inventory = _message.createPart();
    if (inventory == nullptr) return false;
    setContentType(*inventory, MimeContentType::ClientInventory);
    setDate(*inventory, "Inventory-Created", inventoryTime);
    setBool(*inventory, "Clear-Inventory-First", true);
    inventory->generateBoundary();

    std::int32_t written = 0;
    for (const auto& file : files) {
        const auto locations = scan.selectByHash<Ent::LocationsEntity>(file->Hash);
        if (locations.empty()) {
            VL_LOG(LogLevel::ERROR, LogCategory::HTTP,
                   L"We have InventoryEntity without locations for hash '%s'. This is not possible. Skipping...",
                   file->Hash);
            continue;
        }
        const auto attributes = scan.selectEntity<Ent::FileAttributesEntity>(file->Hash);
        const auto chains = scan.selectByHash<Ent::SignaturesEntity>(file->Hash);

        CMimeBody* entry = inventory->createPart();
        if (entry == nullptr) return false;
        setContentType(*entry, MimeContentType::ClientInventoryEntry);
        setWide(*entry, "File-Hash", file->Hash);
        setNumber(*entry, "File-Size", file->FileSize);
        setEnum(*entry, "File-Type", file->FileType);
        if (attributes) setAttributes(*entry, *attributes);
        setTags(*entry, monitor.selectByHash<Ent::TrustedHashesEntity>(file->Hash));
        if (!chains.empty()) setSignature(*entry, *chains.front());
        entry->generateBoundary();
        for (const auto& location : locations) {
            if (!addLocation(*entry, *location)) return false;
        }
        ++written;
    }
    VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"- Report inventory counter: %d", written);
    return true;
}

}  // namespace VL::MIME
