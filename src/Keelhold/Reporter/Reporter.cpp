#include "Keelhold/Reporter/Reporter.h"

#include "Keelhold/MIME/MimeWriter.h"
#include "Keelhold/Transfer/ProxySelector.h"
#include "Keelhold/Transfer/Response.h"
#include "Keelhold/Transfer/ServerUrls.h"
#include "Keelhold/Transfer/Transfer.h"
#include "Platform/Clock/Clock.h"
#include "VlAgentCommon/Logger/Logger.h"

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

// Deletes the reported rows in one write. A failed deletion (-1) or one that removed more rows
// than were reported (rows merged or added meanwhile) is rolled back: the rows go out again.
bool deleteReported(const std::wstring& userUuid, std::int64_t largestEventId, int reported)
{
    int deleted = -1;
    bool committed = false;
    {
        VL::Store::MonitorStoreWriter writer;
        if (writer.store().isInWritingState()) {
            deleted = writer.deleteOlder(userUuid, largestEventId);
        }
        if (deleted >= 0 && deleted <= reported) {
            committed = writer.commit();
        }
    }
    if (!committed) {
        VL_LOG(LogLevel::ERROR, LogCategory::HTTP,
               L"Couldn't delete already reported events for user '%s'. Events for report = %d; Tried to delete = %d.",
               userUuid, reported, deleted);
        return false;
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::HTTP,
           L"Successfully deleted the reported events for user '%s'. Deleted entities = %d.", userUuid, deleted);
    return true;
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
    const auto events = monitorReader.selectOlder(userUuid, VL::Platform::Clock::current().nowSeconds());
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
    const bool accepted = request.responseCode == Accepted;
    if (accepted && !deleteReported(userUuid, largestEventId, static_cast<int>(events.size()))) {
        return false;
    }
    bool updated = false;
    {
        VL::Store::MainStoreWriter writer;
        const auto current = writer.uncommittedReader().selectSettingsEntityByUUIDOrSID(userUuid);
        if (!current) {
            return false;
        }
        auto copy = E::makeSettingsEntityCopy(*current);
        if (accepted) {
            copy->LastEventReport = request.responseTime;
        }
        updated = VL::Transfer::Response::updateSettings(writer, std::move(copy), *row, request);
    }
    if (!accepted) {
        VL::Transfer::Response::unexpectedResponse(request, Accepted);
        return false;
    }
    return updated;
}

}  // namespace VL::Reporter
