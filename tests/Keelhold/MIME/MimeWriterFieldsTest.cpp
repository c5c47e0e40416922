// Field values of the writer's parts, read back from the wire through the MIME model.
#include "MimeWriterWorld.h"
#include "support/LogLines.h"

#include <gtest/gtest.h>

namespace {

using namespace VL::Test;
using VL::MIME::MimeWriter;

class MimeWriterFields : public WriterWorld {
protected:
    // The message written with `fill` after the header, loaded back.
    template <class Fill>
    std::unique_ptr<CMimeMessage> roundTrip(Fill fill)
    {
        MimeWriter writer(&system);
        EXPECT_TRUE(writer.writeMessageHeader());
        fill(writer);
        return loadBack(finish(writer));
    }

    std::unique_ptr<CMimeMessage> clientInfo(const std::wstring& user, std::int64_t lastLogon,
                                             En::ClientState state = En::ClientState::Undefined)
    {
        return roundTrip([&](MimeWriter& writer) {
            VL::Store::MainStoreReader reader(*main, false);
            EXPECT_TRUE(writer.setMimeClientInfo(reader, user, lastLogon, state));
        });
    }

    std::unique_ptr<CMimeMessage> inventory(std::vector<FileRows>& files)
    {
        addFiles(files);
        // The entries are read while the message is written: the readers live until then.
        VL::Store::ScanStoreReader scanReader(*scan, false);
        VL::Store::MonitorStoreReader monitorReader(*monitor, false);
        return roundTrip([&](MimeWriter& writer) {
            EXPECT_TRUE(writer.setMimeInventoryInfo(scanReader, monitorReader, 1468576801));
        });
    }

    static FileRows file(int n, std::vector<std::wstring> locations)
    {
        FileRows rows;
        rows.inventory = {hashNo(n), 100, En::FileType::DynamicLinkLibrary, En::SignatureStatus::None};
        for (auto& location : locations) rows.locations.push_back({0, L"", location, 1, 2, L"root"});
        return rows;
    }

