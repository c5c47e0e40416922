/*
 * Checks that getFileOwner gives the account name without a domain, for a C: path and for the Unix
 * path of the same file, and an empty text when the path or the account does not exist. The cases
 * that change the owner need root.
 */
#include "Siftwell/FileFacts/FileOwner.h"

#include "Platform/Accounts/Accounts.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

TEST(ScanFileOwner, BareAccountName)
{
    VL::Test::TempDir dir;
    const auto file = dir / "tool.exe";
    std::ofstream(file) << "MZ";
    // For example, /tmp/x/tool.exe becomes C:\tmp\x\tool.exe.
    std::wstring dos = L"C:" + file.wstring();
    for (auto& c : dos) if (c == L'/') c = L'\\';

    const std::wstring expected = ::geteuid() == 0 ? L"SYSTEM" : VL::Platform::Accounts::accountName(::geteuid());
    EXPECT_EQ(VL::Scan::getFileOwner(dos), expected);
    EXPECT_EQ(VL::Scan::getFileOwner(file.wstring()), expected);
    EXPECT_EQ(VL::Scan::getFileOwner(L"C:\\no\\such\\file"), L"");

    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        EXPECT_EQ(VL::Scan::getFileOwner(dos), VL::Platform::Accounts::userName(65534).value_or(L""));
        // An owner without an account has no name.
        ASSERT_EQ(::chown(file.c_str(), 3999999, 3999999), 0);
        EXPECT_EQ(VL::Scan::getFileOwner(dos), L"");
    }
}
