/*
 * Checks how rule patterns are expanded and matched against file paths. Each test writes a machine
 * environment file, builds a `UserEnvironment` from it and hands that to a `PathEvaluator`,
 * together with a fixed drive set and a callback that counts impersonations. The environment has
 * to exist before `make()` runs, because `make()` dereferences it. Patterns then go through
 * `matchRule` for the yes or no answer, or through `expand` to see the expressions a pattern turns
 * into. The last test looks at `RegexCache`, which is shared by evaluators.
 */
#include "Keelhold/PolicyEvaluator/PathEvaluator.h"

#include "Keelhold/PolicyEvaluator/RegexCache.h"
#include "Platform/Environment/UserEnvironmentBlock.h"
#include "VlAgentCommon/DBAdapter/TestDatabase.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using VL::Platform::DriveInfo;
using VL::PolicyEvaluator::PolicyQuery;
using VL::PolicyEvaluator::UserEnvironment;
using VL::PolicyEvaluator::PolicyEvaluatorImpl::PathEvaluator;
using VL::PolicyEvaluator::PolicyEvaluatorImpl::RegexCache;

// Drive sets as the platform reports them (letter, universal name, GetDriveType number).
const std::vector<DriveInfo> kLocalDrives = {
    {L"C:", L"", 3}, {L"E:", L"", 2}, {L"F:", L"", 5}, {L"R:", L"", 6}};
// M: and N: carry a universal name besides the letter, so each of them gives a drive variable two
// values. "\\filer\Exports" is chosen because its "\E" would end a regex quote if it were copied
// in unchanged.
const std::vector<DriveInfo> kNetworkDrives = {
    {L"C:", L"", 3}, {L"M:", L"\\\\filer\\Exports", 4}, {L"N:", L"\\\\srv\\share", 4}};

// Machine-wide names of the test's own; "\E" in a value ("C:\Engines") must stay literal.
const char* const kEnvironmentA =
    "ProgramFiles=C:\\Engines\nProgramFiles(x86)=C:\\Engines32\nTOOLS=C:\\Tools (1.0)\n";
// Gives ProgramFiles and TOOLS other values than the first environment, so a pattern that matches
// under one must fail under the other.
const char* const kEnvironmentB = "ProgramFiles=D:\\Apps\nTOOLS=D:\\Other\n";

