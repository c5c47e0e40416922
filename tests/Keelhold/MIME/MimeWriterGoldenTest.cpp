// The exact bytes of each message type, with fixed boundaries and a fixed time zone.
#include "MimeWriterWorld.h"

#include <gtest/gtest.h>

namespace {

using namespace VL::Test;
using VL::MIME::MimeWriter;

const std::string kHead = "MIME-Version: 1.0\r\n"
                          "VLMX-Transfer-Format-Version: 2.1\r\n"
                          "Content-Type: multipart/mixed;\r\n\tboundary=\"B1\"\r\n"
                          "\r\n"
                          "This is a message with multiple parts in MIME format.\r\n"
                          "\r\n--B1\r\n"
                          "Content-Type: text/plain\r\n"
                          "\r\n"
                          "This is a proprietary message format used to transfer\r\n"
                          "policies, reports and attached data between VL client\r\n"
                          "and server.\r\n";

const std::string kClientInfo = "\r\n--B1\r\n"
                                "Content-Type: application/x-vlmx-client-info\r\n"
                                "Agent-Version: 2.0.0.1219\r\n"
                                "User-Last-Logged-In: Fri, 15 Jul 2016 10:00:01 UTC\r\n"
                                "User-UUID: user-uuid\r\n"
                                "User-Name: alice\r\n"
                                "Domain-Name: WORKSTATION\r\n"
                                "Machine-UUID: machine-uuid\r\n"
                                "Machine-Name: WORKSTATION\r\n"
                                "MAC-Address-List: 001A2B3C4D5E\r\n"
                                "OS-Architecture: x64\r\n"
                                "OS-Name: Debian GNU/Linux\r\n"
                                "OS-Version: 12\r\n"
                                "OS-Patch-Version: 12.5\r\n"
                                "OS-Locale: en-US\r\n"
                                "Client-State: Connected\r\n"
                                "Applied-Lockdown-Mode: Enabled\r\n"
                                "Using-Preemptive-Kernel-Mode-Access-Prevention: True\r\n"
                                "TimeZone-Offset-Minutes: 0\r\n"
                                "TimeZone-DST-Offset-Minutes: 0\r\n"
                                "IP-Address-List: 10.0.0.5;fe80::1\r\n"
                                "Runs-As-Addon-To: Suite\r\n"
                                "Product-Group-Names: Group A;Group B\r\n"
                                "\r\n";

class MimeWriterGolden : public WriterWorld {
protected:
    void SetUp() override
    {
        WriterWorld::SetUp();
        Ent::SettingsEntity system = systemRow();
        system.IsLockdownEnabled = true;
        system.RequestedLockdownMode = En::ClientLockdownMode::Enabled;
        system.IsDriverEnabled = true;
        addUser(system);
        addUser(user(L"user-uuid", L"S-1-5-21-1-2-3-1001"));
        setAgentValue(L"AddonName", L"Suite");
        setAgentValue(L"AddonGroup", L"Group A;Group B");
    }