    static const CMimeBody& part(const CMimeBody& body, std::size_t index) { return *body.getParts().at(index); }
};

TEST_F(MimeWriterFields, ClientInformationTable)
{
    struct Case {
        const char* name;
        std::wstring dnsDomain;
        bool systemRow;
        bool lockdownEnabled;
        En::ClientLockdownMode requested;
        std::int64_t lastLogon;
        En::ClientState override;
        std::string userName, domainName, lockdown, kernel, lastLogged, state;
    };
    const std::vector<Case> cases = {
        {"no DNS domain", L"", true, false, En::ClientLockdownMode::Enabled, 0, En::ClientState::Undefined,
         "alice", "WORKSTATION", "Disabled", "True", "<none>", "Connected"},
        {"DNS domain", L"corp.example.com", true, true, En::ClientLockdownMode::ReportedAsEnabled, -1,
         En::ClientState::NeverConnected, "WORKSTATION\\alice", "corp.example.com", "Reported-As-Enabled", "True",
         "<none>", "Never-Connected"},
        {"lockdown on without a mode", L"", true, true, En::ClientLockdownMode::Undefined, 1,
         En::ClientState::Undefined, "alice", "WORKSTATION", "<none>", "True", "Thu, 01 Jan 1970 00:00:01 UTC",
         "Connected"},
        {"no SYSTEM row", L"", false, true, En::ClientLockdownMode::Enabled, 0, En::ClientState::Undefined, "alice",
         "WORKSTATION", "Disabled", "False", "<none>", "Connected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            VL::Store::MainStoreWriter writer(*main);
            writer.deleteAll<Ent::SettingsEntity>();
            ASSERT_TRUE(writer.commit());
        }
        if (c.systemRow) {
            Ent::SettingsEntity systemSettings = systemRow();
            systemSettings.IsLockdownEnabled = c.lockdownEnabled;
            systemSettings.RequestedLockdownMode = c.requested;
            systemSettings.IsDriverEnabled = true;
            addUser(systemSettings);
        }
        Ent::SettingsEntity row = user(L"user-uuid", L"S-1-5-21-7");
        row.UserDnsDomain = c.dnsDomain;
        row.IsLockdownEnabled = !c.lockdownEnabled;   // the user's own row is never asked
        addUser(row);
        const auto message = clientInfo(L"S-1-5-21-7", c.lastLogon, c.override);
        const CMimeBody& info = part(*message, 1);
        EXPECT_EQ(valueOf(info, "User-Name"), c.userName);
        EXPECT_EQ(valueOf(info, "Domain-Name"), c.domainName);
        EXPECT_EQ(valueOf(info, "Applied-Lockdown-Mode"), c.lockdown);
        EXPECT_EQ(valueOf(info, "Using-Preemptive-Kernel-Mode-Access-Prevention"), c.kernel);
        EXPECT_EQ(valueOf(info, "User-Last-Logged-In"), c.lastLogged);
        EXPECT_EQ(valueOf(info, "Client-State"), c.state);
    }
}

TEST_F(MimeWriterFields, SystemUserUsesItsOwnRowAndAMissingUserFails)
{
    Ent::SettingsEntity systemSettings = systemRow();
    systemSettings.IsLockdownEnabled = true;
    systemSettings.RequestedLockdownMode = En::ClientLockdownMode::Enabled;
    addUser(systemSettings);
    const auto message = clientInfo(L"system-uuid", 0);
    EXPECT_EQ(valueOf(part(*message, 1), "Applied-Lockdown-Mode"), "Enabled");
    EXPECT_EQ(valueOf(part(*message, 1), "Using-Preemptive-Kernel-Mode-Access-Prevention"), "False");

    MimeWriter writer(&system);
    ASSERT_TRUE(writer.writeMessageHeader());
    VL::Store::MainStoreReader reader(*main, false);
    EXPECT_FALSE(writer.setMimeClientInfo(reader, L"nobody", 0, En::ClientState::Undefined));
    EXPECT_EQ(writer.message().getParts().size(), 1u);
}

TEST_F(MimeWriterFields, TimeZoneAndMissingMachineFacts)
{
    addUser(user(L"user-uuid", L"S-1-5-21-7"));
    ScopedEnv zone("TZ", "EST5EDT,M3.2.0,M11.1.0");
    MimeWriter writer(nullptr);   // no machine facts registered
    ASSERT_TRUE(writer.writeMessageHeader());
    VL::Store::MainStoreReader reader(*main, false);
    ASSERT_TRUE(writer.setMimeClientInfo(reader, L"user-uuid", 0, En::ClientState::Undefined));
    const auto message = loadBack(finish(writer));
    const CMimeBody& info = part(*message, 1);
    EXPECT_EQ(valueOf(info, "TimeZone-Offset-Minutes"), "-300");
    EXPECT_EQ(valueOf(info, "TimeZone-DST-Offset-Minutes"), "60");
    EXPECT_EQ(valueOf(info, "OS-Name"), "<none>");
    EXPECT_EQ(valueOf(info, "IP-Address-List"), "<none>");
    EXPECT_EQ(valueOf(info, "Runs-As-Addon-To"), "<none>");
}

TEST_F(MimeWriterFields, NonAsciiTextTravelsAsEncodedWords)
{
    Ent::SettingsEntity row = user(L"user-uuid", L"S-1-5-21-7");
    row.UserName = L"J\u00f6rg M\u00fcller";
    addUser(row);
    MimeWriter writer(&system);
    ASSERT_TRUE(writer.writeMessageHeader());
    VL::Store::MainStoreReader reader(*main, false);
    ASSERT_TRUE(writer.setMimeClientInfo(reader, L"user-uuid", 0, En::ClientState::Undefined));
    const std::string bytes = finish(writer);
    for (const unsigned char c : bytes) ASSERT_LT(c, 0x80) << "raw UTF-8 on the wire";
    const std::size_t at = bytes.find("User-Name: ");
    ASSERT_NE(at, std::string::npos);
    const std::string line = bytes.substr(at, bytes.find("\r\n", at) - at);
    // Both words in one encoded word, so the blank between them survives decoding.
    EXPECT_EQ(line, "User-Name: =?UTF-8?B?SsO2cmcgTcO8bGxlcg==?=");
    const auto message = loadBack(bytes);
    EXPECT_EQ(valueOf(part(*message, 1), "User-Name"), toUtf8(row.UserName));
    EXPECT_EQ(part(*message, 1).findField("User-Name")->getCharset(), "UTF-8");
}

TEST_F(MimeWriterFields, InventoryEntries)
{
    LogLines log;
    std::vector<FileRows> files;
    files.push_back(file(1, {L"C:\\one.dll"}));
    files.back().chains = {{{L"CN=Only", 1, 2}}};
    files.back().inventory.FileType = En::FileType::Undefined;
    files.push_back(file(2, {}));   // no location: left out
    files.push_back(file(3, {L"C:\\three.dll", L"C:\\copy\\three.dll"}));
    files.back().attributes = std::make_unique<Ent::FileAttributesEntity>();
    files.back().attributes->ProductName = L"Suite";
    const auto message = inventory(files);

    const CMimeBody& inventoryPart = part(*message, 1);
    ASSERT_EQ(inventoryPart.getParts().size(), 2u);
    const CMimeBody& one = part(inventoryPart, 0);
    EXPECT_EQ(valueOf(one, "File-Hash"), toUtf8(hashNo(1)));
    EXPECT_EQ(valueOf(one, "File-Type"), "<none>");
    EXPECT_EQ(valueOf(one, "Signature-Subject"), "CN=Only");
    EXPECT_EQ(valueOf(one, "Signature-Issuer"), "<none>");
    EXPECT_EQ(valueOf(one, "Product-Name"), "<none>");
    EXPECT_EQ(valueOf(one, "Tags"), "<none>");
    const CMimeBody& three = part(inventoryPart, 1);
    EXPECT_EQ(valueOf(three, "File-Type"), "Dynamic-Link-Library");
    EXPECT_EQ(valueOf(three, "Product-Name"), "Suite");
    EXPECT_EQ(valueOf(three, "Signature-Subject"), "<none>");
    ASSERT_EQ(three.getParts().size(), 2u);
    EXPECT_EQ(valueOf(part(three, 1), "File-Location"), "C:\\copy\\three.dll");

    EXPECT_EQ(log.count(L"We have InventoryEntity without locations for hash '" + hashNo(2) +
                        L"'. This is not possible. Skipping...", L"ERROR"),
              1u);
    EXPECT_EQ(log.count(L"- Report inventory counter: 2", L"INFO"), 1u);
}

TEST_F(MimeWriterFields, EmptyInventoryAndEmptyEventListAddNothing)
{
    LogLines log;
    MimeWriter writer(&system);
    ASSERT_TRUE(writer.writeMessageHeader());
    VL::Store::ScanStoreReader scanReader(*scan, false);
    VL::Store::MonitorStoreReader monitorReader(*monitor, false);
    EXPECT_TRUE(writer.setMimeInventoryInfo(scanReader, monitorReader, 1));
    std::int64_t largest = 0;
    EXPECT_TRUE(writer.setMimeEventInfo({}, largest));
    EXPECT_EQ(largest, 0);
    EXPECT_EQ(writer.message().getParts().size(), 1u);
    EXPECT_TRUE(log.has(L"- No MIME inventory are available.", L"INFO"));
    EXPECT_TRUE(log.has(L"- No MIME events are available.", L"INFO"));
}

TEST_F(MimeWriterFields, EventGrouping)
{
    auto event = [](std::int64_t id) {
        auto e = std::make_shared<Ent::EventsEntity>();
        e->EventID = id;
        e->PolicyUUID = L"p";
        e->ClientState = En::ClientState::Connected;
        e->IPAddressList = {L"10.0.0.1", L"10.0.0.2"};
        e->ReportWindowStart = 100;
        e->ReportWindowEnd = 200;
        e->NumberOfEvents = 2;
        e->FileHash = hashNo(static_cast<int>(id));
        return e;
    };
    struct Case {
        const char* name;
        std::function<void(Ent::EventsEntity&)> change;   // applied to the second event
        std::size_t reports;
    };
    const std::vector<Case> cases = {
        {"tags and file", [](Ent::EventsEntity& e) { e.Tags = {L"t"}; e.FileLocation = L"other"; }, 1},
        {"policy description", [](Ent::EventsEntity& e) { e.PolicyDescription = L"x"; }, 2},
        {"window end", [](Ent::EventsEntity& e) { e.ReportWindowEnd = 300; }, 2},
        {"address order", [](Ent::EventsEntity& e) { e.IPAddressList = {L"10.0.0.2", L"10.0.0.1"}; }, 2},
        {"fewer addresses", [](Ent::EventsEntity& e) { e.IPAddressList = {L"10.0.0.1"}; }, 2},
        {"lockdown mode", [](Ent::EventsEntity& e) { e.AppliedLockdownMode = En::ClientLockdownMode::Disabled; }, 2},
        {"kernel mode", [](Ent::EventsEntity& e) { e.UsingPreemptiveKernelModeAccessPrevention = true; }, 2},
        {"DST offset", [](Ent::EventsEntity& e) { e.TimeZoneDSTOffsetMinutes = 60; }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        MimeWriter::EventList events = {event(5), event(3), event(4)};
        c.change(*events[1]);
        // The third equals the first: after a gap it still opens a part of its own.
        const std::size_t expectedReports = c.reports == 1 ? 1 : 3;
        std::int64_t largest = 4;
        const auto message = roundTrip([&](MimeWriter& writer) { EXPECT_TRUE(writer.setMimeEventInfo(events, largest)); });
        EXPECT_EQ(largest, 5);
        ASSERT_EQ(message->getParts().size(), 1 + expectedReports);
        std::size_t entries = 0;
        for (std::size_t i = 1; i < message->getParts().size(); ++i) entries += part(*message, i).getParts().size();
        EXPECT_EQ(entries, 3u);
        EXPECT_EQ(valueOf(part(*message, 1), "IP-Address-List"), "10.0.0.1;10.0.0.2");
        EXPECT_EQ(log.count(L"- Reported events counter = 3. Number of events before aggregation = 6.", L"INFO"), 1u);
    }
}

TEST_F(MimeWriterFields, ReportEntryValues)
{
    auto e = std::make_shared<Ent::EventsEntity>();
    e->EventID = 1;
    e->ClientState = En::ClientState::Connected;
    e->ProcessCommandline = L"tool\r\nsecond\tword\x1b";
    e->TimeOfFirstEvent = -1;
    e->FileCreated = -1;
    e->FileLastModified = 1;
    e->AppliedAction = En::ClientEventAction::Undefined;
    const auto message = roundTrip([&](MimeWriter& writer) {
        std::int64_t largest = 0;
        EXPECT_TRUE(writer.setMimeEventInfo({e}, largest));
    });
    const CMimeBody& entry = part(part(*message, 1), 0);
    EXPECT_EQ(valueOf(entry, "Process-Commandline"), "tool  second\tword ");
    EXPECT_EQ(valueOf(entry, "Time-Of-First-Event"), "<none>");
    EXPECT_EQ(valueOf(entry, "File-Created"), "Wed, 31 Dec 1969 23:59:59 UTC");
    EXPECT_EQ(valueOf(entry, "File-Last-Modified"), "Thu, 01 Jan 1970 00:00:01 UTC");
    EXPECT_EQ(valueOf(entry, "Applied-Action"), "<none>");
    EXPECT_EQ(valueOf(entry, "Tags"), "<none>");
    EXPECT_EQ(valueOf(part(*message, 1), "IP-Address-List"), "<none>");
}

// A file name that holds a line end and the entry's own boundary line must stay one value:
// the server reads back exactly the entries and locations that were written.
TEST_F(MimeWriterFields, ForgedBoundaryInAFileNameLoadsBackAsWritten)
{
    FixedBoundaries boundaries;   // B1 root, B2 inventory, B3.. entries
    const std::wstring forged = L"a\r\n--B3\r\nContent-Type: application/x-vlmx-client-file-location\r\n"
                                L"File-Location: C:\\forged.exe\r\n\r\n--B2\r\nContent-Type: "
                                L"multipart/x-vlmx-client-inventory-entry\r\nFile-Hash: " + hashNo(9);
    std::vector<FileRows> files;
    files.push_back(file(1, {forged, L"C:\\plain.exe"}));
    files.back().attributes = std::make_unique<Ent::FileAttributesEntity>();
    files.back().attributes->OriginalFileName = L"x\n--B2--\r\n";
    files.push_back(file(2, {L"b\r\n--B4--\r\n"}));
    const auto message = inventory(files);

    const CMimeBody& inventoryPart = part(*message, 1);
    ASSERT_EQ(inventoryPart.getParts().size(), 2u);
    const CMimeBody& first = part(inventoryPart, 0);
    EXPECT_EQ(valueOf(first, "File-Hash"), toUtf8(hashNo(1)));
    EXPECT_EQ(valueOf(first, "Original-File-Name"), "x --B2--  ");
    ASSERT_EQ(first.getParts().size(), 2u);
    std::string expected = toUtf8(forged);
    for (char& c : expected)
        if (c == '\r' || c == '\n') c = ' ';
    EXPECT_EQ(valueOf(part(first, 0), "File-Location"), expected);
    EXPECT_EQ(valueOf(part(first, 1), "File-Location"), "C:\\plain.exe");
    const CMimeBody& second = part(inventoryPart, 1);
    EXPECT_EQ(valueOf(second, "File-Hash"), toUtf8(hashNo(2)));
    ASSERT_EQ(second.getParts().size(), 1u);
    EXPECT_EQ(valueOf(part(second, 0), "File-Location"), "b  --B4--  ");
}

// The query's entry part is multipart without a boundary, which our own model does not load
// back (the server reads it as a header-only part), so the tree is checked before finalize.
TEST_F(MimeWriterFields, QueryWithoutAHashHasNoHashField)
{
    MimeWriter writer(&system);
    ASSERT_TRUE(writer.writeMessageHeader());
    ASSERT_TRUE(writer.setMimeVirtualInventoryEntry(L""));
    const CMimeBody& entry = part(part(writer.message(), 1), 0);
    EXPECT_EQ(valueOf(entry, "Content-Type"), "multipart/x-vlmx-client-inventory-entry");
    EXPECT_EQ(valueOf(entry, "File-Hash"), "<none>");
    EXPECT_TRUE(entry.getParts().empty());
    EXPECT_FALSE(finish(writer).empty());
}

}  // namespace
