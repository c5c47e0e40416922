/*
 * Lays out Flatpak and Snap installations in a temporary folder, points the scan at them through
 * environment variables and checks what scanMetroApps stores. A link names the deployed folder of
 * a package: 'active' in a Flatpak branch, 'current' in a snap. The scan runs inside a block that
 * commits and ends the writer, and the tables are read after it through the fixture's queries. Odd
 * cases sit beside the good ones, so the counts show what was skipped.
 */
#include "ScanWorld.h"

namespace {

using namespace VL::Test;
namespace En = VL::Enums;

class StoreAppsTest : public ScanWorld {
protected:
    // The target is stored as given, so a relative one is resolved from the folder that holds the
    // link: 'abc123' means the sibling folder.
    static void link(const std::string& target, const std::filesystem::path& at)
    {
        std::filesystem::create_directories(at.parent_path());
        std::filesystem::create_symlink(target, at);
    }
};

// Flatpak applications and Snaps from fixture installations: one row set per package, the
// package's description file standing for it with the package's own name and version.
TEST_F(StoreAppsTest, PackagesOfFixtureRoots)
{
    const auto flatpak = dir / "flatpak";
    const auto editor = flatpak / "app/org.example.Editor/x86_64/stable/abc123";
    const std::string editorMetadata = "[Application]\nname=org.example.Editor\nruntime=org.gnome.Platform/x86_64/45\n";
    write(editor / "metadata", editorMetadata);
    // The metadata file carries no version; the expected 3.1.4 comes from this release list, where
    // it stands before 3.0.
    write(editor / "files/share/metainfo/org.example.Editor.metainfo.xml",
          "<component><releases>\n<release version=\"3.1.4\" date=\"2024-01-01\"/><release version=\"3.0\"/>"
          "</releases></component>");
    link("abc123", flatpak / "app/org.example.Editor/x86_64/stable/active");
    const auto bare = flatpak / "app/org.example.Bare/aarch64/beta/def";
    write(bare / "metadata", "[Application]\nname=org.example.Bare\n");
    link("def", flatpak / "app/org.example.Bare/aarch64/beta/active");
    // A deployment link that leaves its folder is no package of ours.
    write(dir / "etc" / "metadata", "[Application]\nname=stolen\n");
    // Five steps up from 'stable' lead through x86_64, the application, 'app' and 'flatpak' to the
    // test folder, so the link lands in the 'etc' folder written above, which does hold a metadata
    // file.
    link("../../../../../etc", flatpak / "app/org.example.Escape/x86_64/stable/active");

    const auto snap = dir / "snap";
    // The quotes matter: read as a number, 2.10 would become 2.1.
    const std::string snapYaml = "name: hello\nversion: '2.10'\narchitectures:\n  - amd64\n";
    write(snap / "hello/42/meta/snap.yaml", snapYaml);
    link("42", snap / "hello/current");
    std::filesystem::create_directories(snap / "nometa/7");
    link("7", snap / "nometa/current");
    std::filesystem::create_directories(snap / "bin");

    // The same installation twice: each folder is one package (the escaping link counts twice).
    const std::string flatpakDirs = flatpak.string() + ":" + flatpak.string();
    ScopedEnv flatpakEnv("VL_FLATPAK_DIRS", flatpakDirs.c_str());
    ScopedEnv snapEnv("VL_SNAP_DIR", snap.c_str());

    LogLines log;
    VL::Scan::InventoryScan scan;
    {
        VL::Store::ScanStoreWriter writer(*store);
        scan.scanMetroApps(writer);
        ASSERT_TRUE(writer.commit());
    }
    EXPECT_EQ(3, scan.fileCount());
    // Found are Editor, Bare, hello and nometa. nometa has no manifest, so three files are
    // recorded; the two errors are the escaping link, met once per listed installation.
    EXPECT_TRUE(log.has(L" Metro Apps Scan - Result 0 Number of found Apps: 4 ErrCount in scanning: 2", L"INFO"));
    EXPECT_TRUE(log.has(L"Metro App Error: cannot find manifest. Partial path:" + windows(snap / "nometa/7") +
                            L" -skipping...",
                        L"DEBUG"));

    const std::string bareMetadata = "[Application]\nname=org.example.Bare\n";
    const std::map<std::wstring, std::wstring> expected{
        {windows(editor / "metadata"), sha1(editorMetadata)},
        {windows(bare / "metadata"), sha1(bareMetadata)},
        {windows(snap / "hello/42/meta/snap.yaml"), sha1(snapYaml)},
    };
    EXPECT_EQ(expected, locations());
    for (const auto& [hash, row] : inventory()) EXPECT_EQ(En::FileType::WindowsAppPackage, row.FileType) << hash;
    const auto fa = attributes();
    struct Row {
        std::string bytes;
        std::wstring name, version;
    };
    for (const auto& r : {Row{editorMetadata, L"org.example.Editor", L"3.1.4"}, Row{bareMetadata, L"org.example.Bare", L""},
                          Row{snapYaml, L"hello", L"2.10"}}) {
        // at() throws for a hash without a row, so a missing package fails the test instead of
        // comparing empty values.
        const auto& row = fa.at(sha1(r.bytes));
        EXPECT_EQ(r.name, row.ProductName);
        EXPECT_EQ(r.version, row.ProductVersion);
        EXPECT_EQ(r.version, row.FileVersion);
    }
}

// Users' own Flatpak installations below the profiles folder; one reached through a link is
// not the user's to offer.
TEST_F(StoreAppsTest, UsersOwnInstallations)
{
    const auto home = dir / "home";
    const auto alice = home / "alice/.local/share/flatpak/app/org.alice.Tool/x86_64/stable/c1";
    const std::string metadata = "[Application]\nname=org.alice.Tool\n";
    write(alice / "metadata", metadata);
    link("c1", home / "alice/.local/share/flatpak/app/org.alice.Tool/x86_64/stable/active");
    write(dir / "elsewhere/.local/share/flatpak/app/org.m.Tool/x86_64/stable/c2/metadata", "[Application]\nname=m\n");
    link("c2", dir / "elsewhere/.local/share/flatpak/app/org.m.Tool/x86_64/stable/active");
    std::filesystem::create_directories(home / "mallory");
    // The linked folder holds a complete installation, so only the link itself can keep it out of
    // the result.
    link((dir / "elsewhere/.local").string(), home / "mallory/.local");

    ScopedEnv profiles("VL_PROFILES_DIR", home.c_str());
    ScopedEnv flatpakEnv("VL_FLATPAK_DIRS", nullptr);
    ScopedEnv snapEnv("VL_SNAP_DIR", (dir / "no-snap").c_str());
    VL::Scan::InventoryScan scan;
    {
        VL::Store::ScanStoreWriter writer(*store);
        scan.scanMetroApps(writer);
        ASSERT_TRUE(writer.commit());
    }
    EXPECT_EQ(1, scan.fileCount());
    EXPECT_EQ((std::map<std::wstring, std::wstring>{{windows(alice / "metadata"), sha1(metadata)}}), locations());
}

}  // namespace
