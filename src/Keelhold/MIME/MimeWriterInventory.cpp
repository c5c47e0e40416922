// The inventory part: its fields now, its entries (one per distinct scanned file) when the
// message is written.
#include "Keelhold/MIME/MimeWriter.h"

#include "Keelhold/MIME/MimeInventoryStream.h"
#include "Keelhold/MIME/MimeWriterFields.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::MIME {

using VL::Enums::LogLevel;
using VL::Enums::MimeContentType;
using namespace Fields;

bool MimeWriter::setMimeInventoryInfo(const VL::Store::ScanStoreReader& scan,
                                      const VL::Store::MonitorStoreReader& monitor, std::int64_t inventoryTime)
{
    VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"- Start MIME inventory preparation.");
    auto cursor = scan.inventoryCursor();
    VL::DBAdapter::InventoryCursor::Entry first;
    if (!cursor->next(first)) {
        // An inventory that cannot be read is not sent as an empty one.
        if (cursor->failed()) return false;
        VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"- No MIME inventory are available.");
        return true;
    }
    CMimeBody* inventory = _message.createPart();
    if (inventory == nullptr) return false;
    setContentType(*inventory, MimeContentType::ClientInventory);
    setDate(*inventory, "Inventory-Created", inventoryTime);
    setBool(*inventory, "Clear-Inventory-First", true);
    inventory->generateBoundary(_boundaries);
    _inventories.push_back(
        std::make_unique<MimeInventoryStream>(*inventory, _boundaries, std::move(cursor), first, monitor));
    return true;
}

}  // namespace VL::MIME
