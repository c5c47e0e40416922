// Under lockdown a module that a user other than root can write is refused, whatever its bytes:
// the kernel never protects a mapped module from writes. The same inventoried content owned by
// root and 0644 is allowed; outside lockdown the writers do not matter.
#include "EvaluationFixture.h"
#include "Platform/Process/ChildProcess.h"

#include "Keelhold/ProcessEvaluator/EventWorker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using VL::ProcessProvider::ProcessEvent;
namespace En = VL::Enums;

// Each case judges the same bytes, listed in the inventory, so the result turns only on owner,
// mode, lockdown and whether the file is loaded as a module or started as a program.
TEST(ModuleWriters, LockdownRefusesAModuleThatAUserOtherThanRootCanWrite)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of another owner, another process's token";
    VL::Test::ChildProcess child({std::filesystem::canonical("/bin/sleep").string(), "600"});
    ASSERT_GT(child.pid(), 0);
    // Needs no account behind it, since chown takes a bare number; what counts is that it is not
    // 0.
    constexpr uid_t Nobody = 65534;
    struct Case {
        const char* name;
        bool lockdown;
        uid_t owner;
        mode_t mode;
        bool module;
        bool refused;
    };
    // Three ways to be writable by someone else: the owner's bit with an owner other than root
    // (0644), the group's (0664) and everyone's (0646). The file's group stays 0 throughout, so
    // 0664 is refused even though the group is root's. The last two cases repeat the foreign owner
    // without lockdown and as a program start, and both pass.
    const Case cases[] = {
        {"root's, 0644", true, 0, 0644, true, false},
        {"another user's, 0644", true, Nobody, 0644, true, true},
        {"root's, group-writable", true, 0, 0664, true, true},
        {"root's, writable by all", true, 0, 0646, true, true},
        {"another user's, not in lockdown", false, Nobody, 0644, true, false},
        {"another user's, a program start", true, Nobody, 0644, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VL::Test::LogLines log;
        VL::Test::TestStores stores;
        auto system = VL::Test::TestStores::systemUser();
        system.IsLockdownEnabled = c.lockdown;
        if (c.lockdown) system.RequestedLockdownMode = En::ClientLockdownMode::Enabled;
        stores.addUser(system);
        const auto file = stores.dir / "library.so";
        VL::Test::writeImage(file, "library");
        ASSERT_EQ(::chown(file.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        {
            // The inventory row makes the content known, which the cases allowed under lockdown
            // depend on. The block ends the writer before the evaluation begins.
            VL::Store::ScanStoreWriter writer(*stores.scan);
            auto row = std::make_unique<VL::DBAdapter::Entities::InventoryEntity>();
            row->Hash = VL::Test::hashOf(file);
            row->FileSize = 1;
            writer.addOrUpdateEntity(row);
            ASSERT_TRUE(writer.commit());
        }
        ProcessEvent e;
        e.processId = static_cast<std::uint32_t>(child.pid());
        e.parentProcessId = 3;
        e.fileHandle = VL::Platform::SharedHandle::adopt(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(e.fileHandle);
        e.userToken = VL::Platform::Token::ofProcess(child.pid());
        e.processHandle = VL::Platform::ProcessHandle::open(child.pid());
        e.imagePath = VL::Test::ntPath(file);
        e.fromDriver = true;
        e.module = c.module;
        const VL::Test::Answered answered = VL::Test::judgeNow(e);
        EXPECT_EQ(answered.calls, 1);
        EXPECT_EQ(answered.blocked, c.refused);
        const auto recorded = log.matching(L"Action=\"");
        ASSERT_EQ(recorded.size(), 1u);
        // Refusals must name lockdown as the reason, so a deny from elsewhere would not pass. For
        // the allowed cases the reason is left open.
        if (c.refused) {
            EXPECT_NE(recorded[0].find(L"Reason=\"lockdown-action\""), std::wstring::npos) << recorded[0];
        }
    }
}
