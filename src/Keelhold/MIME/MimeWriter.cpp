#include "Keelhold/MIME/MimeWriter.h"

#include "Keelhold/MIME/MimeDebugCopy.h"
#include "Keelhold/MIME/MimeWriterFields.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

#include <atomic>

namespace VL::MIME {

using VL::Enums::LogLevel;
using VL::Enums::MimeContentType;
using namespace Fields;

namespace {

std::atomic<const VL::SystemInformation*>& informationSlot()
{
    static std::atomic<const VL::SystemInformation*> slot{nullptr};
    return slot;
}

constexpr const char* kPreamble = "This is a message with multiple parts in MIME format.\r\n\r\n";
constexpr const char* kTextPart =
    "This is a proprietary message format used to transfer\r\n"
    "policies, reports and attached data between VL client\r\n"
    "and server.\r\n";

}  // namespace

void setSystemInformationSource(const VL::SystemInformation* information)
{
    informationSlot().store(information);
}

const VL::SystemInformation* systemInformationSource()
{
    return informationSlot().load();
}

MimeWriter::MimeWriter(const VL::SystemInformation* information) : _information(information) {}

MimeWriter::~MimeWriter() = default;

bool MimeWriter::writeMessageHeader()
{
    _message.setField("MIME-Version", "1.0");
    _message.setField("VLMX-Transfer-Format-Version", "2.1");
    setContentType(_message, MimeContentType::MultipartMixed);
    _message.generateBoundary();
    _message.setContent(kPreamble);
    CMimeBody* text = _message.createPart();
    if (text == nullptr) return false;
    setContentType(*text, MimeContentType::TextPlain);
    text->setContent(kTextPart);
    return true;
}

bool MimeWriter::setMimeVirtualInventoryEntry(const std::wstring& hash)
{
    CMimeBody* inventory = _message.createPart();
    if (inventory == nullptr) return false;
    setContentType(*inventory, MimeContentType::ClientInventory);
    setBool(*inventory, "Clear-Inventory-First", true);
    inventory->generateBoundary();
    CMimeBody* entry = inventory->createPart();
    if (entry == nullptr) return false;
    setContentType(*entry, MimeContentType::ClientInventoryEntry);
    setWide(*entry, "File-Hash", hash);
    return true;
}

bool MimeWriter::finalize(std::ostream* out, const std::wstring& userUuid, bool debugCopy)
{
    if (out == nullptr) {
        _message.clear();
        return false;
    }
    // A growing string instead of a buffer sized by getLength: the same bytes, one walk less.
    std::string bytes;
    const std::int64_t written = _message.store(bytes);
    _message.clear();
    if (written < 1) return false;
    out->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (debugCopy) {
        const std::filesystem::path path = debugCopyPath(userUuid);
        if (!path.empty()) {
            VL_LOG(LogLevel::INFO, LogCategory::HTTP,
                   L"TODO: writing the MIME output to '%s'. This is only temporary for debugging",
                   fromUtf8(path.string()));
            writeDebugCopy(path, bytes);
        }
    }
    // A stream that refused the bytes is no request body.
    return static_cast<bool>(*out);
}

std::filesystem::path MimeWriter::debugCopyPath(const std::wstring& userUuid)
{
    return debugCopyFile(L"MimeUpload_", userUuid);
}

}  // namespace VL::MIME
