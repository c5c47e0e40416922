// The time of one policy decision, on real stores holding a policy of 100,000 hashes (10
// lists), 1,000 path rules and 100 certificate rules, checked decision by decision against what
// the policy says:
//   anchor        a user without rules (the store reads every decision makes)
//   hot           the stores' versions stay
//   new version   before each decision every store publishes a new version: a Settings row of
//                 another user (main), a trusted hash (monitor), a scanner's run taken up (scan)
//   new policy    before each decision the user's rules change (one rule's message)
//   publish       one store version published (a new connection with its snapshot), per store
// Each figure is printed as "RESULT name=value" (median, microseconds). Exits 1 when a decision
// was wrong, 2 when a target was missed.
//
//   decision_bench [--decisions N] [--cache-kib K] [--only hash|trusted|path|certificate|none]
//                  [--hot-only 1]
// --cache-kib sets "PRAGMA cache_size = -K" on every connection the decisions read through;
// --hot-only leaves out the phases that change the stores (for profiling the hot decision).
// Runs in a private folder (VL_ROOT and VL_REGISTRY_DIR point into it).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Keelhold/PolicyEvaluator/PolicyEvaluator.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/Stores.h"
#include "support/PrivateStores.h"

namespace {

namespace E = VL::DBAdapter::Entities;
namespace En = VL::Enums;
namespace PE = VL::PolicyEvaluator;
using Clock = std::chrono::steady_clock;

// hashOf() indexes fall into ranges that must stay apart: 0 to 99,999 are the listed hashes, those
// from 100,001 the queries' unlisted ones, 200,000 to 200,999 the trusted ones, and those from
// 300,001 the rows newVersions() adds. A changed count or a longer phase must not make two ranges
// meet.
constexpr int kHashes = 100000;
constexpr int kHashLists = 10;
constexpr int kPathRules = 1000;
constexpr int kCertificateRules = 100;
const std::wstring kUser = L"bench-user";
const std::wstring kAnchorUser = L"anchor-user";
// Each word is at once a value of --only, the selector in Bench::queries() and a part of the
// figure names that the target table in main() looks up, so a rename has to be made in all three.
const char* const kKinds[] = {"hash", "trusted", "path", "certificate", "none"};

double microsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::wstring hashOf(int i)
{
    // The index seeds a fresh generator, so filling and querying get the same text for the same i
    // without a table of 100,000 strings. The widths 8 + 16 + 16 give 40 hex digits, which fit the
    // buffer of 48 with the terminator.
    std::mt19937_64 gen(static_cast<std::uint64_t>(i) * 2654435761u + 17);
    wchar_t buffer[48];
    std::swprintf(buffer, 48, L"%08llX%016llX%016llX", static_cast<unsigned long long>(gen() & 0xffffffffu),
                  static_cast<unsigned long long>(gen()), static_cast<unsigned long long>(gen()));
    return buffer;
}

std::wstring num(int i) { return std::to_wstring(i); }

// Path rule i: three forms, so plain, drive-variable and environment patterns all count.
std::wstring pathPattern(int i)
{
    // These are regular expressions, so a path's backslash is doubled, except between \Q and \E,
    // where the text is literal. For i = 3 the pattern reads C:\\Apps\\App3\\.* and for i = 5 it
    // reads \Q%PROGRAMFILES%\Vendor5\E\\.* once the C++ escapes are gone.
    switch (i % 3) {
    case 0:
        return L"C:\\\\Apps\\\\App" + num(i) + L"\\\\.*";
    case 1:
        return L"\\$LocalDrives\\\\Tools\\\\Tool" + num(i) + L"\\\\[^\\\\]*\\.exe";
    default:
        return L"\\Q%PROGRAMFILES%\\Vendor" + num(i) + L"\\E\\\\.*";
    }
}
std::wstring matchingPath(int i)
{
    // The cases have to follow pathPattern() form by form. A separator comes right after the
    // number, so the path of rule 1 cannot match the pattern of rule 10, and each path has one
    // rule that can answer.
    switch (i % 3) {
    case 0:
        return L"C:\\Apps\\App" + num(i) + L"\\bin\\run.exe";
    case 1:
        return L"C:\\Tools\\Tool" + num(i) + L"\\run.exe";
    default:
        return L"C:\\opt\\Vendor" + num(i) + L"\\run.exe";
    }
}

// What decide() compares with the evaluator's answer. All four fields must agree, so a right
// verdict given by the wrong rule still counts as wrong.
struct Expected {
    std::int32_t result;
    std::int32_t type;
    std::wstring rule;
    std::wstring policy;
};

struct Query {
    PE::PolicyQuery query;
    Expected expected;
};

struct Figure {
    double median = 0;
    double p99 = 0;
};

// Takes a copy because it sorts, and needs at least one time. With 2000 times it reads positions
// 1000 and 1980; with 10 it reads 5 and 9, so the p99 is then simply the slowest.
Figure figureOf(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times[times.size() * 99 / 100]};
}

