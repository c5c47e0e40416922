/*
 * Checks how NT device paths become DOS paths, through setPaths, which fills a record from an
 * event, and through makeDosPath, which returns an error code. Driver events bring a device length
 * and a remote flag of their own; monitor requests bring an open file from which remoteness is
 * tested. The device's DOS name comes from a lookup that tests can replace. When a step fails,
 * setPaths returns false, logs a warning and leaves the NT path in the record.
 */
#include "support/LogLines.h"
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include "Keelhold/PathTranslator/PathTranslator.h"
#include "Platform/DeviceChannel/NetworkDrive.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "support/TempDir.h"

using VL::ProcessEvaluator::PathTranslator;
using VL::ProcessProvider::ProcessEvent;

namespace {

class PathTranslatorTest : public ::testing::Test {
protected:
    // The name source is static and would carry over into the next test; nullptr takes the
    // replacement out again.
    void TearDown() override { PathTranslator::setDosNameSource(nullptr); }
    VL::Test::PrivateRoot root;  // an empty registry: only drive C:
};

using VL::Test::LogLines;

ProcessEvent driverEvent(const std::wstring& path, std::uint16_t deviceLength, bool remote) {
    ProcessEvent e;
    e.imagePath = path;
    e.fromDriver = true;
    e.deviceNameLength = deviceLength;
    e.isRemote = remote ? 1 : 0;
    return e;
}

}  // namespace

TEST_F(PathTranslatorTest, DriverRequestsBecomeDosPaths) {
    struct Case {
        const wchar_t* nt;
        // Counts bytes of two-byte characters, whatever the size of wchar_t:
        // "\Device\HarddiskVolume1" has 23 characters, hence 46, and "\Device\Mup" has 11, hence
        // 22.
        std::uint16_t deviceLength;
        bool remote;
        bool ok;
        // Equals nt wherever ok is false, since a failed translation passes the NT path on.
        const wchar_t* dos;
    };
    // A length that does not end where the device name ends must not spoil the result: 40 bytes
    // are 20 characters and stop at "\Device\HarddiskVolu", yet the path still becomes C:\x. For a
    // remote path "\Device\Mup" gives way to one backslash, which turns "\srv\share" into
    // "\\srv\share".
    const Case cases[] = {
        {L"\\Device\\HarddiskVolume1\\dir\\a.exe", 46, false, true, L"C:\\dir\\a.exe"},
        {L"\\DEVICE\\HARDDISKVOLUME1\\Dir\\A.EXE", 46, false, true, L"C:\\Dir\\A.EXE"},
        {L"\\device\\harddiskvolume1\\x", 0, false, true, L"C:\\x"},           // searched
        {L"\\Device\\HarddiskVolume1\\x", 45, false, true, L"C:\\x"},          // odd: searched
        {L"\\Device\\HarddiskVolume1\\x", 40, false, true, L"C:\\x"},          // mid-name: searched
        {L"\\Device\\HarddiskVolume1\\x", 9000, false, true, L"C:\\x"},        // past the path
        {L"\\Device\\Mup\\srv\\share\\x.exe", 22, true, true, L"\\\\srv\\share\\x.exe"},
        {L"\\Device\\Mup\\srv\\share\\x.exe", 0, true, true, L"\\\\srv\\share\\x.exe"},
        {L"\\Device\\HarddiskVolume9\\x", 46, false, false, L"\\Device\\HarddiskVolume9\\x"},
        {L"\\Device\\HarddiskVolume1", 0, false, false, L"\\Device\\HarddiskVolume1"},
        {L"C:\\dir\\a.exe", 0, false, false, L"C:\\dir\\a.exe"},
        {L"/tmp/raw\\name", 0, false, false, L"/tmp/raw\\name"},
        {L"", 0, false, false, L""},
    };
    for (const Case& c : cases) {
        ProcessInfo record;
        // A value no case expects, so a call that left the path untouched would show, on failure
        // as well.
        record.path = L"stale";
        EXPECT_EQ(PathTranslator::setPaths(driverEvent(c.nt, c.deviceLength, c.remote), record), c.ok)
            << std::string(c.nt, c.nt + wcslen(c.nt));
        EXPECT_EQ(record.path, c.dos) << std::string(c.nt, c.nt + wcslen(c.nt));
        if (c.ok) {
            EXPECT_EQ(record.isRemote, c.remote);
        }
    }
    // The prefix includes its closing backslash and ignores case, so "\device" alone and
    // "\devices\x" do not have it.
    EXPECT_TRUE(PathTranslator::hasDevicePrefix(L"\\DeViCe\\x"));
    EXPECT_FALSE(PathTranslator::hasDevicePrefix(L"\\device"));
    EXPECT_FALSE(PathTranslator::hasDevicePrefix(L"\\devices\\x"));
}

