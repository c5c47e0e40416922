/*
 * Checks path translation between drive letters, Linux folders and device names, and the building
 * of a map from the registry. The three translation tests share one fixed map and run tables of
 * input and expected answer, where nullopt means that the path has no translation. The last test
 * writes drive keys, valid and invalid, and looks at what load keeps.
 */
#include "Platform/Drives/DriveMap.h"

#include "Platform/Registry/Registry.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace Reg = VL::Platform::Registry;
using VL::Platform::Drive;
using VL::Platform::DriveMap;
using VL::Platform::DriveType;

namespace {

// The entries cover edge cases: a lower-case letter, a folder with a trailing slash, and F's
// folder nested inside E's. Device names overlap too, as HarddiskVolume10 begins with C's
// HarddiskVolume1.
DriveMap sample() {
    return DriveMap({
        {L'e', "/tmp/x/", DriveType::Removable, L"\\Device\\HarddiskVolume10"},
        {L'F', "/tmp/x/deeper", DriveType::Remote, L"\\Device\\Mup"},
        {L'C', "/elsewhere", DriveType::Remote, L"\\Device\\Other"},  // C: stays the root
    });
}

TEST(DriveMap, WindowsPathsMapToLinuxPaths) {
    const DriveMap map = sample();
    // Dot-dot stops at the drive's own folder: E:\..\..\etc\passwd loses both steps up and gives
    // /tmp/x/etc/passwd. C:dir has no separator after the colon and is refused, while a bare C: is
    // the root.
    const std::vector<std::pair<std::wstring, std::optional<std::string>>> cases = {
        {L"C:\\dir\\file", "/dir/file"},
        {L"c:/dir//file", "/dir/file"},
        {L"C:", "/"},
        {L"C:\\", "/"},
        {L"E:\\a", "/tmp/x/a"},
        {L"E:\\..\\..\\etc\\passwd", "/tmp/x/etc/passwd"},
        {L"E:\\a\\.\\b\\..\\c", "/tmp/x/a/c"},
        {L"C:\\caf\u00e9", "/caf\xc3\xa9"},
        {L"C:dir", std::nullopt},
        {L"Z:\\a", std::nullopt},
        {L"\\\\server\\share", std::nullopt},
        {L"dir\\file", std::nullopt},
    };
    for (const auto& [windows, linux] : cases) {
        auto got = map.toLinux(windows);
        EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, linux)
            << std::string(windows.begin(), windows.end());
    }
}

TEST(DriveMap, LinuxPathsMapBackByTheLongestFolder) {
    const DriveMap map = sample();
    // Dot-dot is resolved before a drive is chosen, so /tmp/x/../y falls to C and not E. A
    // backslash inside a Linux name would read as a separator, and \xff is not valid UTF-8, so
    // neither has a Windows form.
    const std::vector<std::pair<std::string, std::optional<std::wstring>>> cases = {
        {"/dir/file", L"C:\\dir\\file"},
        {"/", L"C:\\"},
        {"/tmp/x", L"E:\\"},
        {"/tmp/x/a/b", L"E:\\a\\b"},
        {"/tmp/x/deeper/q", L"F:\\q"},
        {"/tmp/xy/a", L"C:\\tmp\\xy\\a"},  // a folder prefix, not a text prefix
        {"/tmp/x/../y", L"C:\\tmp\\y"},
        {"/dir/back\\slash", std::nullopt},
        {"/dir/\xff", std::nullopt},
        {"relative/path", std::nullopt},
    };
    for (const auto& [linux, windows] : cases) EXPECT_EQ(map.toWindows(linux), windows) << linux;
}

TEST(DriveMap, DevicePathsNameTheirDrive) {
    const DriveMap map = sample();
    // Device names match without regard to case and must end at a separator or at the end of the
    // path, so HarddiskVolume100 is not taken for HarddiskVolume10.
    const std::vector<std::pair<std::wstring, std::optional<std::wstring>>> cases = {
        {L"\\Device\\HarddiskVolume1\\dir\\file", L"C:\\dir\\file"},
        {L"\\device\\harddiskvolume1", L"C:\\"},
        {L"\\Device\\HarddiskVolume10\\a", L"E:\\a"},
        {L"\\Device\\HarddiskVolume100\\a", std::nullopt},
        {L"\\Device\\Mup\\srv\\x", L"F:\\srv\\x"},
        {L"C:\\dir", std::nullopt},
    };
    for (const auto& [device, windows] : cases) {
        EXPECT_EQ(map.fromDevicePath(device), windows) << std::string(device.begin(), device.end());
    }
    EXPECT_EQ(map.toDevicePath(L"e:\\a/b"), L"\\Device\\HarddiskVolume10\\a\\b");
    EXPECT_EQ(map.toDevicePath(L"Q:\\a"), std::nullopt);
}

TEST(DriveMap, ExtraDrivesComeFromTheRegistry) {
    VL::Test::PrivateRoot root;
    const std::wstring base = DriveMap::kRegistryKey;
    ASSERT_TRUE(Reg::writeValue(base + L"\\E", L"Folder", Reg::Value::string(L"/media/stick")));
    ASSERT_TRUE(Reg::writeValue(base + L"\\E", L"Type", Reg::Value::string(L"Removable")));
    ASSERT_TRUE(Reg::writeValue(base + L"\\E", L"Device", Reg::Value::string(L"\\Device\\HarddiskVolume2")));
    ASSERT_TRUE(Reg::writeValue(base + L"\\G", L"Folder", Reg::Value::string(L"/srv/g")));
    // Ignored: no folder, a relative folder, an unknown type, C:, a name that is no letter.
    ASSERT_TRUE(Reg::writeValue(base + L"\\H", L"Type", Reg::Value::string(L"fixed")));
    ASSERT_TRUE(Reg::writeValue(base + L"\\I", L"Folder", Reg::Value::string(L"srv/i")));
    ASSERT_TRUE(Reg::writeValue(base + L"\\J", L"Folder", Reg::Value::string(L"/srv/j")));
    ASSERT_TRUE(Reg::writeValue(base + L"\\J", L"Type", Reg::Value::string(L"cdrom")));
    ASSERT_TRUE(Reg::writeValue(base + L"\\C", L"Folder", Reg::Value::string(L"/srv/c")));
    ASSERT_TRUE(Reg::writeValue(base + L"\\KL", L"Folder", Reg::Value::string(L"/srv/kl")));

    const DriveMap map = DriveMap::load();
    // C, E and G remain, and C is present although its own key was ignored.
    ASSERT_EQ(map.drives().size(), 3u);
    const Drive& e = map.drives()[1];
    EXPECT_EQ(e.letter, L'E');
    EXPECT_EQ(e.folder, "/media/stick");
    EXPECT_EQ(e.type, DriveType::Removable);
    EXPECT_EQ(e.device, L"\\Device\\HarddiskVolume2");
    auto g = map.drive(L'g');
    ASSERT_TRUE(g);
    EXPECT_EQ(g->type, DriveType::Fixed);
    // G was given neither a Type nor a Device, so both are defaults, and the device name ends in
    // the drive letter.
    EXPECT_EQ(g->device, L"\\Device\\VlDriveG");
    EXPECT_EQ(map.drive(L'C')->folder, "/");
    EXPECT_EQ(map.toWindows("/media/stick/f"), L"E:\\f");
}

}  // namespace
