#pragma once
// Builds the message bodies the agent sends to the management server (client information,
// inventory upload, event report, one-file inventory query) and writes them into a request
// body. One writer makes one message on the calling thread: writeMessageHeader first, then any
// of the set* parts, then finalize exactly once (which empties the message).
//
// Every header value written here passes through one filter: CR, LF and the other control
// characters below a space except TAB become a space, so no store text (a file name, a command
// line) can end a header line early and forge fields or parts.
#include "Keelhold/MIME/CMimeBoundary.h"
#include "Keelhold/MIME/CMimeMessage.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Store/StoreReader.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace VL {
struct SystemInformation;
}

namespace VL::MIME {

class MimeInventoryStream;
class MimeOutput;
class MimeReportStream;

// The machine facts of the client-information part: registered once by ServiceGlobals, read
// by every writer built afterwards (nullptr: those fields are left out). The record must
// outlive the writers that use it.
void setSystemInformationSource(const VL::SystemInformation* information);
const VL::SystemInformation* systemInformationSource();

class MimeWriter {
public:
    using EventList = std::vector<std::shared_ptr<VL::DBAdapter::Entities::EventsEntity>>;

    explicit MimeWriter(const VL::SystemInformation* information = systemInformationSource());
    ~MimeWriter();
    MimeWriter(const MimeWriter&) = delete;
    MimeWriter& operator=(const MimeWriter&) = delete;

    // Root fields, preamble and the text part.
    bool writeMessageHeader();
    // The client-information part of `user` (UUID or SID). lastLogonTime <= 0 is unknown;
    // stateOverride Undefined takes the row's ClientState. False without the user's row.
    bool setMimeClientInfo(const VL::Store::MainStoreReader& reader, const std::wstring& user,
                           std::int64_t lastLogonTime, VL::Enums::ClientState stateOverride);
    // The inventory part: one entry per scanned file that has locations. The entries are read
    // and written by finalize, one at a time, so both readers must live until then. False when
    // the scan store could not be read.
    bool setMimeInventoryInfo(const VL::Store::ScanStoreReader& scan, const VL::Store::MonitorStoreReader& monitor,
                              std::int64_t inventoryTime);
    // Report parts for `events` (in grouping order); raises largestEventId to the largest
    // EventID written. The writer keeps its own copy of the list; the entry parts are made by
    // finalize, one at a time.
    bool setMimeEventInfo(const EventList& events, std::int64_t& largestEventId);
    // The one-file query: an inventory part with one entry that carries only the file's hash
    // (left out when empty); the entry gets no boundary and no children.
    bool setMimeVirtualInventoryEntry(const std::wstring& hash);

    // Appends the serialized message to `out` and, with debugCopy, writes the same bytes to
    // debugCopyPath(userUuid). Empties the message in every case; false for a null stream, a
    // message that gives no bytes, or stores that could not be read to the end (then `out` and
    // the copy may hold the first part of the message).
    bool finalize(std::ostream* out, const std::wstring& userUuid, bool debugCopy);

    // The message as built so far; inventory and report entries are only made by finalize.
    const CMimeMessage& message() const { return _message; }

    // <install folder>/vl_logs/MimeUpload_<uuid>.txt as a Linux path; empty when there is no
    // install folder or the UUID could leave the folder (a separator, "..", a control character).
    static std::filesystem::path debugCopyPath(const std::wstring& userUuid);

private:
    bool writeMessage(MimeOutput& output);
    // The stream that writes `part`, when its children are made while it is written.
    MimeInventoryStream* inventoryOf(const CMimeBody* part) const;
    MimeReportStream* reportOf(const CMimeBody* part) const;
    void clear();

    const VL::SystemInformation* _information;
    CMimeBoundary _boundaries;  // of every part of the message, its streamed entries too
    CMimeMessage _message;
    // After the message: they refer to its parts.
    std::vector<std::unique_ptr<MimeInventoryStream>> _inventories;
    std::vector<std::unique_ptr<MimeReportStream>> _reports;
};

}  // namespace VL::MIME
