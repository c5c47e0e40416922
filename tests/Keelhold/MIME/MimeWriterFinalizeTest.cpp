// finalize: the bytes reach the stream once, the message is emptied, and the debug copy is a
// private file that is never written through a link.
#include "MimeWriterWorld.h"
#include "support/LogLines.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace VL::Test;
using VL::MIME::MimeWriter;
namespace fs = std::filesystem;

class MimeWriterFinalize : public WriterWorld {
protected:
    void SetUp() override
    {
        WriterWorld::SetUp();
        install = root.path() / "agent";
        fs::create_directories(install / "vl_logs");
        setAgentValue(L"Application Path", install.wstring());
    }

    static std::string contentOf(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path install;
};

TEST_F(MimeWriterFinalize, NullStreamEmptiesTheMessage)
{
    MimeWriter writer(&system);
    ASSERT_TRUE(writer.writeMessageHeader());
    EXPECT_FALSE(writer.finalize(nullptr, L"user-uuid", true));
    EXPECT_TRUE(writer.message().getParts().empty());
    EXPECT_TRUE(writer.message().getFields().empty());
    EXPECT_FALSE(fs::exists(install / "vl_logs" / "MimeUpload_user-uuid.txt"));
}

TEST_F(MimeWriterFinalize, ARefusingStreamFails)
{
    MimeWriter writer(&system);
    ASSERT_TRUE(writer.writeMessageHeader());
    std::ostringstream broken;
    broken.setstate(std::ios::badbit);
    EXPECT_FALSE(writer.finalize(&broken, L"user-uuid", false));
    EXPECT_TRUE(writer.message().getParts().empty());
}

TEST_F(MimeWriterFinalize, DebugCopyHoldsTheSameBytesAndIsPrivate)
{
    LogLines log;
    const fs::path copy = install / "vl_logs" / "MimeUpload_user-uuid.txt";
    std::ofstream(copy) << "an older, longer copy that must not survive in part";
    ASSERT_EQ(::chmod(copy.c_str(), 0644), 0);

    MimeWriter writer(&system);
    ASSERT_TRUE(writer.writeMessageHeader());
    std::ostringstream out;
    ASSERT_TRUE(writer.finalize(&out, L"user-uuid", true));
    EXPECT_EQ(MimeWriter::debugCopyPath(L"user-uuid"), copy);
    EXPECT_EQ(contentOf(copy), out.str());
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(log.has(L"TODO: writing the MIME output to '" + copy.wstring() +
                            L"'. This is only temporary for debugging",
                        L"INFO"));

    fs::remove(copy);
    MimeWriter second(&system);
    ASSERT_TRUE(second.writeMessageHeader());
    std::ostringstream again;
    ASSERT_TRUE(second.finalize(&again, L"user-uuid", true));
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);   // a new copy too
}

TEST_F(MimeWriterFinalize, DebugCopyIsNeverWrittenThroughALinkAndNeedsTheLogFolder)
{
    const fs::path target = root.path() / "victim";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, install / "vl_logs" / "MimeUpload_user-uuid.txt");
    MimeWriter writer(&system);
    ASSERT_TRUE(writer.writeMessageHeader());
    std::ostringstream out;
    EXPECT_TRUE(writer.finalize(&out, L"user-uuid", true));   // the upload goes on
    EXPECT_FALSE(out.str().empty());
    EXPECT_EQ(contentOf(target), "keep");

    // Without a log folder the copy is skipped and the upload goes on.
    fs::remove_all(install / "vl_logs");
    MimeWriter second(&system);
    ASSERT_TRUE(second.writeMessageHeader());
    std::ostringstream again;
    EXPECT_TRUE(second.finalize(&again, L"user-uuid", true));
    EXPECT_EQ(again.str().size(), out.str().size());
    EXPECT_FALSE(fs::exists(install / "vl_logs"));
}

TEST_F(MimeWriterFinalize, DebugCopyPathTable)
{
    EXPECT_EQ(MimeWriter::debugCopyPath(L"u-1"), install / "vl_logs" / "MimeUpload_u-1.txt");
    EXPECT_TRUE(MimeWriter::debugCopyPath(L"../../etc/x").empty());
    EXPECT_TRUE(MimeWriter::debugCopyPath(L"..\\x").empty());
    EXPECT_TRUE(MimeWriter::debugCopyPath(L"a\nb").empty());
    // An install folder given as a drive path goes through the drive map (C: is "/").
    setAgentValue(L"Application Path", L"C:\\opt\\agent");
    EXPECT_EQ(MimeWriter::debugCopyPath(L"u-1"), fs::path("/opt/agent/vl_logs/MimeUpload_u-1.txt"));
    setAgentValue(L"Application Path", L"");
    EXPECT_TRUE(MimeWriter::debugCopyPath(L"u-1").empty());
}

}  // namespace
