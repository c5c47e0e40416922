#include "Keelhold/ProcessEvaluator/ImageHashCache.h"
#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Platform/File/UniqueFd.h"
#include "support/FileText.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using VL::Platform::FileStamp;
using VL::Platform::UniqueFd;
using namespace VL::ProcessProvider::Process;

namespace {

// The settle window of file stamps for the life of a test: long while a test asserts that a
// fresh change is not settled (no loaded machine outlasts it), short when it lets one settle.
class SettleWindow {
public:
    SettleWindow() : _saved(FileStamp::settleWindow()) { neverSettled(); }
    ~SettleWindow() { FileStamp::setSettleWindow(_saved); }
    void neverSettled() { FileStamp::setSettleWindow(std::chrono::hours(24)); }
    // Lets every change made so far settle.
    void letSettle()
    {
        FileStamp::setSettleWindow(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }

private:
    std::chrono::nanoseconds _saved;
};

std::string hashOf(const std::filesystem::path& path)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string hash;
    EXPECT_GE(hashFileContents(fd.get(), hash), 0) << path;
    return hash;
}

bool kept(const std::filesystem::path& path)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string hash;
    return ImageHashCache::find(FileStamp::ofDescriptor(fd.get()), hash);
}

// The content `text` would hash to, read from a file the cache never serves.
std::string plainHashOf(const VL::Test::TempDir& dir, const std::string& text)
{
    const auto path = dir / "plain";
    VL::Test::writeFile(path, text);
    ::chmod(path.c_str(), 0666);
    return hashOf(path);
}

}  // namespace

// Only files root alone can change are served from the cache, and only once their stamp has
// settled; a change in place is seen even when the modification time is put back.
TEST(ImageHashCache, ServesRootOnlyFilesUntilTheyChange)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the files";
    SettleWindow settle;
    VL::Test::TempDir dir;
    const auto image = dir / "image";
    VL::Test::writeFile(image, std::string(50000, 'a'));
    ::chmod(image.c_str(), 0755);

    // Just written: read, but not kept, since a second write in the same tick would look alike.
    EXPECT_EQ(hashOf(image), plainHashOf(dir, std::string(50000, 'a')));
    EXPECT_FALSE(kept(image));
    settle.letSettle();
    const std::string first = hashOf(image);
    EXPECT_TRUE(kept(image));
    EXPECT_EQ(hashOf(image), first);

    // Same size, the old modification time restored: the change time still moves.
    struct stat before {};
    ::stat(image.c_str(), &before);
    {
        const UniqueFd fd(::open(image.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::pwrite(fd.get(), "b", 1, 25000), 1);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::futimens(fd.get(), times), 0);
    }
    std::string changed(50000, 'a');
    changed[25000] = 'b';
    EXPECT_EQ(hashOf(image), plainHashOf(dir, changed));

    // Files someone else may write are read every time.
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
    };
    for (const Case& c : {Case{"group-writable", 0775, 0}, Case{"world-writable", 0757, 0},
                          Case{"a user's own", 0755, 65534}}) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        VL::Test::writeFile(path, "content");
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(path.c_str(), c.owner, 0), 0);
        settle.letSettle();
        hashOf(path);
        EXPECT_FALSE(kept(path));
    }
}

// Pseudo files have content that moves without their times: never kept.
TEST(ImageHashCache, PseudoFilesAreNeverKept)
{
    const UniqueFd fd(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_FALSE(ImageHashCache::cacheable(fd.get(), FileStamp::ofDescriptor(fd.get())));
}
