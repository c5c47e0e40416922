// The user's stored path and certificate rules are matched through their compiled form (a
// program per policy and user context, an index over literal prefixes). These tests hold it to
// the plain matching of one pattern: the same decisions and the same lines, in the same order.
#include "Keelhold/PolicyEvaluator/PathEvaluator.h"
#include "Keelhold/PolicyEvaluator/UserPolicyCache.h"
#include "PolicyWorld.h"
#include "Platform/Drives/DriveMap.h"
#include "Platform/Environment/UserEnvironmentBlock.h"
#include "support/FileText.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace {

using namespace VL::Test;
using VL::PolicyEvaluator::PolicyEvaluatorImpl::PathEvaluator;
using VL::Platform::DriveInfo;

const std::vector<DriveInfo> kDrives = {{L"C:", L"", 3},
                                        {L"E:", L"", 2},
                                        {L"M:", L"\\\\filer\\Exports", 4},
                                        {L"N:", L"\\\\srv\\share", 4},
                                        {L"R:", L"", 6}};

// Runs `body` on a thread with the stack of a service worker: std::thread's default, which is
// the usual stack limit of 8 MiB.
void onWorkerStack(const std::function<void()>& body)
{
    pthread_attr_t attributes;
    ASSERT_EQ(0, ::pthread_attr_init(&attributes));
    ASSERT_EQ(0, ::pthread_attr_setstacksize(&attributes, std::size_t{8} << 20));
    pthread_t thread;
    const int made = ::pthread_create(
        &thread, &attributes,
        [](void* fn) -> void* {
            (*static_cast<const std::function<void()>*>(fn))();
            return nullptr;
        },
        const_cast<std::function<void()>*>(&body));
    ::pthread_attr_destroy(&attributes);
    ASSERT_EQ(0, made);
    ASSERT_EQ(0, ::pthread_join(thread, nullptr));
}

// The path lines of a log, without their time and place.
std::vector<std::wstring> pathLines(const LogCapture& log)
{
    std::vector<std::wstring> out;
    for (const auto& line : log.lines()) {
        for (const wchar_t* marker : {L"Successfully matched", L"- Path filter error", L"- Signature filter error"}) {
            if (const auto at = line.find(marker); at != std::wstring::npos) {
                out.push_back(line.substr(at));
            }
        }
    }
    return out;
}

class CompiledRulesTest : public PolicyWorld {
protected:
    void SetUp() override
    {
        PolicyWorld::SetUp();
        writeFile(VL::Platform::UserEnvironmentBlock::machineFile(), "TOOLS=C:\\Tools (1.0)\nProgramFiles=C:\\opt\n");
    }

    // The user's policy: one path rule per pattern, in this order, each over a list of its own.
    void pathPolicy(const std::vector<std::wstring>& patterns)
    {
        beginBatch();
        withMain([](VL::Store::MainStoreWriter& w) {
            EXPECT_GE(w.deleteAll<E::PolicyRulesEntity>(), 0);
            EXPECT_GE(w.deleteAll<E::PathListsEntity>(), 0);
            EXPECT_GE(w.deleteAll<E::CertificateListsEntity>(), 0);
            EXPECT_GE(w.deleteAll<E::SettingsEntity>(), 0);
            return 0;
        });
        addSettings(userRow());
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            const std::wstring list = L"P-" + std::to_wstring(i);
            addPath(list, patterns[i]);
            addRule({.uuid = L"rule-" + std::to_wstring(i), .priority = static_cast<std::int32_t>(10 + i),
                     .listType = En::PolicyRuleListType::PathList, .appliesTo = {list}});
        }
        commitBatch();
    }
    static PE::PolicyQuery query(const std::wstring& path, bool remote)
    {
        PE::PolicyQuery q;
        q.userUuid = kUser;
        q.fileHash = hashOf(77);
        q.filePath = path;
        q.isOnRemoteDrive = remote;
        return q;
    }
    // The plain matching of one pattern, with the lines it writes.
    static bool plainMatch(const std::wstring& pattern, const PE::PolicyQuery& q, std::vector<std::wstring>& lines)
    {
        LogCapture log;
        PE::UserEnvironment environment(VL::Platform::Token::ofCurrentProcess());
        PathEvaluator paths([](const std::function<void()>& fn) { fn(); }, environment, [] { return kDrives; });
        const bool matched = paths.matchRule(pattern, q);
        lines = pathLines(log);
        return matched;
    }
};

