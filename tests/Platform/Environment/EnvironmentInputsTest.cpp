/*
 * Checks how a change to what the environment is built from is noticed: by comparing two values
 * taken at different times. A FileStamp covers one file and also tells whether its last change is
 * old enough to rely on. EnvironmentInputs covers the environment file and the drive map together,
 * so a change to either makes the next snapshot unequal.
 */
#include "Platform/Environment/EnvironmentInputs.h"

#include "Platform/Drives/DriveMap.h"
#include "Platform/Environment/FileStamp.h"
#include "Platform/Environment/UserEnvironmentBlock.h"
#include "Platform/Registry/Registry.h"
#include "support/FileText.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <thread>

using VL::Platform::EnvironmentInputs;
using VL::Platform::FileStamp;

namespace {

TEST(FileStamp, AFreshChangeIsNotSettledAndAnyRewriteIsAnotherStamp)
{
    VL::Test::TempDir dir;
    const auto file = dir / "environment";
    // The window is static, shared by the whole process, so it is saved here and put back once the
    // settled checks are done.
    const auto window = FileStamp::settleWindow();
    // A window no loaded machine can outlast between the write and the stamp.
    FileStamp::setSettleWindow(std::chrono::hours(24));
    VL::Test::writeFile(file, "A=1\n");
    const FileStamp fresh = FileStamp::of(file);
    EXPECT_FALSE(fresh.settled());  // a second write in the same clock tick could look the same
    // Settled once the window lies behind the change: a short window, waited out.
    FileStamp::setSettleWindow(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const FileStamp later = FileStamp::of(file);
    EXPECT_TRUE(later.settled());
    // Equality leaves the settled state out: the same unchanged file gave false, then true, yet
    // both stamps match.
    EXPECT_EQ(fresh, later);
    FileStamp::setSettleWindow(window);

    VL::Test::writeFile(file, "A=2\n");
    EXPECT_NE(later, FileStamp::of(file));
    std::filesystem::remove(file);
    const FileStamp gone = FileStamp::of(file);
    EXPECT_NE(later, gone);
    // A missing file counts as settled even right after its removal.
    EXPECT_TRUE(gone.settled());
}

TEST(EnvironmentInputs, TheEnvironmentFileAndTheDriveMapAreInputs)
{
    VL::Test::PrivateRoot root;
    const auto file = VL::Platform::UserEnvironmentBlock::machineFile();
    VL::Test::writeFile(file, "ProgramFiles=C:\\opt\n");
    const EnvironmentInputs first = EnvironmentInputs::now();
    EXPECT_EQ(first, EnvironmentInputs::now());

    VL::Test::writeFile(file, "ProgramFiles=D:\\apps\n");
    const EnvironmentInputs rewritten = EnvironmentInputs::now();
    EXPECT_NE(first, rewritten);

    // The file stays as it was since the last snapshot, so only the new drive H can make the
    // difference.
    ASSERT_TRUE(VL::Platform::Registry::writeValue(std::wstring(VL::Platform::DriveMap::kRegistryKey) + L"\\H",
                                                   L"Folder", VL::Platform::Registry::Value::string(L"/home")));
    EXPECT_NE(rewritten, EnvironmentInputs::now());
}

}  // namespace