    FixedBoundaries boundaries;
};

TEST_F(MimeWriterGolden, ClientInformationMessage)
{
    MimeWriter writer(&system);
    ASSERT_TRUE(writer.writeMessageHeader());
    VL::Store::MainStoreReader reader(*main, false);
    ASSERT_TRUE(writer.setMimeClientInfo(reader, L"user-uuid", 1468576801, En::ClientState::Undefined));
    EXPECT_EQ(finish(writer), kHead + kClientInfo + "\r\n--B1--\r\n");
}

TEST_F(MimeWriterGolden, InventoryUpload)
{
    std::vector<FileRows> files(2);
    files[0].inventory = {hashNo(1), 4096, En::FileType::Executable, En::SignatureStatus::Valid};
    files[0].attributes = std::make_unique<Ent::FileAttributesEntity>();
    files[0].attributes->OriginalFileName = L"tool.exe";
    files[0].attributes->FileVersion = L"1.2.3.4";
    files[0].attributes->Company = L"Corvane";
    files[0].attributes->Language = L"English (United States)";
    files[0].chains = {{{L"CN=Signer", 1468576801, 1500112801}, {L"CN=Issuing CA", 0, 1}}};
    files[0].locations = {{0, L"", L"C:\\Tools\\tool.exe", 1468576801, 1468576802, L"BUILTIN\\Administrators"},
                          {0, L"", L"C:\\Old\\tool.exe", -1, -5, L""}};
    files[0].trusted = {{0, L"", L"rule-1", En::ExtendedTrust::TrustLevelHigh},
                        {0, L"", L"rule-2", En::ExtendedTrust::TrustLevelMedium}};
    files[1].inventory = {hashNo(2), 17, En::FileType::Undefined, En::SignatureStatus::None};
    files[1].locations = {{0, L"", L"C:\\a.dll", 0, 0, L"root"}};
    addFiles(files);

    MimeWriter writer(&system);
    ASSERT_TRUE(writer.writeMessageHeader());
    VL::Store::MainStoreReader reader(*main, false);
    ASSERT_TRUE(writer.setMimeClientInfo(reader, L"user-uuid", 1468576801, En::ClientState::Undefined));
    VL::Store::ScanStoreReader scanReader(*scan, false);
    VL::Store::MonitorStoreReader monitorReader(*monitor, false);
    ASSERT_TRUE(writer.setMimeInventoryInfo(scanReader, monitorReader, 1468576900));

    const std::string inventory =
        "\r\n--B1\r\n"
        "Content-Type: multipart/x-vlmx-client-inventory;\r\n\tboundary=\"B2\"\r\n"
        "Inventory-Created: Fri, 15 Jul 2016 10:01:40 UTC\r\n"
        "Clear-Inventory-First: True\r\n"
        "\r\n--B2\r\n"
        "Content-Type: multipart/x-vlmx-client-inventory-entry;\r\n\tboundary=\"B3\"\r\n"
        "File-Hash: " + toUtf8(hashNo(1)) + "\r\n"
        "File-Size: 4096\r\n"
        "File-Type: Executable\r\n"
        "Original-File-Name: tool.exe\r\n"
        "File-Version: 1.2.3.4\r\n"
        "Company: Corvane\r\n"
        "Languages: English (United States)\r\n"
        "Tags: TrustedSourceRuleUUID=rule-1;ExtendedTrust=trust-level-high;"
        "TrustedSourceRuleUUID=rule-2;ExtendedTrust=trust-level-medium\r\n"
        "Signature-Subject: CN=Signer\r\n"
        "Signature-Issuer: CN=Issuing CA\r\n"
        "Signature-Valid-From: Fri, 15 Jul 2016 10:00:01 UTC\r\n"
        "Signature-Valid-To: Sat, 15 Jul 2017 10:00:01 UTC\r\n"
        "\r\n--B3\r\n"
        "Content-Type: application/x-vlmx-client-file-location\r\n"
        "File-Location: C:\\Tools\\tool.exe\r\n"
        "File-Created: Fri, 15 Jul 2016 10:00:01 UTC\r\n"
        "File-Last-Modified: Fri, 15 Jul 2016 10:00:02 UTC\r\n"
        "File-Owner: BUILTIN\\Administrators\r\n"
        "\r\n"
        "\r\n--B3\r\n"
        "Content-Type: application/x-vlmx-client-file-location\r\n"
        "File-Location: C:\\Old\\tool.exe\r\n"
        "File-Created: Wed, 31 Dec 1969 23:59:59 UTC\r\n"
        "File-Last-Modified: Wed, 31 Dec 1969 23:59:59 UTC\r\n"
        "\r\n"
        "\r\n--B3--\r\n"
        "\r\n--B2\r\n"
        "Content-Type: multipart/x-vlmx-client-inventory-entry;\r\n\tboundary=\"B4\"\r\n"
        "File-Hash: " + toUtf8(hashNo(2)) + "\r\n"
        "File-Size: 17\r\n"
        "\r\n--B4\r\n"
        "Content-Type: application/x-vlmx-client-file-location\r\n"
        "File-Location: C:\\a.dll\r\n"
        "File-Created: Thu, 01 Jan 1970 00:00:00 UTC\r\n"
        "File-Last-Modified: Thu, 01 Jan 1970 00:00:00 UTC\r\n"
        "File-Owner: root\r\n"
        "\r\n"
        "\r\n--B4--\r\n"
        "\r\n--B2--\r\n";
    EXPECT_EQ(finish(writer), kHead + kClientInfo + inventory + "\r\n--B1--\r\n");
}

TEST_F(MimeWriterGolden, EventReport)
{
    auto event = [](std::int64_t id, std::int64_t windowStart, const std::wstring& hash) {
        auto e = std::make_shared<Ent::EventsEntity>();
        e->EventID = id;
        e->PolicyUUID = L"policy-uuid";
        e->PolicyDescription = L"Default policy";
        e->ClientState = En::ClientState::Connected;
        e->AppliedLockdownMode = En::ClientLockdownMode::Undefined;
        e->UsingPreemptiveKernelModeAccessPrevention = false;
        e->TimeZoneOffsetMinutes = -300;
        e->TimeZoneDSTOffsetMinutes = 60;
        e->IPAddressList = {L"10.0.0.5"};
        e->TimeOfFirstEvent = 1468576801;
        e->NumberOfEvents = 3;
        e->FileHash = hash;
        e->ProcessOwner = L"WORKSTATION\\alice";
        e->ProcessCommandline = L"/usr/bin/tool --x";
        e->ExecutionEnvironment = L"Local";
        e->AppliedRule = L"rule-1";
        e->AppliedRuleDescription = L"Deny tools";
        e->AppliedAction = En::ClientEventAction::DeniedExecution;
        e->FileLocation = L"C:\\usr\\bin\\tool";
        e->FileCreated = 0;
        e->FileLastModified = -1;
        e->FileOwner = L"root";
        e->ReportWindowStart = windowStart;
        e->ReportWindowEnd = windowStart + 7200;
        return e;
    };
    MimeWriter::EventList events = {event(7, 1468573200, hashNo(1)), event(9, 1468573200, hashNo(2)),
                                    event(8, 1468580400, hashNo(1))};
    events[1]->Tags = {L"a", L"b"};
    events[1]->TimeOfFirstEvent = -1;

    MimeWriter writer(&system);
    ASSERT_TRUE(writer.writeMessageHeader());
    std::int64_t largest = 0;
    ASSERT_TRUE(writer.setMimeEventInfo(events, largest));
    EXPECT_EQ(largest, 9);

    const std::string report = [](const std::string& boundary) {
        return "\r\n--B1\r\n"
               "Content-Type: multipart/x-vlmx-report;\r\n\tboundary=\"" + boundary + "\"\r\n"
               "Policy-UUID: policy-uuid\r\n"
               "Policy-Description: Default policy\r\n"
               "Client-State: Connected\r\n"
               "Using-Preemptive-Kernel-Mode-Access-Prevention: False\r\n"
               "TimeZone-Offset-Minutes: -300\r\n"
               "TimeZone-DST-Offset-Minutes: 60\r\n"
               "IP-Address-List: 10.0.0.5\r\n";
    }("B2");
    auto entry = [](const std::string& boundary, const std::string& first, const std::wstring& hash,
                    const std::string& tags) {
        return "\r\n--" + boundary + "\r\n"
               "Content-Type: application/x-vlmx-report-entry\r\n" + first +
               "Number-Of-Events: 3\r\n"
               "File-Hash: " + toUtf8(hash) + "\r\n"
               "Process-Owner: WORKSTATION\\alice\r\n"
               "Process-Commandline: /usr/bin/tool --x\r\n"
               "Execution-Environment: Local\r\n"
               "Applied-Rule: rule-1\r\n"
               "Applied-Rule-Description: Deny tools\r\n"
               "Applied-Action: Denied-Execution\r\n"
               "File-Location: C:\\usr\\bin\\tool\r\n"
               "File-Created: Thu, 01 Jan 1970 00:00:00 UTC\r\n"
               "File-Last-Modified: Wed, 31 Dec 1969 23:59:59 UTC\r\n"
               "File-Owner: root\r\n" + tags + "\r\n";
    };
    const std::string first = "Time-Of-First-Event: Fri, 15 Jul 2016 10:00:01 UTC\r\n";
    std::string second = report;
    second.replace(second.find("\"B2\""), 4, "\"B3\"");
    const std::string expected = kHead + report + entry("B2", first, hashNo(1), "") +
                                 entry("B2", "", hashNo(2), "Tags: a;b\r\n") + "\r\n--B2--\r\n" + second +
                                 entry("B3", first, hashNo(1), "") + "\r\n--B3--\r\n" + "\r\n--B1--\r\n";
    EXPECT_EQ(finish(writer), expected);
}

TEST_F(MimeWriterGolden, OneFileQuery)
{
    MimeWriter writer(&system);
    ASSERT_TRUE(writer.writeMessageHeader());
    ASSERT_TRUE(writer.setMimeVirtualInventoryEntry(L"ABCDEF0123456789ABCDEF0123456789ABCDEF01"));
    EXPECT_EQ(finish(writer), kHead +
                                  "\r\n--B1\r\n"
                                  "Content-Type: multipart/x-vlmx-client-inventory;\r\n\tboundary=\"B2\"\r\n"
                                  "Clear-Inventory-First: True\r\n"
                                  "\r\n--B2\r\n"
                                  "Content-Type: multipart/x-vlmx-client-inventory-entry\r\n"
                                  "File-Hash: ABCDEF0123456789ABCDEF0123456789ABCDEF01\r\n"
                                  "\r\n"
                                  "\r\n--B2--\r\n"
                                  "\r\n--B1--\r\n");
}

}  // namespace
