#include "Keelhold/MIME/MimeInventoryStream.h"

#include "Keelhold/MIME/MimeOutput.h"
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

void addLocation(CMimeBody& entry, const Ent::LocationsEntity& location)
{
    CMimeBody& part = *entry.createPart();
    setContentType(part, MimeContentType::ClientFileLocation);
    setWide(part, "File-Location", location.Location);
    setDate(part, "File-Created", location.Created, kBeforeEpochDate);
    setDate(part, "File-Last-Modified", location.LastModified, kBeforeEpochDate);
    setWide(part, "File-Owner", location.Owner);
}

}  // namespace

MimeInventoryStream::MimeInventoryStream(CMimeBody& part, CMimeBoundary& boundaries,
                                         std::unique_ptr<VL::DBAdapter::InventoryCursor> cursor,
                                         const VL::DBAdapter::InventoryCursor::Entry& first,
                                         const VL::Store::MonitorStoreReader& monitor)
    : _part(part),
      _boundaries(boundaries),
      _cursor(std::move(cursor)),
      _file(first),
      _monitor(monitor),
      // A failed read is no reason to leave the tags out: then every file is looked up.
      _trustedKnown(monitor.readTrustedHashes(_trusted))
{
}

bool MimeInventoryStream::write(MimeOutput& output)
{
    std::string& out = output.buffer();
    CMimeBody entry;
    if (!nextEntry(entry)) {
        if (_cursor->failed()) return false;
        // Not one file with a location: the part is written without entries.
        _part.store(out);
    } else {
        const std::string boundary = _part.getBoundary();
        _part.storeOpening(out);
        do {
            CMimeBody::storeDelimiter(out, boundary);
            entry.store(out);
            output.flushIfFull();
        } while (nextEntry(entry));
        if (_cursor->failed()) return false;
        CMimeBody::storeClosing(out, boundary);
    }
    VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"- Report inventory counter: %d", _written);
    return true;
}

bool MimeInventoryStream::nextEntry(CMimeBody& entry)
{
    for (;;) {
        if (!_pending && !_cursor->next(_file)) return false;
        _pending = false;
        if (!_file.locations.empty()) break;
        VL_LOG(LogLevel::ERROR, LogCategory::HTTP,
               L"We have InventoryEntity without locations for hash '%s'. This is not possible. Skipping...",
               _file.file.Hash);
    }
    entry.clear();
    buildEntry(_file, entry);
    ++_written;
    return true;
}

void MimeInventoryStream::buildEntry(const VL::DBAdapter::InventoryCursor::Entry& file, CMimeBody& entry)
{
    setContentType(entry, MimeContentType::ClientInventoryEntry);
    setWide(entry, "File-Hash", file.file.Hash);
    setNumber(entry, "File-Size", file.file.FileSize);
    setEnum(entry, "File-Type", file.file.FileType);
    if (file.hasAttributes) setAttributes(entry, file.attributes);
    if (!_trustedKnown || _trusted.mayHold(file.file.Hash)) {
        setTags(entry, _monitor.selectByHash<Ent::TrustedHashesEntity>(file.file.Hash));
    }
    if (!file.firstChain.Certificates.empty()) setSignature(entry, file.firstChain);
    // Every entry is built in the same part object: its boundary must come from the message.
    entry.generateBoundary(_boundaries);
    for (const auto& location : file.locations) addLocation(entry, location);
}

}  // namespace VL::MIME
