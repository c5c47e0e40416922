// The custom actions through the real host: Vettor.so loaded with dlopen, properties handed
// in and read back. No display: the actions run without windows (a message is still reported
// to the session, the dialogs answer as if left with "Exit").
#include "Vettor/HostRun.h"

#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Secrets/PasswordHash.h"
#include "VlAgentCommon/Secrets/UninstallPassword.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

namespace Reg = VL::Platform::Registry;
using VL::Test::callArgs;
using VL::Test::runHost;

namespace {

// An action reports this on its own result line. It is separate from the host's exit code, which
// stays 0 in the runs below where an action fails.
constexpr unsigned kFailure = 1603;
const std::wstring kAgentKey = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent";
const std::string kServerProblem =
    "Unable to install. There seems to be a problem with the specified server. Verify the settings and your network "
    "connection.";

// GoogleTest builds a new fixture for each test, so registry values and the stored password never
// carry over from one test to the next. The tests also rely on host and test process sharing this
// root: one writes a value and the other reads it.
class VettorHostTest : public ::testing::Test {
protected:
    VL::Test::PrivateRoot root;
};

TEST_F(VettorHostTest, ServerAddressIsCheckedAndStoredWithItsScheme) {
    struct Case {
        std::string given;
        unsigned result;
        std::string stored;  // SERVERHOST afterwards
        // Marks names that /etc/hosts is not expected to hold. Rows that leave it out get false
        // and run on every machine.
        bool needsLocalResolver = false;
    };
    const std::vector<Case> cases = {
        {"localhost:8080", 0, "http://localhost:8080"},
        {"10.10.10.1:8080", 0, "http://10.10.10.1:8080"},
        {"https://localhost:8443", 0, "https://localhost:8443"},
        {"HTTPS://localhost:8443", 0, "HTTPS://localhost:8443"},
        {"localhost:65535", 0, "http://localhost:65535"},
        {"[::1]:443", 0, "http://[::1]:443"},
        {"https://[::1]:443", 0, "https://[::1]:443"},
        // Without a port the last ":" is the scheme's.
        {"localhost", kFailure, "localhost"},
        {"https://localhost", kFailure, "https://localhost"},
        {"localhost:65536", kFailure, "localhost:65536"},
        {"localhost:0", kFailure, "localhost:0"},
        {"localhost:", kFailure, "localhost:"},
        {"localhost:8080/agent", kFailure, "localhost:8080/agent"},
        {"localhost:80a", kFailure, "localhost:80a"},
        {"localhost:+80", kFailure, "localhost:+80"},
        {"[::1]", kFailure, "[::1]"},
        // Checked as it will be stored: no "www" plus a character taken out of the name, no
        // character narrowed to 8 bits (U+016C would become "l").
        {"wwwxlocalhost:8080", kFailure, "wwwxlocalhost:8080", true},
        {"\xc5\xac" "ocalhost:8080", kFailure, "\xc5\xac" "ocalhost:8080", true},
        {"nosuchhost.invalid:8080", kFailure, "nosuchhost.invalid:8080", true},
    };
    for (const auto& c : cases) {
        if (c.needsLocalResolver && !VL::Test::localResolverAvailable()) continue;  // would ask a name server
        const auto run = runHost(callArgs({"IsValidServerHost", "SERVERHOST=" + c.given}));
        // The host ran to its end even if the action refused the address. An ASSERT here ends the
        // whole test, so later rows are not tried.
        ASSERT_EQ(run.exitCode, 0) << c.given << run.err;
        // result() gives an empty optional when the host printed no line for the action. That
        // compares unequal even to 0, so an action that never ran cannot pass as a success.
        EXPECT_EQ(run.result("IsValidServerHost"), c.result) << c.given;
        EXPECT_EQ(run.property("SERVERHOST"), c.stored) << c.given;
        if (c.result == 0) {
            EXPECT_TRUE(run.messages.empty()) << c.given;
        } else {
            // Must be an ASSERT, since the next lines index messages[0].
            ASSERT_EQ(run.messages.size(), 1u) << c.given;
            EXPECT_EQ(run.messages[0].number, 9);
            EXPECT_EQ(run.messages[0].caption, "Corvane Velmora");
            EXPECT_EQ(run.messages[0].text, kServerProblem);
        }
    }
    // Comes after the loop so that the other rows have already been checked. A failure among them
    // still counts, because GoogleTest reports a test that failed and then skipped as failed.
    if (!VL::Test::localResolverAvailable())
        GTEST_SKIP() << "names outside /etc/hosts need a private resolver (root, allowed to mount)";
}

TEST_F(VettorHostTest, MissingOrOversizedPropertiesFailWithoutAMessage) {
    const std::string longest(259 - std::string("http://:80").size(), 'a');
    struct Case {
        std::vector<std::string> args;
        std::string action;
    };
    // Absent, empty and too long all end the same way. For the add-on data one bad value out of
    // the two is enough, whichever it is.
    const std::vector<Case> cases = {
        {{"IsValidServerHost"}, "IsValidServerHost"},
        {{"IsValidServerHost", "SERVERHOST="}, "IsValidServerHost"},
        {{"IsValidServerHost", "SERVERHOST=" + std::string(260, 'a')}, "IsValidServerHost"},
        {{"IsValidProxyHost"}, "IsValidProxyHost"},
        {{"IsValidProxyHost", "PROXYHOST="}, "IsValidProxyHost"},
        {{"IsValidProxyHost", "PROXYHOST=" + std::string(300, 'a')}, "IsValidProxyHost"},
        {{"IsValidAddonData"}, "IsValidAddonData"},
        {{"IsValidAddonData", "ADDONNAME=Addon"}, "IsValidAddonData"},
        {{"IsValidAddonData", "ADDONGROUP=Group"}, "IsValidAddonData"},
        {{"IsValidAddonData", "ADDONNAME=Addon", "ADDONGROUP=" + std::string(260, 'g')}, "IsValidAddonData"},
        {{"InstallerMessage"}, "InstallerMessage"},
    };
    for (const auto& c : cases) {
        const auto run = runHost(callArgs(c.args));
        ASSERT_EQ(run.exitCode, 0) << c.args.back() << run.err;
        EXPECT_EQ(run.result(c.action), kFailure) << c.args.back();
        // This sets these cases apart from an address that was read but did not pass its check,
        // which does report a message.
        EXPECT_TRUE(run.messages.empty()) << c.args.back();
    }
    // 259 characters still fit the read.
    const auto fits = runHost(callArgs({"IsValidAddonData", "ADDONNAME=" + std::string(259, 'n'), "ADDONGROUP=G"}));
    // Together with the 260 characters refused in the table, this puts the limit exactly between
    // 259 and 260.
    EXPECT_EQ(fits.result("IsValidAddonData"), 0u);
}

// Unlike SERVERHOST, an accepted "localhost:3128" gains no scheme: the property must read back as
// given for good and bad addresses alike.
TEST_F(VettorHostTest, ProxyAddressIsCheckedAsGivenAndNeverWritten) {
    struct Case {
        std::string given;
        unsigned result;
    };
    const std::vector<Case> cases = {
        {"localhost:3128", 0},
        {"http://localhost:3128", 0},
        {"[::1]:3128", 0},
        {"localhost", kFailure},  // no ":" at all
        {"localhost:99999", kFailure},
        {"http://localhost", kFailure},
    };
    for (const auto& c : cases) {
        const auto run = runHost(callArgs({"IsValidProxyHost", "PROXYHOST=" + c.given}));
        ASSERT_EQ(run.exitCode, 0) << c.given << run.err;
        EXPECT_EQ(run.result("IsValidProxyHost"), c.result) << c.given;
        EXPECT_EQ(run.property("PROXYHOST"), c.given);
        if (c.result == 0) {
            EXPECT_TRUE(run.messages.empty()) << c.given;
        } else {
            ASSERT_EQ(run.messages.size(), 1u) << c.given;
            // The proxy check has a message number of its own; the server check uses 9.
            EXPECT_EQ(run.messages[0].number, 10);
        }
    }
}

// The counterpart to the rows above that leave out one of the two properties.
TEST_F(VettorHostTest, AddonDataNeedsBothValues) {
    const auto run = runHost(callArgs({"IsValidAddonData", "ADDONNAME=Keeper", "ADDONGROUP=Servers"}));
    EXPECT_EQ(run.result("IsValidAddonData"), 0u);
    EXPECT_TRUE(run.messages.empty());
}

// The address is one the first test accepts, so only the refused write can make the check fail.
// The dialog action likewise succeeds without a display when it may change SERVERHOST, as the last
// test shows. Both actions run in one host call and share its properties.
TEST_F(VettorHostTest, SettingTheServerAddressCanFail) {
    const auto run = runHost(callArgs({"--refuse-set", "SERVERHOST", "IsValidServerHost", "OpenServerHostDialog",
                                       "SERVERHOST=localhost:8080"}));
    EXPECT_EQ(run.result("IsValidServerHost"), kFailure);
    EXPECT_EQ(run.result("OpenServerHostDialog"), kFailure);
    EXPECT_TRUE(run.messages.empty());
    EXPECT_EQ(run.property("SERVERHOST"), "localhost:8080");
}

TEST_F(VettorHostTest, InstallerMessageShowsTheNumberedTextInTheLocalesRow) {
    struct Case {
        std::string id;
        // runHost drops LANG, LC_ALL and LANGUAGE from the inherited environment, so an empty list
        // means no locale, whatever the machine running the test uses.
        std::vector<std::string> environment;
        int number;  // -1: no message
        std::string caption;
    };
    // Ids are digits only, from 0 to 20; a leading zero is fine, a sign, blank or trailing letter
    // is not. 4294967299 is 2^32 + 3, so a parser that cut it to 32 bits would wrongly show
    // message 3. In the locale rows LC_ALL wins over LANG, the encoding suffix is optional, and
    // "deu_DE" falls back to the caption without a prefix.
    const std::vector<Case> cases = {
        {"3", {}, 3, "Corvane Velmora"},
        {"0", {}, 0, "Corvane Velmora"},
        {"20", {}, 20, "Corvane Velmora"},
        {"07", {}, 7, "Corvane Velmora"},
        {"21", {}, -1, ""},
        {"-1", {}, -1, ""},
        {"+3", {}, -1, ""},
        {" 3", {}, -1, ""},
        {"3x", {}, -1, ""},
        {"4294967299", {}, -1, ""},
        {"9", {"LANG=de_DE.UTF-8"}, 9, "DE:Corvane Velmora"},
        {"9", {"LANG=fr_FR.UTF-8"}, 9, "FR:Corvane Velmora"},
        {"9", {"LANG=es_ES.UTF-8"}, 9, "ES:Corvane Velmora"},
        {"9", {"LANG=it_IT"}, 9, "IT:Corvane Velmora"},
        {"9", {"LANG=pl_PL.UTF-8"}, 9, "PL:Corvane Velmora"},
        {"9", {"LANG=de_DE.UTF-8", "LC_ALL=cs_CZ.UTF-8"}, 9, "CZ:Corvane Velmora"},
        {"9", {"LANG=en_US.UTF-8"}, 9, "Corvane Velmora"},
        {"9", {"LANG=C"}, 9, "Corvane Velmora"},
        {"9", {"LANG=deu_DE"}, 9, "Corvane Velmora"},
    };
    for (const auto& c : cases) {
        const auto run = runHost(callArgs({"InstallerMessage", "MessageId=" + c.id}), {c.environment, ""});
        ASSERT_EQ(run.exitCode, 0) << c.id << run.err;
        // The action returns failure even when it has shown its message, so the result alone does
        // not tell a good id from a bad one; the message count does.
        EXPECT_EQ(run.result("InstallerMessage"), kFailure) << c.id;
        if (c.number < 0) {
            EXPECT_TRUE(run.messages.empty()) << c.id;
            continue;
        }
        ASSERT_EQ(run.messages.size(), 1u) << c.id;
        EXPECT_EQ(run.messages[0].number, c.number);
        EXPECT_EQ(run.messages[0].caption, c.caption) << c.id;
    }
    const auto privileges = runHost(callArgs({"InstallerMessage", "MessageId=7"}));
    ASSERT_EQ(privileges.messages.size(), 1u);
    EXPECT_EQ(privileges.messages[0].text,
              "Unable to install. Your Windows account does not have the privileges needed to install. Right-click the "
              "Setup icon and select \"Run as administrator\" or log on Windows using an account with sufficient "
              "privileges.");
    const auto zero = runHost(callArgs({"InstallerMessage", "MessageId=0"}));
    ASSERT_EQ(zero.messages.size(), 1u);
    // Number 0 is a valid entry whose text equals the caption, not a sign for "no message".
    EXPECT_EQ(zero.messages[0].text, "Corvane Velmora");
}

TEST_F(VettorHostTest, OnlyAnExactOneSkipsThePasswordPrompt) {
    // The password goes in through standard input and stays in the private root for all the rows
    // below.
    ASSERT_EQ(runHost({"install-password"}, {{}, "right one\n"}).exitCode, 0);
    struct Case {
        std::optional<std::wstring> silent;
        unsigned result;
    };
    // "01" would pass if the value were read as a number and "1 " if it were trimmed, so the
    // comparison has to be on the exact text. L"" is a value that exists but is empty, nullopt no
    // value at all.
    const std::vector<Case> cases = {
        {L"1", 0}, {L"yes", kFailure}, {L"01", kFailure}, {L"1 ", kFailure}, {L"", kFailure}, {std::nullopt, kFailure},
    };
    for (const auto& c : cases) {
        // The rows share one root, so each must set or remove the value itself; otherwise it would
        // run with what the row before left behind.
        if (c.silent)
            ASSERT_TRUE(Reg::writeValue(kAgentKey, L"AllowUninstallSilent", Reg::Value::string(*c.silent)));
        else
            Reg::deleteValue(kAgentKey, L"AllowUninstallSilent");
        const auto run = runHost(callArgs({"OpenUninstallDialog"}));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.result("OpenUninstallDialog"), c.result);
        // The prompt was left without a password (no display): refused.
        if (c.result == 0) {
            EXPECT_TRUE(run.messages.empty());
        } else {
            ASSERT_EQ(run.messages.size(), 1u);
            EXPECT_EQ(run.messages[0].number, 11);
        }
    }
}