TEST_F(CompiledRulesTest, StoredRulesDecideAsThePlainMatchingOfTheirPatternAndWriteTheSameLines)
{
    struct Case {
        std::wstring pattern;
        std::wstring path;
        bool remote;
        std::optional<bool> expected;  // none: as the library's case rules have it
    };
    const std::vector<Case> cases = {
        {L"C:\\\\Apps\\\\.*", L"C:\\Apps\\x.exe", false, true},
        {L"C:\\\\Apps\\\\.*", L"c:\\APPS\\X.EXE", false, true},
        {L"C:\\\\Apps\\\\.*", L"C:\\Apps", false, false},
        {L"c:\\\\apps\\\\x\\.exe", L"D:\\Apps\\x.exe", false, false},
        // The file's own drive, and the drives of each type.
        {L"\\$LocalDrives\\\\x\\.exe", L"Z:\\x.exe", false, true},
        {L"\\$LocalDrives\\\\x\\.exe", L"Z:\\x.exe", true, false},
        {L"\\Q$LocalDrives\\x.exe\\E", L"e:\\X.exe", false, true},
        {L"\\$RemovableDrives\\\\x\\.exe", L"E:\\x.exe", false, true},
        {L"\\$FixedDrives\\\\x\\.exe", L"R:\\x.exe", false, true},
        {L"\\$RemoteDrives\\\\app\\.exe", L"\\\\srv\\share\\app.exe", true, true},
        {L"\\$RemoteDrives\\\\app\\.exe", L"\\\\SRV\\SHARE\\APP.EXE", true, true},
        {L"\\$RemoteDrives\\\\app\\.exe", L"\\\\other\\app.exe", true, true},
        // Started through a universal name, matched by a rule written with the letter.
        {L"N:\\\\tools\\\\.*", L"\\\\srv\\share\\tools\\x.exe", true, true},
        {L"N:\\\\tools\\\\.*", L"\\\\srv\\share\\tools\\x.exe", false, false},
        // Folder and environment names.
        {L"\\$ProgramFiles\\\\Vendor\\\\.*", L"C:\\opt\\Vendor\\a.exe", false, true},
        {L"\\Q%TOOLS%\\E\\\\bin\\\\.*", L"C:\\Tools (1.0)\\bin\\t.exe", false, true},
        {L"%tools%\\\\bin\\\\.*", L"C:\\Tools X1a0)\\bin\\t.exe", false, false},
        {L"%NOSUCH%\\\\bin", L"%NOSUCH%\\bin", false, true},
        // No literal prefix to index by, or one the index must not trust.
        {L".*\\.exe", L"C:\\any\\x.exe", false, true},
        {L"(C|D):\\\\x", L"D:\\x", false, true},
        {L"C:\\\\[a-z]+\\\\x", L"C:\\dir\\x", false, true},
        {L"C:\\\\Kelvin", L"C:\\\u212Aelvin", false, std::nullopt},
        {L"C:\\\\\u00c4rger\\\\.*", L"c:\\\u00e4rger\\x", false, std::nullopt},
        {L"C:\\\\\u00e4rger\\\\.*", L"C:\\\u00c4RGER\\x", false, std::nullopt},
        {L"^C:\\\\x$", L"C:\\x", false, true},
        // Invalid or too complex: no match, a warning for each text tried.
        {L"C:\\\\(unclosed", L"C:\\(unclosed", false, false},
        {L"\\$RemoteDrives\\\\a(", L"\\\\srv\\share\\a(", true, false},
        {L"(x+x+)+y", std::wstring(4000, L'x'), false, false},
        {L"", L"C:\\x", false, false},
        {L".*", L"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::toUtf8(c.pattern) + " / " + ::toUtf8(c.path) + (c.remote ? " remote" : ""));
        std::vector<std::wstring> plainLines;
        const bool plain = plainMatch(c.pattern, query(c.path, c.remote), plainLines);
        EXPECT_EQ(c.expected.value_or(plain), plain);

        pathPolicy({c.pattern});
        LogCapture log;
        const Decision d = decide(query(c.path, c.remote), [] { return kDrives; });
        EXPECT_EQ(plain ? L"rule-0" : L"none-match-rule", d.ruleUuid);
        EXPECT_EQ(plainLines, pathLines(log));
    }
}

TEST_F(CompiledRulesTest, InvalidPatternsAmongManyRulesWarnInRuleOrderUntilTheMatch)
{
    std::vector<std::wstring> patterns;
    for (int i = 0; i < 300; ++i) {
        patterns.push_back(L"C:\\\\Apps\\\\App" + std::to_wstring(i) + L"\\\\.*");
    }
    patterns[100] = L"C:\\\\Bad(100";
    patterns[150] = L"\\$LocalDrives\\\\Bad(150";
    patterns[250] = L"C:\\\\Bad(250";
    pathPolicy(patterns);

    // What the plain matching of each pattern in rule order writes, up to the first match.
    auto plainUntilMatch = [&](const PE::PolicyQuery& q) {
        std::vector<std::wstring> lines;
        for (const auto& pattern : patterns) {
            std::vector<std::wstring> more;
            const bool matched = plainMatch(pattern, q, more);
            lines.insert(lines.end(), more.begin(), more.end());
            if (matched) {
                break;
            }
        }
        return lines;
    };
    const PE::PolicyQuery matching = query(L"C:\\Apps\\App200\\x.exe", false);
    const auto expected = plainUntilMatch(matching);
    // 100 once, 150 for each local drive and the file's own, then the match; not 250.
    ASSERT_EQ(6u, expected.size());
    EXPECT_NE(std::wstring::npos, expected[5].find(L"Successfully matched"));
    LogCapture log;
    EXPECT_EQ(L"rule-200", decide(matching, [] { return kDrives; }).ruleUuid);
    EXPECT_EQ(expected, pathLines(log));

    // A path no valid pattern can match still meets every invalid one, and nothing else.
    const PE::PolicyQuery elsewhere = query(L"D:\\x.exe", false);
    log.clear();
    EXPECT_EQ(L"none-match-rule", decide(elsewhere, [] { return kDrives; }).ruleUuid);
    EXPECT_EQ(plainUntilMatch(elsewhere), pathLines(log));
    EXPECT_EQ(6u, pathLines(log).size());  // 100, 150 for C:, E:, R: and D:, 250
}

TEST_F(CompiledRulesTest, AnInvalidCertificatePatternStillWarnsAndDecidesInItsPlace)
{
    beginBatch();
    addSettings(userRow());
    for (int i = 0; i < 50; ++i) {
        const std::wstring list = L"C-" + std::to_wstring(i);
        addCertificate(list, L"Issuer: CN=Root //// Subject: CN=Vendor" + std::to_wstring(i));
        addRule({.uuid = L"cert-" + std::to_wstring(i), .priority = 10 + 2 * i, .type = En::PolicyRuleType::AllowExecution,
                 .listType = En::PolicyRuleListType::CertificatePathList, .appliesTo = {list}});
    }
    addCertificate(L"C-bad", L"Issuer: (unclosed");
    addRule({.uuid = L"cert-bad", .priority = 61, .listType = En::PolicyRuleListType::CertificatePathList,
             .appliesTo = {L"C-bad"}, .validity = En::RequiredFileSignatureValidity::Invalid});
    commitBatch();

    PE::PolicyQuery q = query(L"C:\\x.exe", false);
    q.signer.description = L"Issuer: CN=Root //// Subject: CN=Vendor40";
    LogCapture log;
    // The invalid row counts as matching; its rule (between cert-25 and cert-26) wants an
    // invalid signature, which an untrusted signer has: it decides before cert-40.
    EXPECT_EQ(L"cert-bad", decide(q).ruleUuid);
    EXPECT_EQ(1u, log.count(L"- Signature filter error: '", L"WARN"));
    q.signer.description = L"Issuer: CN=Root //// Subject: CN=Vendor7";
    EXPECT_EQ(L"cert-7", decide(q).ruleUuid);
    // Unsigned: no row is tried, so no warning either.
    log.clear();
    q.signer = SignerInfo{};
    EXPECT_EQ(L"none-match-rule", decide(q).ruleUuid);
    EXPECT_EQ(0u, log.count(L"- Signature filter error"));
}

// The server may send a pattern of any length; one whose literal prefix is 200,000 characters
// long is compiled and decided on a worker's stack like any other, for paths and signers, the
// texts that share all but the prefix's end or the rest of the pattern turned away.
TEST_F(CompiledRulesTest, APatternWithAVeryLongLiteralPrefixIsDecidedOnAWorkersStack)
{
    const std::wstring folder(200'000, L'a');
    beginBatch();
    addSettings(userRow());
    addPath(L"P-long", L"C:\\\\" + folder + L"\\\\x\\.exe");
    addRule({.uuid = L"long-path", .priority = 10, .listType = En::PolicyRuleListType::PathList, .appliesTo = {L"P-long"}});
    addPath(L"P-apps", L"C:\\\\Apps\\\\.*");
    addRule({.uuid = L"apps", .priority = 11, .listType = En::PolicyRuleListType::PathList, .appliesTo = {L"P-apps"}});
    addCertificate(L"C-long", L"Issuer: CN=Root //// Subject: CN=" + folder + L".*");
    addRule({.uuid = L"long-signer", .priority = 12, .type = En::PolicyRuleType::AllowExecution,
             .listType = En::PolicyRuleListType::CertificatePathList, .appliesTo = {L"C-long"}});
    commitBatch();

    auto signedBy = [](const std::wstring& path, const std::wstring& signer) {
        PE::PolicyQuery q = query(path, false);
        q.signer.description = signer;
        return q;
    };
    onWorkerStack([&] {
        EXPECT_EQ(L"long-path", decide(query(L"c:\\" + folder + L"\\X.EXE", false)).ruleUuid);
        EXPECT_EQ(L"none-match-rule", decide(query(L"C:\\" + folder + L"\\y.exe", false)).ruleUuid);
        EXPECT_EQ(L"none-match-rule", decide(query(L"C:\\" + folder.substr(1) + L"\\x.exe", false)).ruleUuid);
        std::wstring differs = folder;
        differs[1000] = L'b';
        EXPECT_EQ(L"none-match-rule", decide(query(L"C:\\" + differs + L"\\x.exe", false)).ruleUuid);
        EXPECT_EQ(L"apps", decide(query(L"C:\\Apps\\x.exe", false)).ruleUuid);
        const std::wstring signer = L"Issuer: CN=Root //// Subject: CN=" + folder;
        EXPECT_EQ(L"long-signer", decide(signedBy(L"C:\\x.exe", signer + L"b")).ruleUuid);
        EXPECT_EQ(L"none-match-rule", decide(signedBy(L"C:\\x.exe", signer.substr(0, signer.size() - 1))).ruleUuid);
    });
}

// A server's pattern whose backtracking explodes on a folder a user names (`a?` a thousand
// times, then `a` a thousand times) is given up after our own step budget: the rule counts as
// invalid for that decision (a path rule does not match, a certificate rule does), the warning
// comes once per pattern, and the rules after it still decide. Unbounded, each decision ran
// for seconds and held the worker for a minute.
TEST_F(CompiledRulesTest, APatternThatBacktracksWithoutEndIsGivenUpAfterItsStepBudget)
{
    std::wstring explosive;
    for (int i = 0; i < 1000; ++i) {
        explosive += L"a?";
    }
    explosive += std::wstring(1000, L'a');
    beginBatch();
    addSettings(userRow());
    addPath(L"P-explosive", L"C:\\\\Users\\\\" + explosive);
    addRule({.uuid = L"explosive", .priority = 10, .listType = En::PolicyRuleListType::PathList, .appliesTo = {L"P-explosive"}});
    addPath(L"P-users", L"C:\\\\Users\\\\.*");
    addRule({.uuid = L"users", .priority = 11, .listType = En::PolicyRuleListType::PathList, .appliesTo = {L"P-users"}});
    addCertificate(L"C-explosive", L"Issuer: CN=" + explosive);
    addRule({.uuid = L"explosive-signer", .priority = 12, .type = En::PolicyRuleType::AllowExecution,
             .listType = En::PolicyRuleListType::CertificatePathList, .appliesTo = {L"C-explosive"}});
    commitBatch();

    LogCapture log;
    for (const int length : {20, 40, 60}) {
        const std::wstring folder = L"C:\\Users\\" + std::wstring(length, L'a');
        EXPECT_EQ(L"users", decide(query(folder, false)).ruleUuid) << length;
    }
    EXPECT_EQ(1u, log.count(L"- Path filter error"));

    PE::PolicyQuery signedOne = query(L"D:\\x.exe", false);
    signedOne.signer.description = L"Issuer: CN=" + std::wstring(40, L'a');
    EXPECT_EQ(L"explosive-signer", decide(signedOne).ruleUuid);
    EXPECT_EQ(L"explosive-signer", decide(signedOne).ruleUuid);
    EXPECT_EQ(1u, log.count(L"- Signature filter error"));
}

TEST_F(CompiledRulesTest, TheNextDecisionSeesAChangedEnvironmentFileDriveMapOrMountTable)
{
    const auto share = root.path() / "share";
    std::filesystem::create_directories(share);
    const auto mountInfo = root.path() / "mountinfo";
    writeFile(mountInfo, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    ScopedEnv fixture("VL_MOUNTINFO_FILE", mountInfo.c_str());
    const std::wstring drives = VL::Platform::DriveMap::kRegistryKey;
    ASSERT_TRUE(VL::Platform::Registry::writeValue(drives + L"\\N", L"Folder",
                                                   VL::Platform::Registry::Value::string(share.wstring())));
    ASSERT_TRUE(VL::Platform::Registry::writeValue(drives + L"\\N", L"Type",
                                                   VL::Platform::Registry::Value::string(L"remote")));
    pathPolicy({L"%TOOLS%\\\\x\\.exe", L"\\$RemovableDrives\\\\x\\.exe", L"\\$RemoteDrives\\\\apps\\\\x\\.exe"});
    auto rule = [&](const std::wstring& path, bool remote) { return decideAsService(query(path, remote)).ruleUuid; };

    EXPECT_EQ(L"rule-0", rule(L"C:\\Tools (1.0)\\x.exe", false));
    writeFile(VL::Platform::UserEnvironmentBlock::machineFile(), "TOOLS=C:\\Other\n");
    EXPECT_EQ(L"none-match-rule", rule(L"C:\\Tools (1.0)\\x.exe", false));
    EXPECT_EQ(L"rule-0", rule(L"C:\\Other\\x.exe", false));

    EXPECT_EQ(L"none-match-rule", rule(L"F:\\x.exe", false));
    ASSERT_TRUE(VL::Platform::Registry::writeValue(drives + L"\\F", L"Folder",
                                                   VL::Platform::Registry::Value::string(share.wstring())));
    ASSERT_TRUE(VL::Platform::Registry::writeValue(drives + L"\\F", L"Type",
                                                   VL::Platform::Registry::Value::string(L"removable")));
    EXPECT_EQ(L"rule-1", rule(L"F:\\x.exe", false));

    // Started through the share's universal name: only once the share is mounted does N: have one.
    EXPECT_EQ(L"none-match-rule", rule(L"\\\\filer\\data\\apps\\x.exe", true));
    writeFile(mountInfo, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 22 0:35 / " + share.string() +
                             " rw - cifs //filer/data rw\n");
    EXPECT_EQ(L"rule-2", rule(L"\\\\filer\\data\\apps\\x.exe", true));
}

TEST_F(CompiledRulesTest, ADeviceMountedOnADriveFolderIsSeenByTheNextDecision)
{
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    // This process's own mount namespace, before anything watches the table.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
    }
    // The stand-in block device the mount names is a removable one.
    const auto sysBlock = root.path() / "sys-block";
    writeFile(sysBlock / "vltestdisk" / "removable", "1\n");
    ScopedEnv block("VL_SYS_BLOCK_DIR", sysBlock.c_str());
    const auto folder = root.path() / "stick";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(VL::Platform::Registry::writeValue(std::wstring(VL::Platform::DriveMap::kRegistryKey) + L"\\G",
                                                   L"Folder", VL::Platform::Registry::Value::string(folder.wstring())));
    pathPolicy({L"\\$RemovableDrives\\\\x\\.exe"});
    auto rule = [&] { return decideAsService(query(L"G:\\x.exe", false)).ruleUuid; };

    EXPECT_EQ(L"none-match-rule", rule());
    // A file system that names the device as its source (the kernel keeps whatever source a
    // mount is given): G: now lies on a removable disk.
    if (::mount("/dev/vltestdisk", folder.c_str(), "mqueue", 0, nullptr) != 0) {
        GTEST_SKIP() << "no mqueue mount here: " << std::strerror(errno);
    }
    EXPECT_EQ(L"rule-0", rule());
    ASSERT_EQ(0, ::umount(folder.c_str()));
    EXPECT_EQ(L"none-match-rule", rule());
}

}  // namespace

namespace {

// Four workers decide, each through readers of its own, while the Scheduler's thread commits
// new policies and other commits (trusted hashes, Settings rows) make versions that keep the
// compiled rules: every decision is the one its own version's rules give.
TEST_F(CompiledRulesTest, FourWorkersDecideWhileTheSchedulerCommitsNewPolicies)
{
    auto policy = [&](int k) {
        const std::wstring v = std::to_wstring(k);
        beginBatch();
        withMain([](VL::Store::MainStoreWriter& w) {
            EXPECT_GE(w.deleteAll<E::PolicyRulesEntity>(), 0);
            EXPECT_GE(w.deleteAll<E::PathListsEntity>(), 0);
            EXPECT_GE(w.deleteAll<E::CertificateListsEntity>(), 0);
            return 0;
        });
        addPath(L"P", k % 2 == 0 ? L"\\$LocalDrives\\\\v" + v + L"\\\\.*" : L"\\Q%TOOLS%\\E\\\\v" + v + L"\\\\.*");
        addRule({.uuid = L"path-" + v, .priority = 10, .listType = En::PolicyRuleListType::PathList,
                 .appliesTo = {L"P"}});
        addCertificate(L"C", L".*CN=Vendor" + v);
        addRule({.uuid = L"cert-" + v, .priority = 20, .listType = En::PolicyRuleListType::CertificatePathList,
                 .appliesTo = {L"C"}});
        commitBatch();
    };
    addSettings(userRow());
    policy(0);

    // One decision through the given main-store reader, with the service's drive table.
    auto ruleFor = [&](VL::Store::MainStoreReader& m, const std::wstring& path, const std::wstring& signer) {
        PE::PolicyQuery q = query(path, false);
        q.signer.description = signer;
        return decideThrough(m, q, {}).ruleUuid;
    };
    const Rounds rounds = fourWorkersWhile(
        300,
        [&](VL::Store::MainStoreReader& m) {
            const auto rules = m.selectFiltered<E::PolicyRulesEntity>(kUser);
            if (rules.size() != 2) {
                return false;
            }
            const std::wstring v = rules[0]->PolicyRuleUUID.substr(5);  // "path-<k>"
            const std::wstring folder = std::stoi(v) % 2 == 0 ? L"C:\\v" : L"C:\\Tools (1.0)\\v";
            return ruleFor(m, folder + v + L"\\x.exe", L"") == L"path-" + v &&
                   ruleFor(m, folder + v + L"0\\x.exe", L"") == L"none-match-rule" &&
                   ruleFor(m, L"C:\\elsewhere.exe", L"Issuer: CN=Root //// Subject: CN=Vendor" + v) == L"cert-" + v;
        },
        [&] {
            for (int k = 1; k <= 12; ++k) {
                policy(k);
                addTrusted(hashOf(1000 + k), L"path-" + std::to_wstring(k), En::ExtendedTrust::TrustLevelHigh);
                E::SettingsEntity other = userRow();
                other.UserUUID = L"other-" + std::to_wstring(k);
                other.UserSID = L"S-1-22-1-" + std::to_wstring(5000 + k);
                addSettings(other);
            }
        },
        *main);
    EXPECT_EQ(0, rounds.wrong);
    EXPECT_GT(rounds.done, 0);
}

}  // namespace