std::string loadAverage()
{
    // Where this file cannot be opened the three strings stay empty and the result is two spaces;
    // the benchmark itself goes on.
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

class Bench {
public:
    explicit Bench(int cacheKiB) : _cacheKiB(cacheKiB)
    {
        std::filesystem::create_directories(_stores.path() / "etc/vlagent");
        // C:\opt is the folder matchingPath() puts in place of %PROGRAMFILES%, so the two must be
        // changed together. The temporary stream closes at the end of this statement, so the line
        // is written out before any decision runs.
        std::ofstream(_stores.path() / "etc/vlagent/environment") << "ProgramFiles=C:\\opt\n";
        fill();
    }

    std::vector<Query> queries(const std::string& kind, int count, std::mt19937& gen) const
    {
        std::vector<Query> out;
        std::uniform_int_distribution<int> hash(0, kHashes - 1);
        std::uniform_int_distribution<int> path(0, kPathRules - 1);
        std::uniform_int_distribution<int> cert(0, kCertificateRules - 1);
        // Each query starts as one that no rule matches, and its kind then replaces just the part
        // that should match. The kind "none" has no branch and keeps this start.
        for (int n = 0; n < count; ++n) {
            Query q;
            q.query.userUuid = kUser;
            q.query.fileHash = hashOf(kHashes + 1 + n);  // in no list
            q.query.filePath = L"C:\\Other\\run.exe";
            q.expected = {3, 3, L"none-match", L"bench-policy"};
            if (kind == "hash") {
                const int h = hash(gen);
                q.query.fileHash = hashOf(h);
                const int list = h % kHashLists;
                // Mirrors fillMain(), where hash h goes to list h % 10 and even lists deny. Hash
                // 12,340 is in list 0 and expects 0 from hash-rule-0; hash 12,347 is in list 7 and
                // expects 1 from hash-rule-7.
                q.expected = {list % 2 == 0 ? 0 : 1, 0, L"hash-rule-" + num(list), L"bench-policy"};
            } else if (kind == "path") {
                // The file hash stays an unlisted one, so none of the hash rules, which have the
                // lower priority numbers, can answer in place of the path rule.
                const int p = path(gen);
                q.query.filePath = matchingPath(p);
                q.expected = {1, 0, L"path-rule-" + num(p), L"bench-policy"};
            } else if (kind == "certificate") {
                // Hash and path both stay unmatched here. The stored pattern has "CN=" before the
                // number and a space after it, so the signer of Vendor5 does not match the rule of
                // Vendor15 or Vendor50.
                const int c = cert(gen);
                q.query.signer.description = L"Issuer: C=US, O=Bench Root CA //// Subject: C=US, O=Vendor" + num(c) +
                                             L", CN=Vendor" + num(c) + L" Code Signing";
                q.query.signer.isTrusted = true;
                q.query.signer.notBefore = 0;
                q.query.signer.notAfter = 4102444800;  // 2100
                q.expected = {1, 0, L"certificate-rule-" + num(c), L"bench-policy"};
            } else if (kind == "trusted") {
                // The modulo must equal the number of rows fill() writes to the monitor store. A
                // draw of 54,321 becomes 321 and asks for hash 200,321.
                q.query.fileHash = hashOf(hash(gen) % 1000 + kHashes * 2);
                q.expected = {1, 5, L"trusted-source", L"bench-policy"};
            } else if (kind == "anchor") {
                // This user's settings row has an empty PolicyUUID and its own none-match rule
                // name, so an answer taken from the other user's settings would show as wrong.
                q.query.userUuid = kAnchorUser;
                q.expected = {3, 3, L"anchor-none-match", L""};
            }
            out.push_back(std::move(q));
        }
        return out;
    }

    // One decision as an evaluation makes it: readers, environment and evaluator of its own.
    bool decide(Query& q, double& micros)
    {
        const auto start = Clock::now();
        VL::Store::MainStoreReader main(*_main, false);
        VL::Store::ScanStoreReader scan(*_scan, false);
        VL::Store::MonitorStoreReader monitor(*_monitor, false);
        applyCache(main.version(), scan.version(), monitor.version());
        PE::UserEnvironment environment(_token);
        // The callback runs the function it is handed at once, on this thread.
        PE::PolicyEvaluator evaluator([](const std::function<void()>& fn) { fn(); }, environment);
        std::wstring rule, message, policy, description;
        // None of the expected types is -1, so a type the evaluator leaves unset cannot pass for a
        // right one.
        std::int32_t trust = -1, type = -1;
        const std::int32_t result = evaluator.queryProcessExecutionStatus(main, scan, monitor, q.query, rule, message,
                                                                          policy, description, trust, type);
        // Read before the comparison and before the locals are destroyed, so neither the checking
        // nor the closing of the readers is in the time.
        micros = microsSince(start);
        return result == q.expected.result && type == q.expected.type && rule == q.expected.rule &&
               policy == q.expected.policy;
    }

    // Commits that give every store a new version without touching the user's policy tables:
    // what event recording, trusted-source collection, owner lookups and scans commit.
    void newVersions()
    {
        // The counter makes every row differ from the one before: another description each time,
        // and a trusted hash at index 300,000 plus the counter, which no query asks for.
        ++_churn;
        // The copy carries the SettingsID kept by fillMain(), so the write addresses that user's
        // existing row and leaves the bench user's row alone.
        E::SettingsEntity other = _otherUser;
        other.PolicyDescription = L"churn " + num(_churn);
        commitRow(*_main, std::move(other));
        commitRow(*_monitor, E::TrustedHashesEntity{0, hashOf(kHashes * 3 + _churn), L"trusted-source",
                                                    En::ExtendedTrust::TrustLevelHigh});
        _scan->advanceVersion();
    }

    // A new policy for the user: one rule's message changes.
    void newPolicy()
    {
        ++_churn;
        // Only the message differs from the stored rule, and decide() does not compare messages,
        // so the expected answers of the queries still hold after the change.
        E::PolicyRulesEntity rule = _lastRule;
        rule.PolicyRuleMessage = L"message " + num(_churn);
        commitRow(*_main, std::move(rule));
    }

    // The time of publishing one version of each store.
    std::vector<std::pair<const char*, double>> publish(int count)
    {
        std::vector<std::pair<const char*, double>> out;
        // A generic lambda, because the three stores are of different types. Each call collects
        // its own times, so the medians do not mix.
        auto time = [count](auto& store) {
            std::vector<double> times;
            for (int n = 0; n < count; ++n) {
                const auto start = Clock::now();
                store.advanceVersion();
                times.push_back(microsSince(start));
            }
            return figureOf(times).median;
        };
        out.emplace_back("main", time(*_main));
        out.emplace_back("scan", time(*_scan));
        out.emplace_back("monitor", time(*_monitor));
        return out;
    }

private:
    void applyCache(std::int32_t mainVersion, std::int32_t scanVersion, std::int32_t monitorVersion)
    {
        // Zero, the default, leaves the connections as the stores opened them. Otherwise this runs
        // in every decision, because a new version can bring a connection that has not had the
        // setting yet.
        if (_cacheKiB <= 0) {
            return;
        }
        const std::string pragma = "PRAGMA cache_size = -" + std::to_string(_cacheKiB) + ";";
        for (sqlite3* db : {_main->getDBAdapterWithAssert(mainVersion)->handle(),
                            _scan->getDBAdapterWithAssert(scanVersion)->handle(),
                            _monitor->getDBAdapterWithAssert(monitorVersion)->handle()}) {
            sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
        }
    }

    // One row added or updated in a write of its own.
    template <class Store, class T>
    static void commitRow(Store& store, T row)
    {
        // The store type names its adapter, which selects the matching writer. The writer lives
        // for this one row, so two calls are two commits.
        VL::Store::StoreWriter<typename Store::AdapterType> writer(store);
        add(writer, std::move(row));
        writer.commit();
    }

    template <class T, class W>
    static std::int64_t add(W& writer, T row)
    {
        auto p = std::make_unique<T>(std::move(row));
        const std::int64_t id = writer.addOrUpdateEntity(p);
        // An id of 0 means the row was not stored. The run ends here with the code of a wrong
        // decision, since the expected answers hold only for a complete policy.
        if (id == 0) {
            std::fprintf(stderr, "a row was not written\n");
            std::exit(1);
        }
        return id;
    }

    // Every rule belongs to the bench user unless the caller changes UserUUID afterwards, as
    // fillMain() does for the trusted-source rule.
    static E::PolicyRulesEntity rule(const std::wstring& uuid, std::int32_t priority, En::PolicyRuleType type,
                                     En::PolicyRuleListType listType, const std::wstring& list)
    {
        E::PolicyRulesEntity r;
        r.UserUUID = kUser;
        r.PolicyRuleUUID = uuid;
        r.PolicyRulePriority = priority;
        r.PolicyRuleType = type;
        r.PolicyRuleListType = listType;
        r.PolicyRuleAppliesTo = {list};
        r.RequiredFileSignatureValidity = En::RequiredFileSignatureValidity::Valid;
        r.PolicyRuleMessage = L"message of " + uuid;
        return r;
    }

    static E::SettingsEntity settings(const std::wstring& uuid, const std::wstring& sid, const std::wstring& policy)
    {
        E::SettingsEntity s;
        s.UserUUID = uuid;
        s.UserSID = sid;
        s.UserName = uuid;
        s.ClientState = En::ClientState::NeverConnected;
        s.PolicyUUID = policy;
        s.PolicyTypeIfNoneMatch = En::PolicyRuleType::ReportExecutionAsAllow;
        // These names are what queries() expects when nothing matches, and they differ per user so
        // that the two cannot be confused.
        s.ReportNoneMatchAsPolicyRuleUUID = uuid == kUser ? L"none-match" : L"anchor-none-match";
        return s;
    }

    void fill()
    {
        fillMain();
        VL::Store::MonitorStoreWriter trusted(*_monitor);
        for (int t = 0; t < 1000; ++t) {
            add(trusted, E::TrustedHashesEntity{0, hashOf(kHashes * 2 + t), L"trusted-source",
                                                En::ExtendedTrust::TrustLevelHigh});
        }
        trusted.commit();
    }

    void fillMain()
    {
        VL::Store::MainStoreWriter writer(*_main);
        // The settings row goes in first because its id is stored in every list and hash row
        // below.
        const std::int64_t settingsId = add(writer, settings(kUser, L"S-1-22-1-4242", L"bench-policy"));
        add(writer, settings(kAnchorUser, L"S-1-22-1-4243", L""));
        _otherUser = settings(L"other-user", L"S-1-22-1-4244", L"");
        _otherUser.SettingsID = add(writer, _otherUser);
        E::SettingsEntity system;
        system.UserUUID = L"bench-system";
        system.UserSID = L"S-1-5-18";
        system.UserName = L"SYSTEM";
        add(writer, system);
        // The rule the trusted hashes name: the SYSTEM user's, so the user's own rule order is
        // hash lists, then paths, then certificates.
        E::PolicyRulesEntity trustedSource = rule(L"trusted-source", 1, En::PolicyRuleType::AllowExecution,
                                                  En::PolicyRuleListType::PathList, L"unused");
        // Replaces the bench user that rule() sets.
        trustedSource.UserUUID = L"bench-system";
        add(writer, trustedSource);

        std::vector<std::int64_t> listIds;
        for (int l = 0; l < kHashLists; ++l) {
            // The ids are kept in list order, so position h % 10 below is the list whose rule
            // queries() expects for hash h.
            listIds.push_back(add(writer, E::ListsEntity{0, settingsId, L"hash-list-" + num(l)}));
            add(writer, rule(L"hash-rule-" + num(l), 10 + l,
                             l % 2 == 0 ? En::PolicyRuleType::DenyExecution : En::PolicyRuleType::AllowExecution,
                             En::PolicyRuleListType::Sha1List, L"hash-list-" + num(l)));
        }
        writer.startOptimizationForModification();
        for (int h = 0; h < kHashes; ++h) {
            add(writer, E::HashListsEntity{0, settingsId, hashOf(h), listIds[static_cast<std::size_t>(h % kHashLists)]});
        }
        writer.finishOptimizationForModification();
        // Priorities run from 10 to 19 for hash rules, 100 to 1,099 for paths and 5,000 to 5,099
        // for certificates. More than 4,900 path rules would reach into the certificates' range
        // and break that order.
        for (int p = 0; p < kPathRules; ++p) {
            const std::wstring list = L"path-list-" + num(p);
            add(writer, E::PathListsEntity{0, kUser, pathPattern(p), list});
            add(writer, rule(L"path-rule-" + num(p), 100 + p, En::PolicyRuleType::AllowExecution,
                             En::PolicyRuleListType::PathList, list));
        }
        for (int c = 0; c < kCertificateRules; ++c) {
            const std::wstring list = L"certificate-list-" + num(c);
            add(writer, E::CertificateListsEntity{0, kUser,
                                                  L"Issuer: C=US, O=Bench Root CA //// Subject: .*CN=Vendor" + num(c) +
                                                      L" Code Signing",
                                                  list});
            // Overwritten on each round, so it ends as certificate-rule-99. Its id is kept as
            // well, so that newPolicy() can write the same row again.
            _lastRule = rule(L"certificate-rule-" + num(c), 5000 + c, En::PolicyRuleType::AllowExecution,
                             En::PolicyRuleListType::CertificatePathList, list);
            _lastRule.PolicyRuleID = add(writer, _lastRule);
        }
        if (!writer.commit()) {
            std::fprintf(stderr, "the policy was not committed\n");
            std::exit(1);
        }
    }

    // Has to stay the first member: the three pointers below are initialised from it and do not
    // own the stores, and members are destroyed in reverse order.
    VL::Test::PrivateStores _stores;
    VL::Store::MainStore* _main = _stores.main.get();
    VL::Store::ScanStore* _scan = _stores.scan.get();
    VL::Store::MonitorStore* _monitor = _stores.monitor.get();
    int _cacheKiB;
    std::shared_ptr<VL::Platform::Token> _token = VL::Platform::Token::ofCurrentProcess();
    E::SettingsEntity _otherUser;
    E::PolicyRulesEntity _lastRule;
    // Shared by newVersions() and newPolicy() and never reset, so no text or hash made from it
    // comes twice in a run.
    int _churn = 0;
};

struct Target {
    std::string name;
    double limit;
};

}  // namespace

