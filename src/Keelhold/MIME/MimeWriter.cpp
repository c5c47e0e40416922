/*
 * Assembles a multipart message as a tree of parts and serializes it into a request stream. Small
 * parts sit complete in the tree, while inventory and report parts are there without their
 * entries, each paired with a stream object that produces the entries during output. finalize
 * wraps the target in a MimeOutput, and writeMessage then either stores the whole tree or walks
 * the root's children and lets the matching stream write its part. The tree and the streams are
 * emptied afterwards. The machine facts come from one process-wide pointer that a writer picks up
 * when it is constructed.
 */
#include "Keelhold/MIME/MimeWriter.h"

#include "Keelhold/MIME/MimeDebugCopy.h"
#include "Keelhold/MIME/MimeInventoryStream.h"
#include "Keelhold/MIME/MimeOutput.h"
#include "Keelhold/MIME/MimeReportStream.h"
#include "Keelhold/MIME/MimeWriterFields.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

#include <atomic>

namespace VL::MIME {

using VL::Enums::LogLevel;
using VL::Enums::MimeContentType;
using namespace Fields;

namespace {

// The slot is a local static, so it is initialized on first use, even when another static
// initializer asks for it. Being atomic, it can be set and read from different threads.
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

void MimeWriter::clear()
{
    // The streams go first because they refer to parts that the message owns.
    _inventories.clear();
    _reports.clear();
    _message.clear();
}

bool MimeWriter::writeMessageHeader()
{
    _message.setField("MIME-Version", "1.0");
    _message.setField("VLMX-Transfer-Format-Version", "2.1");
    setContentType(_message, MimeContentType::MultipartMixed);
    // The root needs its boundary before output: writeMessage reads it back to delimit the parts
    // around the streamed ones.
    _message.generateBoundary(_boundaries);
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
    inventory->generateBoundary(_boundaries);
    CMimeBody* entry = inventory->createPart();
    if (entry == nullptr) return false;
    setContentType(*entry, MimeContentType::ClientInventoryEntry);
    setWide(*entry, "File-Hash", hash);
    return true;
}

bool MimeWriter::finalize(std::ostream* out, const std::wstring& userUuid, bool debugCopy)
{
    if (out == nullptr) {
        clear();
        return false;
    }
    // An empty path stands for no copy, both when none was asked for and when debugCopyPath
    // refuses the UUID; the message itself is still written.
    const std::filesystem::path copyPath = debugCopy ? debugCopyPath(userUuid) : std::filesystem::path();
    MimeOutput output(*out, openDebugCopy(copyPath));
    // A stream that refused the bytes is no request body.
    const bool written = writeMessage(output) && output.flush() && output.written() > 0;
    // Clearing has to wait until the output is done, since the streams read their parts and stores
    // while writing. It also happens after a failure, so the same message can't be finalized
    // twice.
    clear();
    if (written && !copyPath.empty()) {
        VL_LOG(LogLevel::INFO, LogCategory::HTTP,
               L"TODO: writing the MIME output to '%s'. This is only temporary for debugging",
               fromUtf8(copyPath.string()));
    }
    return written;
}

// The whole message at once, or the root piece by piece around the inventory and report
// parts, whose entries are made while they are written.
bool MimeWriter::writeMessage(MimeOutput& output)
{
    // This is the output's own buffer, not a copy: text stored here and text written by the
    // streams land in one sequence.
    std::string& out = output.buffer();
    if (_inventories.empty() && _reports.empty()) return _message.store(out) > 0;
    const std::string boundary = _message.getBoundary();
    if (_message.storeOpening(out) < 0) return false;
    for (const auto& part : _message.getParts()) {
        CMimeBody::storeDelimiter(out, boundary);
        // Streams are matched by the address of their part, so parts keep the order in which they
        // were added, whether streamed or not.
        if (MimeInventoryStream* stream = inventoryOf(part.get())) {
            if (!stream->write(output)) return false;
        } else if (MimeReportStream* report = reportOf(part.get())) {
            if (!report->write(output)) return false;
        } else if (part->store(out) < 0) {
            return false;
        }
        // Checked after each part, so a part stored whole is in the buffer completely before any
        // of it is passed on.
        output.flushIfFull();
    }
    CMimeBody::storeClosing(out, boundary);
    return true;
}

MimeInventoryStream* MimeWriter::inventoryOf(const CMimeBody* part) const
{
    for (const auto& stream : _inventories) {
        if (stream->part() == part) return stream.get();
    }
    return nullptr;
}

MimeReportStream* MimeWriter::reportOf(const CMimeBody* part) const
{
    for (const auto& stream : _reports) {
        if (stream->part() == part) return stream.get();
    }
    return nullptr;
}

std::filesystem::path MimeWriter::debugCopyPath(const std::wstring& userUuid)
{
    return debugCopyFile(L"MimeUpload_", userUuid);
}

}  // namespace VL::MIME