TEST_F(PathTranslatorTest, MonitorRequestsTestTheImageForRemoteness) {
    const auto file = root.path() / "prog";
    std::ofstream(file) << "x";
    ProcessEvent e;
    e.imagePath = L"\\Device\\HarddiskVolume1\\prog";
    e.deviceNameLength = 2;  // "\D" is no device part: the device is searched for
    e.isRemote = 1;          // a monitor request's flag is not used
    // The opened file lies in the test's own folder, not at the image path: the path supplies the
    // DOS name, the handle the answer on remoteness.
    e.fileHandle = VL::Platform::SharedHandle::adopt(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(e.fileHandle);
    ProcessInfo record;
    // Preset to the wrong value, so the false expected below must have been written by setPaths.
    record.isRemote = true;
    EXPECT_TRUE(PathTranslator::setPaths(e, record));
    EXPECT_EQ(record.path, L"C:\\prog");
    EXPECT_FALSE(record.isRemote);

    // Without a usable handle the remote test fails and the NT path is kept.
    e.fileHandle->close();
    ProcessInfo closed;
    EXPECT_FALSE(PathTranslator::setPaths(e, closed));
    EXPECT_EQ(closed.path, e.imagePath);
    e.fileHandle.reset();
    EXPECT_FALSE(PathTranslator::setPaths(e, closed));
}

TEST_F(PathTranslatorTest, AMonitorRequestOnANetworkDriveIsRemote) {
    const auto share = root.path() / "share";
    ASSERT_TRUE(VL::Test::addNetworkDrive(share));
    const auto file = share / "prog";
    std::ofstream(file) << "x";

    // The event's remote flag is left unset; the result has to come from the opened file, which
    // lies in the folder just added as a network drive.
    ProcessEvent e;
    e.imagePath = L"\\Device\\Mup\\srv\\share\\prog";
    e.fileHandle = VL::Platform::SharedHandle::adopt(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ProcessInfo record;
    EXPECT_TRUE(PathTranslator::setPaths(e, record));
    EXPECT_TRUE(record.isRemote);
    EXPECT_EQ(record.path, L"\\\\srv\\share\\prog");
}

TEST_F(PathTranslatorTest, LongDosNamesComeFromTheSecondLargerLookup) {
    std::vector<std::size_t> capacities;
    std::wstring longName;
    PathTranslator::setDosNameSource([&](const std::wstring& device, std::size_t capacity, std::wstring& name) {
        capacities.push_back(capacity);
        EXPECT_EQ(device, L"\\Device\\HarddiskVolume7");
        // The capacity includes the terminating null. The first name has 7 + 3000 = 3007
        // characters and needs 3008: too many for 2048, so a second call follows with 32768. A
        // name of 40000 fails both, and "E:" needs 3 and fits at once.
        if (longName.size() + 1 > capacity) return PathTranslator::E_INSUFFICIENT_BUFFER;
        name = longName;
        return 0;
    });
    longName = L"C:\\mnt\\" + std::wstring(3000, L'd');
    std::wstring dos;
    EXPECT_EQ(PathTranslator::makeDosPath(L"\\Device\\HarddiskVolume7\\f.exe", 46, false, dos), 0);
    EXPECT_EQ(dos, longName + L"\\f.exe");
    EXPECT_EQ(capacities, (std::vector<std::size_t>{2048, 32768}));

    // Too long for either buffer: the lookup's error, and nothing in the output.
    capacities.clear();
    longName = std::wstring(40000, L'd');
    // dos still holds the path from the first call, so finding it empty afterwards proves that a
    // failure clears it.
    EXPECT_EQ(PathTranslator::makeDosPath(L"\\Device\\HarddiskVolume7\\f.exe", 46, false, dos),
              PathTranslator::E_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(dos.empty());
    EXPECT_EQ(capacities.size(), 2u);
    ProcessInfo record;
    EXPECT_FALSE(PathTranslator::setPaths(driverEvent(L"\\Device\\HarddiskVolume7\\f.exe", 46, false), record));
    EXPECT_EQ(record.path, L"\\Device\\HarddiskVolume7\\f.exe");

    // A short name needs one lookup only.
    capacities.clear();
    longName = L"E:";
    EXPECT_EQ(PathTranslator::makeDosPath(L"\\Device\\HarddiskVolume7\\f.exe", 46, false, dos), 0);
    EXPECT_EQ(dos, L"E:\\f.exe");
    EXPECT_EQ(capacities.size(), 1u);
}

TEST_F(PathTranslatorTest, EveryFailureLogsItsWarningWithTheNtPath) {
    // This lookup fails every time, but the first three cases stop at an earlier step: no device
    // prefix, no device part, no handle to test. Their single, different warnings show that the
    // lookup's failure is not reported for them.
    PathTranslator::setDosNameSource([](const std::wstring&, std::size_t, std::wstring&) {
        return PathTranslator::E_INSUFFICIENT_BUFFER;
    });
    ProcessEvent unchecked;
    unchecked.imagePath = L"\\Device\\HarddiskVolume1\\m.exe";  // a monitor request, no handle
    struct Case {
        ProcessEvent event;
        const wchar_t* text;
    };
    const Case cases[] = {
        {driverEvent(L"C:\\a.exe", 0, false),
         L"For NT path \"C:\\a.exe\", we couldn't get \\device\\ header. Incorrect path will be given to the PolicyEvaluator!"},
        {driverEvent(L"\\Device\\Nothing", 0, false),
         L"For NT path \"\\Device\\Nothing\", we couldn't get device part. Incorrect path will be given to the PolicyEvaluator!"},
        {unchecked,
         L"For NT path \"\\Device\\HarddiskVolume1\\m.exe\", we couldn't check if file is remote. Incorrect path will be given to the PolicyEvaluator! ErrorCode=6"},
        {driverEvent(L"\\Device\\HarddiskVolume1\\a.exe", 46, false),
         L"For NT path \"\\Device\\HarddiskVolume1\\a.exe\", we couldn't get normalized path. Incorrect path will be given to the PolicyEvaluator! ErrorCode=2147942522"},
    };
    for (const Case& c : cases) {
        // A new log for each case, so that the count of one line below belongs to this event
        // alone.
        LogLines log;
        ProcessInfo record;
        EXPECT_FALSE(PathTranslator::setPaths(c.event, record));
        const auto lines = log.take();
        // Fatal on purpose, since the checks after it index lines[0].
        ASSERT_EQ(lines.size(), 1u) << std::string(c.text, c.text + wcslen(c.text));
        EXPECT_NE(lines[0].find(c.text), std::wstring::npos) << std::string(lines[0].begin(), lines[0].end());
        EXPECT_NE(lines[0].find(L"[WARN ]"), std::wstring::npos) << std::string(lines[0].begin(), lines[0].end());
        EXPECT_NE(lines[0].find(L"[MONITOR"), std::wstring::npos) << std::string(lines[0].begin(), lines[0].end());
    }
}