int main(int argc, char** argv)
{
    int decisions = 2000;
    int cacheKiB = 0;
    std::string only;
    bool hotOnly = false;
    // Options come in pairs, so --hot-only needs its value too. A last word without a value is not
    // read, and an unknown option is passed over with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--decisions") == 0) {
            decisions = std::max(10, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--cache-kib") == 0) {
            cacheKiB = std::max(0, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--only") == 0) {
            only = argv[i + 1];
        } else if (std::strcmp(argv[i], "--hot-only") == 0) {
            hotOnly = std::atoi(argv[i + 1]) != 0;
        }
    }
    std::printf("load average at start: %s\n", loadAverage().c_str());
    Bench bench(cacheKiB);
    // The fixed seed makes two runs with the same options draw the same queries.
    std::mt19937 gen(7);
    int wrong = 0;
    std::vector<std::pair<std::string, double>> results;

    // `before` runs ahead of each decision, untimed; the first decision of a phase is not counted.
    auto phase = [&](const std::string& name, const std::string& kind, int count, const std::function<void()>& before) {
        // One query more than counted, since the first is not timed: 2000 decisions take 2001
        // queries. Its answer is checked all the same.
        auto queries = bench.queries(kind, count + 1, gen);
        std::vector<double> times;
        for (std::size_t n = 0; n < queries.size(); ++n) {
            if (before) {
                before();
            }
            double micros = 0;
            if (!bench.decide(queries[n], micros)) {
                ++wrong;
            }
            if (n > 0) {
                times.push_back(micros);
            }
        }
        const Figure f = figureOf(times);
        std::printf("%-28s %8d decisions  median %9.1f us  p99 %9.1f us\n", name.c_str(), count, f.median, f.p99);
        results.emplace_back(name, f.median);
    };

    // Must be the first phase, because the anchor is later taken from the front of the results.
    phase("decision_anchor_us", "anchor", decisions, {});
    for (const char* kind : kKinds) {
        if (only.empty() || only == kind) {
            phase(std::string("decision_hot_") + kind + "_us", kind, decisions, {});
        }
    }
    double worstNewVersion = 0;
    for (const char* kind : kKinds) {
        if (!hotOnly && (only.empty() || only == kind)) {
            phase(std::string("decision_new_version_") + kind + "_us", kind, std::max(10, decisions / 10),
                  [&] { bench.newVersions(); });
            // The phase has just appended its median, so the back of the list is this kind's. The
            // slowest kind stands for all in the one target.
            worstNewVersion = std::max(worstNewVersion, results.back().second);
        }
    }
    if (!hotOnly) {
        results.emplace_back("decision_new_version_us", worstNewVersion);
        // Without --only this uses the query that matches no rule. A default run makes 40
        // decisions here, each after its own commit.
        phase("decision_new_policy_us", only.empty() ? "none" : only, std::max(10, decisions / 50),
              [&] { bench.newPolicy(); });
        for (const auto& [store, micros] : bench.publish(std::max(20, decisions / 10))) {
            results.emplace_back(std::string("publish_") + store + "_us", micros);
        }
    }
    std::printf("load average at end: %s\n", loadAverage().c_str());

    // Found by exact name, and a name without a result is skipped so that --only and --hot-only
    // can work. A renamed phase would therefore lose its target without a message.
    const std::vector<Target> targets = {
        {"decision_hot_hash_us", 15},          {"decision_hot_trusted_us", 50},   {"decision_hot_path_us", 50},
        {"decision_hot_certificate_us", 50},   {"decision_hot_none_us", 50},      {"decision_new_version_us", 1000},
        {"publish_main_us", 500},              {"publish_scan_us", 500},          {"publish_monitor_us", 500},
    };
    const double anchor = results.front().second;
    bool missed = false;
    for (const auto& [name, value] : results) {
        std::printf("RESULT %s=%.1f\n", name.c_str(), value);
    }
    for (const auto& [name, value] : results) {
        if (name.rfind("decision_hot_", 0) == 0) {
            std::printf("  %s is %.1f us above the anchor (a user without rules)\n", name.c_str(), value - anchor);
        }
    }
    for (const Target& t : targets) {
        const auto it = std::find_if(results.begin(), results.end(), [&](const auto& r) { return r.first == t.name; });
        if (it == results.end()) {
            continue;
        }
        const bool met = it->second <= t.limit;
        missed = missed || !met;
        std::printf("TARGET %s=%.1f limit %.0f %s\n", t.name.c_str(), it->second, t.limit, met ? "met" : "MISSED");
    }
    // Wrong answers are reported ahead of missed targets: a run with both exits 1.
    if (wrong != 0) {
        std::printf("WRONG RESULTS: %d decisions did not return what the policy says\n", wrong);
        return 1;
    }
    std::printf("all decisions returned what the policy says\n");
    return missed ? 2 : 0;
}
