#pragma once
// The entries of one report part, made while the message is written: one entry part is built,
// written out and cleared per event, so a report of any size holds one entry part at a time
// instead of a tree of them. The bytes are those of a report part that held every entry.
#include <cstddef>
#include <memory>
#include <vector>

#include "Keelhold/MIME/CMimeBody.h"
#include "VlAgentCommon/DBAdapter/Entities/MonitorEntities.h"

namespace VL::MIME {

class MimeOutput;

class MimeReportStream {
public:
    using EventList = std::vector<std::shared_ptr<VL::DBAdapter::Entities::EventsEntity>>;

    // `part` is the report part (fields and boundary set, no children); its entries are the
    // events [begin, end) of `events`, which the stream shares.
    MimeReportStream(CMimeBody& part, std::shared_ptr<const EventList> events, std::size_t begin, std::size_t end);
    MimeReportStream(const MimeReportStream&) = delete;
    MimeReportStream& operator=(const MimeReportStream&) = delete;

    const CMimeBody* part() const { return &_part; }
    // Appends the report part with all its entries, handing the output on as it fills.
    bool write(MimeOutput& output) const;

    // The entry part of one event.
    static void buildEntry(const VL::DBAdapter::Entities::EventsEntity& event, CMimeBody& entry);

private:
    CMimeBody& _part;
    std::shared_ptr<const EventList> _events;
    std::size_t _begin;
    std::size_t _end;
};

}  // namespace VL::MIME
