// The execution road with the stand-in driver: denied and allowed starts, trusted installers.
#include "e2e/ExecutionControl/DriverRoad.h"

using namespace VL::Test::Road;

// The tests of this suite share one road, one watched folder and one event store, so each writes
// its own policy and uses file names and hashes of its own.
TEST_F(DriverRoad, ADeniedHashFailsWithEpermAndCountsItsEvents)
{
    const std::wstring denied = uniqueProgram("/bin/true", watched / "denied", "denied");
    const std::wstring allowed = uniqueProgram("/bin/true", watched / "allowed", "allowed");
    writePolicy(false, {{L"deny-rule", En::PolicyRuleType::DenyExecution, En::ExtendedTrust::Undefined, denied}});

    // Rows are picked by hash because the store also holds events of other programs, such as those
    // from earlier tests.
    const auto deniedRows = [&] {
        std::vector<Ent::EventsEntity> rows;
        for (const auto& row : storedEvents())
            if (row.FileHash == denied) rows.push_back(row);
        return rows;
    };
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        Program p({program("denied")});
        EXPECT_EQ(p.execError(), EPERM);
        // The refused exec leaves the child to end with 127; /bin/true would have given 0.
        EXPECT_EQ(p.waitEnd(), 127);
        // The event is recorded after the verdict.
        ASSERT_TRUE(eventually([&] {
            // A repeated start raises the count on the existing row: after the second start the
            // test waits for NumberOfEvents 2 and still expects a single row.
            const auto rows = deniedRows();
            return !rows.empty() && rows[0].NumberOfEvents == start;
        }));
        const auto rows = deniedRows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].AppliedAction, En::ClientEventAction::DeniedAccess);
        EXPECT_EQ(rows[0].AppliedRule, L"deny-rule");
        EXPECT_EQ(rows[0].UserUUID, SystemUuid);
    }

    Program p({program("allowed")});
    EXPECT_EQ(p.execError(), 0);
    EXPECT_EQ(p.waitEnd(), 0);
    ASSERT_TRUE(eventually([&] {
        for (const auto& row : storedEvents())
            if (row.FileHash == allowed) return row.AppliedAction == En::ClientEventAction::AllowedAccess;
        return false;
    }));
    // The allowed start has been recorded by now, and it must not have added to the denied
    // program's count of 2.
    EXPECT_EQ(deniedRows().at(0).NumberOfEvents, 2);
}

TEST_F(DriverRoad, FilesOfATrustedInstallerRunInLockdown)
{
    // The installer writes one executable in one go: one close after writing.
    const std::filesystem::path script = watched / "installer.sh";
    // The process id makes the written file's content, and so its hash, differ between runs. The
    // temporary stream closes at the end of this statement, so the script is complete before it is
    // hashed and run.
    std::ofstream(script) << "#!/bin/sh\n"
                             "{ cat /bin/true; echo installed-" << ::getpid() << "; } > \"$1\"\n"
                             "chmod 700 \"$1\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const std::wstring installer = hashOf(script);
    const std::wstring unknown = uniqueProgram("/bin/true", watched / "unknown", "unknown");
    writePolicy(true, {{L"installer-rule", En::PolicyRuleType::AllowExecution, En::ExtendedTrust::TrustLevelHigh,
                        installer}});

    // Lockdown with an empty inventory: a program nobody trusts is blocked.
    {
        Program p({program("unknown")});
        EXPECT_EQ(p.execError(), EPERM);
        p.waitEnd();
    }

    const auto written = watched / "written";
    {
        // The shell takes the script as $0 and the target as $1, then replaces itself with the
        // script. execError() therefore covers only the start of /bin/sh; whether the installer
        // ran shows in the exit status.
        Program p({"/bin/sh", "-c", "exec \"$0\" \"$1\"", script.string(), written.string()});
        EXPECT_EQ(p.execError(), 0);
        ASSERT_EQ(p.waitEnd(), 0);
    }
    ASSERT_TRUE(std::filesystem::exists(written));
    const std::wstring writtenHash = hashOf(written);
    // Trust is recorded on another thread after the file is written, so starting the file before
    // its hash is stored could still be blocked.
    ASSERT_TRUE(eventually([&] {
        for (const auto& row : trustedHashes())
            if (row.Hash == writtenHash) return true;
        return false;
    })) << "the written file never became a trusted hash";
    for (const auto& row : trustedHashes()) {
        if (row.Hash != writtenHash) continue;
        EXPECT_EQ(row.PolicyRuleUUID, L"installer-rule");
        EXPECT_EQ(row.ExtendedTrust, En::ExtendedTrust::TrustLevelHigh);
    }

    // The policy names only the installer's hash, so in lockdown this start depends on the trust
    // passed on to the file.
    Program p({written.string()});
    EXPECT_EQ(p.execError(), 0);
    EXPECT_EQ(p.waitEnd(), 0);
    // Still blocked afterwards: the trust went to the installer's file only.
    Program again({program("unknown")});
    EXPECT_EQ(again.execError(), EPERM);
}

// At the moment of the verdict /proc still shows the line of the image the exec replaces (here
// the test program's own): the event carries the denied program's own arguments instead.
TEST_F(DriverRoad, ADeniedStartIsRecordedWithItsOwnCommandLine)
{
    const std::wstring denied = uniqueProgram("/bin/true", watched / "denied-line", "denied line");
    writePolicy(false, {{L"deny-rule", En::PolicyRuleType::DenyExecution, En::ExtendedTrust::Undefined, denied}});
    const std::vector<std::string> argv{program("denied-line"), "--its", "own line"};
    Program p(argv);
    EXPECT_EQ(p.execError(), EPERM);
    EXPECT_EQ(p.waitEnd(), 127);
    std::vector<Ent::EventsEntity> rows;
    ASSERT_TRUE(eventually([&] {
        // Each poll collects afresh; rows kept from an earlier poll would be counted twice.
        rows.clear();
        for (const auto& row : storedEvents())
            if (row.FileHash == denied) rows.push_back(row);
        return !rows.empty();
    }));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].AppliedAction, En::ClientEventAction::DeniedAccess);
    // The argument with a space comes back in quotes, so it still reads as one argument, while
    // --its stays bare.
    EXPECT_EQ(rows[0].ProcessCommandline, VL::Platform::Text::fromUtf8(program("denied-line")) + L" --its \"own line\"");
}
