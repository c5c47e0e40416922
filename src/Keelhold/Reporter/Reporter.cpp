#include "Keelhold/Reporter/Reporter.h"

#include "Keelhold/MIME/MimeWriter.h"
#include "Keelhold/Reporter/AcceptedReports.h"
#include "Keelhold/Reporter/ReportCache.h"
#include "Keelhold/Transfer/ProxySelector.h"
#include "Keelhold/Transfer/Response.h"
#include "Keelhold/Transfer/ServerUrls.h"
#include "Keelhold/Transfer/Transfer.h"
#include "Platform/Clock/Clock.h"
#include "VlAgentCommon/Logger/Logger.h"

#include <algorithm>

namespace VL::Reporter {

namespace {

using VL::Enums::LogLevel;
namespace E = VL::DBAdapter::Entities;

constexpr std::int32_t Accepted = 204;

bool writeReport(const VL::MIME::MimeWriter::EventList& events, const std::wstring& userUuid, std::ostream& body,
                 std::int64_t& largestEventId)
{
    VL::MIME::MimeWriter writer;
    if (!writer.writeMessageHeader()) {
        return false;
    }
    if (!writer.setMimeEventInfo(events, largestEventId)) {
        writer.finalize(nullptr, userUuid, false);
        return false;
    }
    return writer.finalize(&body, userUuid, true);
}

void logFailedDeletion(const std::wstring& userUuid, int reported, int deleted)
{
    VL_LOG(LogLevel::ERROR, LogCategory::HTTP,
           L"Couldn't delete already reported events for user '%s'. Events for report = %d; Tried to delete = %d.",
           userUuid, reported, deleted);
}

// The user's reportable rows, read and locked in one write: no event is counted into a row once
// it may have gone out, so a row that a killed process sent (perhaps accepted) goes out again
// only as it was, and later events of the same kind get rows of their own. When the lock cannot
// be written (a full disk), the rows are read and sent unlocked (`locked` false): AcceptedReports
// still takes out only what was reported. The rows' pages stay in `cache` for their deletion.
AcceptedReports::EventList selectAndLock(VL::Store::MonitorStore& monitor, const std::wstring& userUuid,
                                         std::int64_t now, ReportCache& cache, bool& locked)
{
    locked = false;
    {
        VL::Store::MonitorStoreWriter writer(monitor);
        cache.enlarge(writer);
        auto rows = writer.uncommittedReader().selectOlder(userUuid, now);
        if (rows.empty()) {
            cache.giveBack(writer);
            return rows;
        }
        std::int64_t largest = 0;
        for (const auto& row : rows) {
            largest = std::max(largest, row->EventID);
        }
        if (writer.lockForReport(userUuid, largest) >= 0 && writer.commit()) {
            locked = true;
            return rows;
        }
    }
    VL_LOG(LogLevel::WARN, LogCategory::HTTP,
           L"The events to report for user '%s' could not be locked; like events may still be counted into them.",
           userUuid);
    return VL::Store::MonitorStoreReader(monitor, false).selectOlder(userUuid, now);
}

}  // namespace

bool Reporter::reportEvents(const VL::Store::MainStoreReader& mainReader,
                            const VL::Store::MonitorStoreReader& monitorReader, const std::wstring& userUuid)
{
    if (userUuid.empty()) {
        return false;
    }
    const auto row = mainReader.selectSettingsEntityByUUIDOrSID(userUuid);
    if (!row) {
        return false;
    }
    VL::Store::MonitorStore& monitor = monitorReader.store();
    AcceptedReports& accepted = AcceptedReports::instance();
    const std::int64_t now = VL::Platform::Clock::current().nowSeconds();
    if (accepted.pending(monitor, userUuid)) {
        // An accepted report whose rows are still stored: out with them first, or nothing is
        // sent, so the server never counts them twice.
        int deleted = -1;
        if (!accepted.settle(monitor, userUuid, deleted)) {
            logFailedDeletion(userUuid, 0, deleted);
            return false;
        }
    }
    ReportCache cache(monitor);
    bool locked = false;
    const auto events = selectAndLock(monitor, userUuid, now, cache, locked);
    if (events.empty()) {
        return true;
    }
    const std::wstring url = VL::Transfer::buildReportsUrl(*row);
    if (url.empty()) {
        return false;
    }
    VL::Transfer::TransferRequest request;
    std::int64_t largestEventId = 0;
    if (!writeReport(events, userUuid, request.requestBody, largestEventId)) {
        return false;
    }
    request.url = VL::Transfer::narrowUrl(url);
    request.method = VL::Transfer::MethodPost;
    request.redirectLimit = 1;
    VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"Trying to report events for user \"%s\" to url \"%S\".", row->UserName,
           request.url);
    if (VL::Transfer::ProxySelector* selector = VL::Transfer::activeProxySelector()) {
        selector->getProxySettings(request.proxy, request.proxyCredentials);
    }
    VL::Transfer::Transfer().send(request);

    if (request.responseCode < 1) {
        // No answer at all: this asks the proxy selector for a new search.
        VL::Transfer::Response::unexpectedResponse(request, Accepted);
        return false;
    }
    const bool wasAccepted = request.responseCode == Accepted;
    if (wasAccepted) {
        accepted.remember(monitor, userUuid, events, locked);
        int deleted = -1;
        if (!accepted.settle(monitor, userUuid, deleted)) {
            logFailedDeletion(userUuid, static_cast<int>(events.size()), deleted);
            return false;
        }
        VL_LOG(LogLevel::DEBUG, LogCategory::HTTP,
               L"Successfully deleted the reported events for user '%s'. Deleted entities = %d.", userUuid, deleted);
    }
    bool updated = false;
    {
        VL::Store::MainStoreWriter writer;
        const auto current = writer.uncommittedReader().selectSettingsEntityByUUIDOrSID(userUuid);
        if (!current) {
            return false;
        }
        auto copy = E::makeSettingsEntityCopy(*current);
        if (wasAccepted) {
            copy->LastEventReport = request.responseTime;
        }
        updated = VL::Transfer::Response::updateSettings(writer, std::move(copy), *row, request);
    }
    if (!wasAccepted) {
        VL::Transfer::Response::unexpectedResponse(request, Accepted);
        return false;
    }
    return updated;
}

}  // namespace VL::Reporter
