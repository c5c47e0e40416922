/*
 * Supplies the record tests with ready-made entities and with a database that is already open. The
 * two builder functions return plain values with no primary key set, so a test can insert them as
 * they are and change single fields first. AdapterFixture opens the adapter type it is given on a
 * fresh file and commits the tables before the test body runs. Records then go in and out through
 * the adapter, while raw looks at the stored columns behind its back.
 */
#pragma once
// Filled records with distinct non-default values in every field, and an adapter of each
// database opened with its tables on a private file.
#include <gtest/gtest.h>

#include "TestDatabase.h"
#include "VlAgentCommon/DBAdapter/MainDBAdapter.h"
#include "VlAgentCommon/DBAdapter/MonitorDBAdapter.h"
#include "VlAgentCommon/DBAdapter/ScanDBAdapter.h"

namespace VL::Test {

namespace E = VL::DBAdapter::Entities;
namespace En = VL::Enums;

// The tag goes only into the user's UUID, SID and name. Records with different tags can therefore
// be stored side by side, while two with the same tag collide on the unique columns.
inline E::SettingsEntity fullSettings(const std::wstring& tag = L"1")
{
    E::SettingsEntity s;
    s.UserUUID = L"uuid-" + tag;
    s.UserSID = L"S-1-5-21-" + tag;
    s.UserName = L"name-" + tag;
    s.MachineName = L"machine";
    s.MachineUUID = L"machine-uuid";
    s.UserDomain = L"domain";
    s.UserDnsDomain = L"dns.domain";
    s.ClientState = En::ClientState::Connected;
    s.IsVLEnabled = true;
    s.ServerUUID = L"server-uuid";
    s.ServerVersion = L"9.1";
    s.PolicyUUID = L"policy-uuid";
    // The character outside ASCII shows whether text survives the conversion on its way into the
    // database and back.
    s.PolicyDescription = L"policy \u00fcber";
    s.PolicyIsUserSpecific = 1;
    s.RequestedLockdownMode = En::ClientLockdownMode::ReportedAsEnabled;
    s.ReportLockdownAsPolicyRuleUUID = L"lockdown-rule";
    // Zero is a real value here and must stay apart from unset, which is stored as NULL.
    s.DisablePreemptiveKernelModeAccessPrevention = 0;
    s.PrimaryServerEndpointURI = L"https://server/api";
    s.RequiresSecureConnection = 1;
    s.ProxyAddress = L"proxy:3128";
    s.ProxyProtocol = L"http";
    s.ProxyAuthUser = L"puser";
    s.ProxyAuthPassword = L"ppass";
    s.ProxyUseSystemSettings = 0;
    s.OnlineValidationIntervalSeconds = 11;
    s.PollingIntervalSeconds = 12;
    s.MinimumReportingIntervalSeconds = 13;
    s.PushNotificationListenerPortRange = {8080, 8081};
    s.SendReportsFor = En::SendReportsFor::EventsOfSelectedRules;
    // The empty middle element has to survive being joined and split: the column holds r1;;r3.
    s.SelectedRulesForReporting = {L"r1", L"", L"r3"};
    s.DoNotReportPathsStartingWith = {L"C:\\Windows"};
    s.DisplaySystemTrayMenu = 1;
    s.DisplayNotifications = 0;
    s.InventoryScanIntervalSeconds = 14;
    // Larger than 4294967295, so a value cut to 32 bits anywhere on the way would not compare
    // equal.
    s.InventoryScanFirstTime = 5000000000LL;
    s.LogLevel = En::LogLevel::WARN;
    s.LogMaxSizeMegabytes = 15;
    s.LogMinAgeDays = 16;
    s.PolicyTypeIfNoneMatch = En::PolicyRuleType::DenyExecution;
    s.ReportNoneMatchAsPolicyRuleUUID = L"none-match-rule";
    s.PolicyTypeIfNewContentAndOffline = En::PolicyRuleType::ReportExecutionAsDeny;
    s.PolicyTypeIfAgentNoneOperational = En::PolicyRuleType::ReportExecutionAsAllow;
    s.UsePolicyForUserUUID = L"other-user";
    s.ServerHost = L"https://server:443";
    s.LastServerConnection = 101;
    s.LastConnectionFailure = 102;
    s.LastEventReport = 103;
    s.LastPolicyUpdate = 104;
    s.LastInventoryScan = 105;
    s.LastInventoryReport = 106;
    s.LastEvent = 107;
    s.EventsAggregationStart = 108;
    s.HttpLastModified = L"Tue, 15 Dec 2026";
    s.HttpETag = L"\"etag\"";
    s.IsLockdownEnabled = true;
    s.IsDriverEnabled = true;
    return s;
}

inline E::EventsEntity fullEvent()
{
    E::EventsEntity e;
    e.UserUUID = L"user";
    e.PolicyUUID = L"policy";
    e.PolicyDescription = L"description";
    e.ClientState = En::ClientState::NotConnected;
    e.AppliedLockdownMode = En::ClientLockdownMode::Enabled;
    e.UsingPreemptiveKernelModeAccessPrevention = true;
    e.TimeZoneOffsetMinutes = 60;
    e.TimeZoneDSTOffsetMinutes = 30;
    e.IPAddressList = {L"10.0.0.1", L"::1"};
    e.TimeOfFirstEvent = 1100;
    e.NumberOfEvents = 1;
    e.FileHash = L"ABCDEF";
    e.ProcessOwner = L"owner";
    e.ProcessCommandline = L"cmd /c";
    e.ExecutionEnvironment = L"env";
    e.AppliedRule = L"rule";
    e.AppliedRuleDescription = L"rule description";
    e.AppliedAction = En::ClientEventAction::DeniedExecution;
    e.FileLocation = L"C:\\x.exe";
    e.FileCreated = 900;
    e.FileLastModified = 950;
    e.FileOwner = L"file owner";
    e.Tags = {L"t1", L"t2"};
    e.TimeOfLastEvent = 1150;
    // The window from 1000 to 2000 encloses the first event at 1100 and the last at 1150, so the
    // times are consistent with one another.
    e.ReportWindowStart = 1000;
    e.ReportWindowEnd = 2000;
    e.IsLocked = false;
    return e;
}

// A needs a constructor taking the logger, and the initialize, transaction, createTables and
// handle members used below.
template <class A>
class AdapterFixture : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so tests may rely on an open
    // adapter with committed tables and no transaction in progress.
    void SetUp() override
    {
        ASSERT_EQ(En::DBCode::OK, db.initialize(widePath(dir / "records.db")));
        ASSERT_EQ(En::DBCode::OK, db.beginTransaction(true));
        ASSERT_EQ(En::DBCode::OK, db.createTables());
        ASSERT_EQ(En::DBCode::OK, db.commitTransaction());
    }

    std::string raw(const std::string& sql) { return rawText(db.handle(), sql); }

    PrivateRoot root;
    TempDir dir;
    // Declared last, so the adapter is destroyed first, before its folder and the private root go
    // away.
    A db{&Logger::instance()};
};

}  // namespace VL::Test