// Owns the environment the evaluators work on. `root` is declared before `environment`, so it is
// set up first and destroyed last.
class PathEvaluatorTest : public ::testing::Test {
protected:
    // Replaces the machine file and then the environment object. Call it before `make()`; an
    // evaluator made earlier was given the object that this call destroys.
    void useEnvironment(const char* text) {
        const auto file = VL::Platform::UserEnvironmentBlock::machineFile();
        std::filesystem::create_directories(file.parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the next one builds the environment from the file.
        std::ofstream(file, std::ios::trunc) << text;
        environment = std::make_unique<UserEnvironment>(VL::Platform::Token::ofCurrentProcess());
    }
    // Needs a preceding `useEnvironment()`, since `environment` is null until then.
    PathEvaluator make(const std::vector<DriveInfo>& drives) {
        // The callback runs `fn` at once in the current thread, after counting it. The drive list
        // is captured by copy, so the evaluator does not depend on the caller's vector.
        return PathEvaluator([this](const std::function<void()>& fn) { ++impersonations; fn(); }, *environment,
                             [drives] { return drives; });
    }
    // `remote` is stated by the test and not derived from the path. That is how Z:, which is in
    // neither drive set, can be tried both as a local and as a remote drive.
    static PolicyQuery query(const std::wstring& path, bool remote) {
        PolicyQuery q;
        q.userUuid = L"user";
        q.filePath = path;
        q.isOnRemoteDrive = remote;
        return q;
    }

    VL::Test::PrivateRoot root;
    std::unique_ptr<UserEnvironment> environment;
    // Counts over all evaluators of one test, so a test that expects an exact number makes just
    // one.
    int impersonations = 0;
};

// Runs one table through `matchRule`. Neighbouring rows often differ in a single input, such as
// the remote flag or the environment, so that input alone explains the changed result.
TEST_F(PathEvaluatorTest, PatternsMatchPathsForEachEnvironmentAndDriveSet) {
    struct Case {
        const char* environment;
        const std::vector<DriveInfo>* drives;
        std::wstring pattern;
        std::wstring path;
        bool remote;
        bool expected;
    };
    // C++ escaping doubles each backslash: the first pattern is \$RemoteDrives\\app\.exe as a
    // regex. With N: in the drive set it becomes \QN:\E\\app\.exe, which matches N:\app.exe, and
    // the universal name gives a second expression that matches \\srv\share\app.exe.
    const Case cases[] = {
        // Drive variables at position 1 ("\$...") and 2 ("\Q$...").
        {kEnvironmentA, &kNetworkDrives, L"\\$RemoteDrives\\\\app\\.exe", L"N:\\app.exe", true, true},
        {kEnvironmentA, &kNetworkDrives, L"\\$RemoteDrives\\\\app\\.exe", L"\\\\srv\\share\\app.exe", true, true},
        {kEnvironmentA, &kNetworkDrives, L"\\$RemoteDrives\\\\app\\.exe", L"\\\\SRV\\SHARE\\APP.EXE", true, true},
        {kEnvironmentA, &kNetworkDrives, L"\\$RemoteDrives\\\\app\\.exe", L"C:\\app.exe", false, false},
        {kEnvironmentA, &kNetworkDrives, L"\\Q$RemoteDrives\\app.exe\\E", L"\\\\filer\\Exports\\app.exe", true, true},
        {kEnvironmentA, &kNetworkDrives, L"\\Q$RemoteDrives\\app.exe\\E", L"M:\\app.exe", true, true},
        // A UNC value is literal text: "\s" in "\\srv\share" is no whitespace class.
        {kEnvironmentA, &kNetworkDrives, L"\\$RemoteDrives\\\\app\\.exe", L"\\srv hare\\app.exe", false, false},
        // Started through the universal name of a mapped drive, matched by a letter rule.
        {kEnvironmentA, &kNetworkDrives, L"N:\\\\tools\\\\.*", L"\\\\srv\\share\\tools\\x.exe", true, true},
        {kEnvironmentA, &kNetworkDrives, L"N:\\\\tools\\\\.*", L"\\\\srv\\share\\tools\\x.exe", false, false},
        {kEnvironmentA, &kLocalDrives, L"\\$FixedDrives\\\\x\\.exe", L"R:\\x.exe", false, true},
        {kEnvironmentA, &kLocalDrives, L"\\$FixedDrives\\\\x\\.exe", L"E:\\x.exe", false, false},
        {kEnvironmentA, &kLocalDrives, L"\\$RemovableDrives\\\\x\\.exe", L"F:\\x.exe", false, true},
        {kEnvironmentA, &kLocalDrives, L"\\$RemovableDrives\\\\x\\.exe", L"C:\\x.exe", false, false},
        {kEnvironmentA, &kNetworkDrives, L"\\$RemovableDrives\\\\x\\.exe", L"C:\\x.exe", false, false},
        {kEnvironmentA, &kLocalDrives, L"\\$LocalDrives\\\\x\\.exe", L"E:\\x.exe", false, true},
        // The file's own drive joins $LocalDrives / $RemoteDrives.
        {kEnvironmentA, &kLocalDrives, L"\\$LocalDrives\\\\x\\.exe", L"Z:\\x.exe", false, true},
        {kEnvironmentA, &kLocalDrives, L"\\$LocalDrives\\\\x\\.exe", L"Z:\\x.exe", true, false},
        // Folder variables, expanded from the environment; "\E" inside a value stays literal.
        {kEnvironmentA, &kLocalDrives, L"\\Q$ProgramFiles\\Vendor\\E\\\\.*", L"C:\\Engines\\Vendor\\a.exe", false, true},
        {kEnvironmentA, &kLocalDrives, L"\\Q$ProgramFiles\\Vendor\\E\\\\.*", L"c:\\engines32\\vendor\\b.exe", false, true},
        {kEnvironmentA, &kLocalDrives, L"\\Q$ProgramFiles\\Vendor\\E\\\\.*", L"C:ngines\\Vendor\\a.exe", false, false},
        {kEnvironmentA, &kLocalDrives, L"\\$ProgramFiles\\\\Vendor\\\\.*", L"C:\\Engines\\Vendor\\a.exe", false, true},
        {kEnvironmentB, &kLocalDrives, L"\\$ProgramFiles\\\\Vendor\\\\.*", L"C:\\Engines\\Vendor\\a.exe", false, false},
        {kEnvironmentB, &kLocalDrives, L"\\$ProgramFiles\\\\Vendor\\\\.*", L"D:\\Apps\\Vendor\\a.exe", false, true},
        {kEnvironmentA, &kLocalDrives, L"\\$SystemDrive\\\\bin\\\\.*", L"C:\\bin\\ls", false, true},
        // Environment names in any case; a value's "(" and "." are literal.
        {kEnvironmentA, &kLocalDrives, L"%tools%\\\\bin\\\\.*", L"C:\\Tools (1.0)\\bin\\t.exe", false, true},
        {kEnvironmentA, &kLocalDrives, L"%TOOLS%\\\\bin\\\\.*", L"C:\\Tools X1a0)\\bin\\t.exe", false, false},
        {kEnvironmentB, &kLocalDrives, L"%TOOLS%\\\\bin\\\\.*", L"D:\\Other\\bin\\t.exe", false, true},
        {kEnvironmentA, &kLocalDrives, L"%NOSUCH%\\\\bin", L"%NOSUCH%\\bin", false, true},
        // A variable anywhere but at the start is not expanded.
        {kEnvironmentA, &kLocalDrives, L"C:\\\\\\$LocalDrives", L"C:\\C:", false, false},
        // Whole path only, case ignored.
        {kEnvironmentA, &kLocalDrives, L"C:\\\\app", L"C:\\app\\x.exe", false, false},
        {kEnvironmentA, &kLocalDrives, L"c:\\\\APP\\\\.*", L"C:\\app\\X.EXE", false, true},
        {kEnvironmentA, &kLocalDrives, L"", L"C:\\x", false, false},
        {kEnvironmentA, &kLocalDrives, L".*", L"", false, false},
    };
    for (const auto& c : cases) {
        // Environment and evaluator are rebuilt for each row, because an evaluator builds its
        // variables once and would keep the values of the row before.
        useEnvironment(c.environment);
        PathEvaluator paths = make(*c.drives);
        EXPECT_EQ(c.expected, paths.matchRule(c.pattern, query(c.path, c.remote)))
            << "pattern " << ::toUtf8(c.pattern) << " path " << ::toUtf8(c.path);
    }
}

// Pins the exact text and order of the expansion, which a plain match result would not show.
TEST_F(PathEvaluatorTest, ExpansionQuotesValuesOnceAndBuildsVariablesOnceUnderImpersonation) {
    useEnvironment(kEnvironmentA);
    PathEvaluator paths = make(kNetworkDrives);
    // The file lies on remote drive N:, so its own drive is added to $RemoteDrives after the
    // listed ones. N: therefore shows up twice below; duplicates are kept.
    const auto q = query(L"N:\\a.exe", true);
    // Drives come in list order, the letter before the universal name. A literal "\E" in a value
    // is written as \E\\E\Q: close the quote, match a backslash and an E, open it again.
    // "\\filer\Exports" thus becomes \Q\\filer\E\\E\Qxports\E.
    EXPECT_EQ((std::vector<std::wstring>{L"\\QM:\\E\\\\a", L"\\Q\\\\filer\\E\\\\E\\Qxports\\E\\\\a",
                                         L"\\QN:\\E\\\\a", L"\\Q\\\\srv\\share\\E\\\\a", L"\\QN:\\E\\\\a"}),
              paths.expand(L"\\$RemoteDrives\\\\a", q));
    EXPECT_EQ((std::vector<std::wstring>{L"\\QM:\\a\\E", L"\\Q\\\\filer\\E\\\\E\\Qxports\\a\\E", L"\\QN:\\a\\E",
                                         L"\\Q\\\\srv\\share\\a\\E", L"\\QN:\\a\\E"}),
              paths.expand(L"\\Q$RemoteDrives\\a\\E", q));
    // Inside an open quote the value is not quoted again; outside it is.
    EXPECT_EQ(std::vector<std::wstring>{L"\\QC:\\E\\\\E\\Qngines\\x\\E"}, paths.expand(L"\\Q%ProgramFiles%\\x\\E", q));
    // The percent form takes the one named value, so there is a single expression, whereas
    // $ProgramFiles in the table above also matches below the folder of ProgramFiles(x86).
    EXPECT_EQ(std::vector<std::wstring>{L"\\QC:\\E\\\\E\\Qngines\\E\\\\x"}, paths.expand(L"%ProgramFiles%\\\\x", q));
    EXPECT_EQ(std::vector<std::wstring>{L"a%b"}, paths.expand(L"a%b", q));  // "%" too late
    EXPECT_EQ(std::vector<std::wstring>{}, paths.expand(L"", q));
    // The six `expand` calls before this line share one build of the variables.
    EXPECT_EQ(1, impersonations);
    // C: has no universal name and is left out of the map.
    EXPECT_EQ((std::map<std::wstring, std::wstring>{{L"M:", L"\\\\filer\\Exports"}, {L"N:", L"\\\\srv\\share"}}),
              paths.networkNames());
    EXPECT_EQ(6u, paths.variables().size());
    // A variable with no fitting drive stays in the map with an empty list; `at()` would throw if
    // it were missing. A pattern starting with it then matches nothing.
    EXPECT_TRUE(paths.variables().at(L"$RemovableDrives").empty());
}

// A bad pattern must neither throw out of `matchRule` nor count as a match; it leaves a warning
// that names both path and pattern.
TEST_F(PathEvaluatorTest, InvalidOrTooComplexExpressionsAreNoMatchWithAWarning) {
    useEnvironment(kEnvironmentA);
    PathEvaluator paths = make(kLocalDrives);
    VL::Test::LogCapture log;
    EXPECT_FALSE(paths.matchRule(L"C:\\\\(unclosed", query(L"C:\\(unclosed", false)));
    EXPECT_TRUE(log.has(L"- Path filter error: '", L"WARN"));
    EXPECT_TRUE(log.has(L"Tried to match \"C:\\(unclosed\" against \"C:\\\\(unclosed\".", L"WARN"));
    // Without this, the next check for the same text would be met by the warning of the first
    // pattern.
    log.clear();
    // Nested repeats over 4000 x with no y to end them can be split in a huge number of ways, so
    // the matching runs into the regex engine's limit instead of finishing.
    const std::wstring path(4000, L'x');
    EXPECT_FALSE(paths.matchRule(L"(x+x+)+y", query(path, false)));
    EXPECT_TRUE(log.has(L"- Path filter error: '", L"WARN"));
    // The next expression of the same pattern is still tried.
    PathEvaluator remote = make(kNetworkDrives);
    EXPECT_FALSE(remote.matchRule(L"\\$RemoteDrives\\\\a(", query(L"\\\\srv\\share\\a(", true)));
}

TEST_F(PathEvaluatorTest, ExpressionsAreCachedByTheirExpandedText) {
    // The cache outlives single tests, so entries left by others would spoil the size check at the
    // end.
    RegexCache::clear();
    useEnvironment(kEnvironmentA);
    PathEvaluator first = make(kLocalDrives);
    EXPECT_TRUE(first.matchRule(L"%TOOLS%\\\\x", query(L"C:\\Tools (1.0)\\x", false)));
    useEnvironment(kEnvironmentB);
    PathEvaluator second = make(kLocalDrives);
    // The same rule text expands to another expression for another environment.
    EXPECT_FALSE(second.matchRule(L"%TOOLS%\\\\x", query(L"C:\\Tools (1.0)\\x", false)));
    EXPECT_TRUE(second.matchRule(L"%TOOLS%\\\\x", query(L"D:\\Other\\x", false)));
    // Three matches leave two entries, \QC:\Tools (1.0)\E\\x and \QD:\Other\E\\x: both questions
    // to `second` expand to the same text and share one.
    EXPECT_EQ(2u, RegexCache::size());
}

}  // namespace
