/*
 * Writes a report part with one entry part per event, made just before it is stored, so the
 * message never holds all entries at once. write puts out the opening, then a delimiter and entry
 * for each event, then the closing, and the buffer is handed on between entries.
 */
#include "Keelhold/MIME/MimeReportStream.h"

#include "Keelhold/MIME/MimeOutput.h"
#include "Keelhold/MIME/MimeWriterFields.h"

namespace VL::MIME {

using VL::Enums::MimeContentType;
using namespace Fields;

// The range is half-open and must lie within the list, as write indexes it unchecked. `part` is
// held by reference and must outlive the stream.
MimeReportStream::MimeReportStream(CMimeBody& part, std::shared_ptr<const EventList> events, std::size_t begin,
                                   std::size_t end)
    : _part(part), _events(std::move(events)), _begin(begin), _end(end)
{
}

void MimeReportStream::buildEntry(const VL::DBAdapter::Entities::EventsEntity& event, CMimeBody& entry)
{
    setContentType(entry, MimeContentType::ReportEntry);
    setDate(entry, "Time-Of-First-Event", event.TimeOfFirstEvent);
    setNumber(entry, "Number-Of-Events", event.NumberOfEvents);
    setWide(entry, "File-Hash", event.FileHash);
    setWide(entry, "Process-Owner", event.ProcessOwner);
    setWide(entry, "Process-Commandline", event.ProcessCommandline);   // CR and LF become blanks
    setWide(entry, "Execution-Environment", event.ExecutionEnvironment);
    setWide(entry, "Applied-Rule", event.AppliedRule);
    setWide(entry, "Applied-Rule-Description", event.AppliedRuleDescription);
    setEnum(entry, "Applied-Action", event.AppliedAction);
    setWide(entry, "File-Location", event.FileLocation);
    setDate(entry, "File-Created", event.FileCreated, kBeforeEpochDate);
    setDate(entry, "File-Last-Modified", event.FileLastModified, kBeforeEpochDate);
    setWide(entry, "File-Owner", event.FileOwner);
    setList(entry, "Tags", event.Tags);
}

bool MimeReportStream::write(MimeOutput& output) const
{
    std::string& out = output.buffer();
    const std::string boundary = _part.getBoundary();
    if (_part.storeOpening(out) < 0) return false;
    CMimeBody entry;
    for (std::size_t i = _begin; i < _end; ++i) {
        const auto& event = (*_events)[i];
        // Null events get no delimiter either, so no empty part appears.
        if (!event) continue;
        // One body object serves all entries; without clearing, fields of the previous event could
        // remain.
        entry.clear();
        buildEntry(*event, entry);
        CMimeBody::storeDelimiter(out, boundary);
        if (entry.store(out) < 0) return false;
        output.flushIfFull();
    }
    // What is left in the buffer awaits the caller's flush().
    CMimeBody::storeClosing(out, boundary);
    return true;
}

}  // namespace VL::MIME
