/*
 * Checks the environment block built for an account from three origins: the account's own data, a
 * machine-wide file, and defaults for names the file leaves out. Each test first creates a
 * PrivateRoot, under which the machine file's path then lies, and writes that file or leaves it
 * absent before calling build. The block is a list of "name=value" texts, turned into a map for
 * comparison.
 */
#include "Platform/Environment/UserEnvironmentBlock.h"

#include "Platform/Accounts/Accounts.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

using VL::Platform::UserEnvironmentBlock;

namespace {

// The block as a map; the first entry of a name wins, as readers of the block keep it.
std::map<std::wstring, std::wstring> asMap(const std::vector<std::wstring>& block) {
    std::map<std::wstring, std::wstring> out;
    for (const auto& entry : block) {
        const auto eq = entry.find(L'=');
        // The split is at the first equals sign, so a value may contain more of them. emplace
        // leaves an existing name alone, which is what makes the first entry win.
        if (eq != std::wstring::npos) out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

// The mode given at creation is cut by the umask, so chmod sets it exactly; otherwise 0666 could
// end up without the write bits a test relies on.
void writeFile(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

TEST(UserEnvironmentBlock, MachineNamesComeFromTheFileWithDefaultsAndUserNamesFromTheAccount) {
    VL::Test::PrivateRoot root;
    const auto file = UserEnvironmentBlock::machineFile();
    EXPECT_EQ(root.path() / "etc/vlagent/environment", file);
    // Line ends are mixed: the "\r" has to go too, or ProgramFiles would end in it.
    writeFile(file,
              "# machine-wide names\r\n"
              "ProgramFiles=D:\\Programs\r\n"
              "ProgramFiles(x86)=D:\\Programs32\n"
              "\n"
              "USERPROFILE=C:\\forged\n"      // per-user names never come from the file
              "COMPUTERNAME=FORGED\n"
              "=nameless\n"
              "no equals sign\n"
              "Path=C:\\usr\\bin;C:\\bin\n",
              0644);
    const uid_t uid = ::geteuid();
    const auto block = UserEnvironmentBlock::build(uid);
    ASSERT_TRUE(block.has_value());
    const auto env = asMap(*block);
    const std::wstring name = *VL::Platform::Accounts::userName(uid);
    const std::wstring home = *VL::Platform::Accounts::homeOfUser(uid);
    std::wstring windowsHome = L"C:" + home;
    // A home of "/root" becomes C:\root, and HOMEPATH below is the same text without its first two
    // characters.
    for (auto& c : windowsHome) if (c == L'/') c = L'\\';

    // The maps are compared whole, so an extra name, such as one made from "=nameless", fails as
    // much as a missing one.
    const std::map<std::wstring, std::wstring> expected = {
        {L"USERNAME", name},
        {L"USERPROFILE", windowsHome},
        {L"HOMEDRIVE", L"C:"},
        {L"HOMEPATH", windowsHome.substr(2)},
        {L"APPDATA", windowsHome + L"\\.config"},
        {L"LOCALAPPDATA", windowsHome + L"\\.local\\share"},
        {L"COMPUTERNAME", VL::Platform::Accounts::domainName()},
        {L"ProgramFiles", L"D:\\Programs"},
        {L"ProgramFiles(x86)", L"D:\\Programs32"},
        {L"Path", L"C:\\usr\\bin;C:\\bin"},
        {L"SystemDrive", L"C:"},
        {L"SystemRoot", L"C:\\usr"},
        {L"windir", L"C:\\usr"},
        {L"ProgramData", L"C:\\var\\lib"},
        {L"TEMP", L"C:\\tmp"},
        {L"TMP", L"C:\\tmp"},
    };
    EXPECT_EQ(expected, env);
    // No entry of the forged names at all, not even a losing one.
    for (const auto& entry : *block) {
        // The raw block is searched because asMap would hide a second entry of the same name.
        EXPECT_EQ(std::wstring::npos, entry.find(L"forged")) << entry;
        EXPECT_EQ(std::wstring::npos, entry.find(L"FORGED")) << entry;
    }
}

TEST(UserEnvironmentBlock, AFileOthersMayWriteIsIgnored) {
    VL::Test::PrivateRoot root;
    // Mode 0666 lets others write, so the file's value gives way to the default.
    writeFile(UserEnvironmentBlock::machineFile(), "ProgramFiles=X:\\evil\n", 0666);
    const auto env = asMap(*UserEnvironmentBlock::build(::geteuid()));
    EXPECT_EQ(L"C:\\opt", env.at(L"ProgramFiles"));

    // A symbolic link is not followed either.
    const auto target = root.path() / "elsewhere";
    writeFile(target, "ProgramFiles=X:\\evil\n", 0644);
    // The old file must go first, since a link can't be created over an existing name. The target
    // has mode 0644, so only the link itself can be the reason for the refusal.
    std::filesystem::remove(UserEnvironmentBlock::machineFile());
    std::filesystem::create_symlink(target, UserEnvironmentBlock::machineFile());
    EXPECT_EQ(L"C:\\opt", asMap(*UserEnvironmentBlock::build(::geteuid())).at(L"ProgramFiles"));
}

TEST(UserEnvironmentBlock, WithoutTheFileTheDefaultsApplyAndAnUnknownAccountHasNoBlock) {
    VL::Test::PrivateRoot root;
    const auto env = asMap(*UserEnvironmentBlock::build(::geteuid()));
    EXPECT_EQ(L"C:\\opt", env.at(L"ProgramFiles"));
    EXPECT_EQ(L"C:", env.at(L"SystemDrive"));
    // This name has no default and appears only when the file sets it.
    EXPECT_EQ(0u, env.count(L"ProgramFiles(x86)"));
    // The number fits an unsigned 32-bit uid and is expected to belong to no account.
    EXPECT_FALSE(UserEnvironmentBlock::build(static_cast<uid_t>(4000000000u)).has_value());
}

}  // namespace
