// The report parts: execution events grouped by their reporting window and the policy and
// machine state they were recorded under, one entry part per event (made by finalize).
#include "Keelhold/MIME/MimeWriter.h"

#include "Keelhold/MIME/MimeReportStream.h"
#include "Keelhold/MIME/MimeWriterFields.h"
#include "VlAgentCommon/Logger/Logger.h"

#include <algorithm>

namespace VL::MIME {

using VL::Enums::LogLevel;
using VL::Enums::MimeContentType;
using namespace Fields;
namespace Ent = VL::DBAdapter::Entities;

namespace {

// Compares the reporting window and every value that openReport writes into the report's header. A
// field added there must be added here too, or events with different values would share a report
// that states only the first one's.
bool sameReport(const Ent::EventsEntity& a, const Ent::EventsEntity& b)
{
    return a.ReportWindowStart == b.ReportWindowStart && a.ReportWindowEnd == b.ReportWindowEnd &&
           a.PolicyUUID == b.PolicyUUID && a.PolicyDescription == b.PolicyDescription &&
           a.ClientState == b.ClientState && a.AppliedLockdownMode == b.AppliedLockdownMode &&
           a.UsingPreemptiveKernelModeAccessPrevention == b.UsingPreemptiveKernelModeAccessPrevention &&
           a.TimeZoneOffsetMinutes == b.TimeZoneOffsetMinutes &&
           a.TimeZoneDSTOffsetMinutes == b.TimeZoneDSTOffsetMinutes && a.IPAddressList == b.IPAddressList;
}

// Takes the header values from the first event of the group. The returned part belongs to the
// message and stays without children, since its entries are written later between the boundary
// generated here.
CMimeBody* openReport(CMimeMessage& message, CMimeBoundary& boundaries, const Ent::EventsEntity& event)
{
    CMimeBody* report = message.createPart();
    if (report == nullptr) return nullptr;
    setContentType(*report, MimeContentType::Report);
    setWide(*report, "Policy-UUID", event.PolicyUUID);
    setWide(*report, "Policy-Description", event.PolicyDescription);
    setEnum(*report, "Client-State", event.ClientState);
    setEnum(*report, "Applied-Lockdown-Mode", event.AppliedLockdownMode);
    setBool(*report, "Using-Preemptive-Kernel-Mode-Access-Prevention", event.UsingPreemptiveKernelModeAccessPrevention);
    setNumber(*report, "TimeZone-Offset-Minutes", event.TimeZoneOffsetMinutes);
    setNumber(*report, "TimeZone-DST-Offset-Minutes", event.TimeZoneDSTOffsetMinutes);
    setList(*report, "IP-Address-List", event.IPAddressList);
    report->generateBoundary(boundaries);
    return report;
}

}  // namespace

bool MimeWriter::setMimeEventInfo(const EventList& events, std::int64_t& largestEventId)
{
    VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"- Start MIME events preparation.");
    if (events.empty()) {
        VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"- No MIME events are available.");
        return true;
    }
    // The writer's own copy of the list: the entries are made by finalize.
    auto list = std::make_shared<const EventList>(events);
    CMimeBody* report = nullptr;
    const Ent::EventsEntity* opener = nullptr;
    std::size_t reportStart = 0;
    std::int64_t rows = 0;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const auto& event = (*list)[i];
        // Null entries are skipped but stay in the list, so the ranges below can span them.
        if (!event) continue;
        // Only neighbours are grouped, by comparison with the event that opened the report. Events
        // of kinds A, A, B, A give three reports, not two, which is why the caller's order
        // matters.
        if (opener == nullptr || !sameReport(*opener, *event)) {
            if (opener == nullptr || opener->ReportWindowStart != event->ReportWindowStart ||
                opener->ReportWindowEnd != event->ReportWindowEnd) {
                VL_LOG(LogLevel::DEBUG, LogCategory::HTTP, L"- Reporting events in the time period: %lld - %lld",
                       event->ReportWindowStart, event->ReportWindowEnd);
            }
            // The finished report gets the range up to, but not including, this event. With five
            // events where the first two match and the last three match, the streams cover [0, 2)
            // and [2, 5).
            if (report != nullptr) _reports.push_back(std::make_unique<MimeReportStream>(*report, list, reportStart, i));
            report = openReport(_message, _boundaries, *event);
            if (report == nullptr) return false;
            // A raw pointer is enough, as the shared list keeps the event alive.
            opener = event.get();
            reportStart = i;
        }
        // Raised while the report is only being prepared. The events have not been written yet, so
        // the value says something about sent events only after finalize has succeeded.
        largestEventId = std::max(largestEventId, event->EventID);
        // One row can stand for several events: rows with NumberOfEvents 3 and 4 count as 2 rows
        // and a total of 7.
        total += event->NumberOfEvents;
        ++rows;
    }
    // The loop closes a report only when the next one opens, so the last is closed here. If every
    // entry was null there is none.
    if (report != nullptr) {
        _reports.push_back(std::make_unique<MimeReportStream>(*report, list, reportStart, list->size()));
    }
    VL_LOG(LogLevel::INFO, LogCategory::HTTP,
           L"- Reported events counter = %lld. Number of events before aggregation = %lld.", rows, total);
    return true;
}

}  // namespace VL::MIME