TEST_F(VettorHostTest, InstallPasswordStoresOnlyASaltedHashInTheRootOnlyKey) {
    const auto run = runHost({"install-password"}, {{}, "Tr\xc3\xa4ger-7\n"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(run.out.empty());
    const std::wstring stored = VL::Secrets::readUninstallPassword();
    // The copy cuts each wchar_t to a char, which loses nothing for the ASCII form expected next.
    const std::string narrow(stored.begin(), stored.end());
    // Four parts split by "$": the scheme, an iteration count without leading zeros, 32 hex digits
    // (16 bytes) and 64 hex digits (32 bytes, the size of a SHA-256 digest).
    EXPECT_TRUE(std::regex_match(narrow, std::regex("pbkdf2-sha256\\$[1-9][0-9]*\\$[0-9a-f]{32}\\$[0-9a-f]{64}")))
        << narrow;
    // The fixed parts take 13 + 3 + 32 + 64 = 112 characters, which leaves room for an iteration
    // count of up to 14 digits.
    EXPECT_LT(stored.size(), 127u);
    // The input ended in a newline, yet the password verifies without it: the line end is not part
    // of the password.
    EXPECT_TRUE(VL::Secrets::verifyPassword(narrow, "Tr\xc3\xa4ger-7"));
    EXPECT_FALSE(VL::Secrets::verifyPassword(narrow, "tr\xc3\xa4ger-7"));
    // Nothing of it in the readable agent key.
    EXPECT_FALSE(Reg::readValue(kAgentKey, L"UninstallPWD"));
    struct stat st {};
    // A registry key is a folder with a lower-case name, and its values lie in values.json inside
    // it. Both must be closed to group and others.
    const auto key = root.registryDir() / "hkey_local_machine/software/corvane/velmora agent/secrets";
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((key / "values.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second run salts afresh.
    ASSERT_EQ(runHost({"install-password"}, {{}, "Tr\xc3\xa4ger-7"}).exitCode, 0);
    // The password is the same, this time given without a line end, so the stored text can differ
    // only through a new salt.
    EXPECT_NE(VL::Secrets::readUninstallPassword(), stored);

    struct Refused {
        std::vector<std::string> args;
        std::string input;
    };
    // No input, an empty line, an overlong line, and a password given as an argument, which is
    // refused even with a usable line on standard input.
    const std::vector<Refused> refused = {
        {{"install-password"}, ""},
        {{"install-password"}, "\n"},
        {{"install-password"}, std::string(1025, 'p') + "\n"},
        {{"install-password", "secret"}, "secret\n"},
    };
    // Taken after the second run, so the loop proves that a refused call leaves the last good
    // password in place.
    const std::wstring kept = VL::Secrets::readUninstallPassword();
    for (const auto& r : refused) {
        EXPECT_EQ(runHost(r.args, {{}, r.input}).exitCode, 2) << r.input.size();
        EXPECT_EQ(VL::Secrets::readUninstallPassword(), kept);
    }
}

// Exit code 1 means the library or the action could not be found. Exit code 2 means the command
// line itself is unusable: no action, a property without a name, or an unknown command.
TEST_F(VettorHostTest, HostRefusesWhatItCannotRun) {
    EXPECT_EQ(runHost({"call", "/nonexistent/Vettor.so", "IsValidAddonData"}).exitCode, 1);
    EXPECT_EQ(runHost(callArgs({"NoSuchAction"})).exitCode, 1);
    EXPECT_EQ(runHost(callArgs({})).exitCode, 2);
    EXPECT_EQ(runHost(callArgs({"=x", "IsValidAddonData"})).exitCode, 2);
    EXPECT_EQ(runHost({"frobnicate"}).exitCode, 2);
}

}  // namespace

namespace {

TEST_F(VettorHostTest, ADisplayThatCannotBeOpenedLeavesTheActionsWithoutWindows) {
    // No X server listens on this display: the prompts answer as if left with "Exit".
    const auto run = runHost(callArgs({"OpenServerHostDialog", "OpenUninstallDialog", "SERVERHOST=localhost:1"}),
                             {{"DISPLAY=:9999"}, ""});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("no windows can be shown"), std::string::npos) << run.err;
    EXPECT_EQ(run.result("OpenServerHostDialog"), 0u);
    // The property is gone altogether, not merely empty: an empty one would still give an optional
    // that holds "". The action nevertheless counts as a success.
    EXPECT_FALSE(run.property("SERVERHOST"));
    EXPECT_EQ(run.result("OpenUninstallDialog"), kFailure);
    // Two actions ran but only the uninstall prompt reports something.
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].number, 11);
}

}  // namespace
