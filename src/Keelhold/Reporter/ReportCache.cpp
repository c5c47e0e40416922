/*
 * Saves the store writer's cache setting, replaces it with a larger one and later restores it,
 * with _enlarged telling whether a restore is still due.
 */
#include "Keelhold/Reporter/ReportCache.h"

#include <exception>

#include "Keelhold/Reporter/AcceptedReports.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::Reporter {

using VL::Enums::LogLevel;

ReportCache::~ReportCache()
{
    if (!_enlarged) return;
    try {
        VL::Store::MonitorStoreWriter writer(_store);
        giveBack(writer);
    } catch (const std::exception& e) {
        // A store that is gone or closing: its writer connection and cache go with it.
        VL_LOG(LogLevel::DEBUG, LogCategory::HTTP, L"The report's page cache was not given back: %S", e.what());
    }
}

void ReportCache::enlarge(VL::Store::MonitorStoreWriter& writer)
{
    if (_enlarged) return;
    // The old setting must be read before it is replaced. If either step fails, _enlarged stays
    // false and nothing is restored later.
    _enlarged = writer.store().writerCacheSetting(_previous) &&
                writer.store().setWriterCacheSetting(-AcceptedReports::ReportCacheKiB);
}

void ReportCache::giveBack(VL::Store::MonitorStoreWriter& writer)
{
    // Cleared only on success, so the destructor tries a failed restore once more.
    if (_enlarged && writer.store().setWriterCacheSetting(_previous)) _enlarged = false;
}

}  // namespace VL::Reporter
