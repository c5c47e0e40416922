// Policy decisions per second and the median time of one decision, on real stores holding a
// policy of 100,000 hashes (10 lists), 1,000 path rules and 100 certificate rules: hot (the
// stores' versions stay) and after a version change (each decision on new connections, whose
// page caches are empty). Every decision's result is checked against what the policy says.
//
//   decision_bench [--decisions N] [--cache-kib K] [--only hash|trusted|path|certificate|none]
// --cache-kib sets "PRAGMA cache_size = -K" on every connection the decisions read through,
// to weigh a larger page cache than the library's default (2,000 KiB).
// Runs in a private folder (VL_ROOT and VL_REGISTRY_DIR point into it).
#include <sqlite3.h>
#include <stdlib.h>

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

constexpr int kHashes = 100000;
constexpr int kHashLists = 10;
constexpr int kPathRules = 1000;
constexpr int kCertificateRules = 100;
const std::wstring kUser = L"bench-user";

std::wstring hashOf(int i)
{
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
    switch (i % 3) {
    case 0:
        return L"C:\\Apps\\App" + num(i) + L"\\bin\\run.exe";
    case 1:
        return L"C:\\Tools\\Tool" + num(i) + L"\\run.exe";
    default:
        return L"C:\\opt\\Vendor" + num(i) + L"\\run.exe";
    }
}

struct Expected {
    std::int32_t result;
    std::int32_t type;
    std::wstring rule;
};

struct Query {
    PE::PolicyQuery query;
    Expected expected;
};

class Bench {
public:
    explicit Bench(int cacheKiB) : _cacheKiB(cacheKiB)
    {
        std::filesystem::create_directories(_stores.path() / "etc/vlagent");
        std::ofstream(_stores.path() / "etc/vlagent/environment") << "ProgramFiles=C:\\opt\n";
        fill();
    }

    std::vector<Query> queries(const char* kind, int count, std::mt19937& gen) const
    {
        std::vector<Query> out;
        std::uniform_int_distribution<int> hash(0, kHashes - 1);
        std::uniform_int_distribution<int> path(0, kPathRules - 1);
        std::uniform_int_distribution<int> cert(0, kCertificateRules - 1);
        for (int n = 0; n < count; ++n) {
            Query q;
            q.query.userUuid = kUser;
            q.query.fileHash = hashOf(kHashes + 1 + n);  // in no list
            q.query.filePath = L"C:\\Other\\run.exe";
            q.expected = {3, 3, L"none-match"};
            if (std::strcmp(kind, "hash") == 0) {
                const int h = hash(gen);
                q.query.fileHash = hashOf(h);
                const int list = h % kHashLists;
                q.expected = {list % 2 == 0 ? 0 : 1, 0, L"hash-rule-" + num(list)};
            } else if (std::strcmp(kind, "path") == 0) {
                const int p = path(gen);
                q.query.filePath = matchingPath(p);
                q.expected = {1, 0, L"path-rule-" + num(p)};
            } else if (std::strcmp(kind, "certificate") == 0) {
                const int c = cert(gen);
                q.query.signer.description = L"Issuer: C=US, O=Bench Root CA //// Subject: C=US, O=Vendor" + num(c) +
                                             L", CN=Vendor" + num(c) + L" Code Signing";
                q.query.signer.isTrusted = true;
                q.query.signer.notBefore = 0;
                q.query.signer.notAfter = 4102444800;  // 2100
                q.expected = {1, 0, L"certificate-rule-" + num(c)};
            } else if (std::strcmp(kind, "trusted") == 0) {
                q.query.fileHash = hashOf(hash(gen) % 1000 + kHashes * 2);
                q.expected = {1, 5, L"trusted-source"};
            }
            out.push_back(std::move(q));
        }
        return out;
    }

    // One decision as an evaluation makes it: readers, environment and evaluator of its own.
    bool decide(Query& q, bool newVersion, double& micros)
    {
        if (newVersion) {
            _main->advanceVersion();
            _scan->advanceVersion();
            _monitor->advanceVersion();
        }
        const auto start = std::chrono::steady_clock::now();
        VL::Store::MainStoreReader main(*_main, false);
        VL::Store::ScanStoreReader scan(*_scan, false);
        VL::Store::MonitorStoreReader monitor(*_monitor, false);
        if (newVersion && _cacheKiB > 0) {
            const std::string pragma = "PRAGMA cache_size = -" + std::to_string(_cacheKiB) + ";";
            for (sqlite3* db : {_main->getDBAdapterWithAssert(main.version())->handle(),
                                _scan->getDBAdapterWithAssert(scan.version())->handle(),
                                _monitor->getDBAdapterWithAssert(monitor.version())->handle()}) {
                sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
            }
        }
        PE::UserEnvironment environment(_token);
        PE::PolicyEvaluator evaluator([](const std::function<void()>& fn) { fn(); }, environment);
        std::wstring rule, message, policy, description;
        std::int32_t trust = -1, type = -1;
        const std::int32_t result = evaluator.queryProcessExecutionStatus(main, scan, monitor, q.query, rule, message,
                                                                          policy, description, trust, type);
        micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        return result == q.expected.result && type == q.expected.type && rule == q.expected.rule &&
               policy == L"bench-policy";
    }

    // The cache pragma on the hot connections too, once.
    void applyCacheToCurrentVersions()
    {
        if (_cacheKiB <= 0) {
            return;
        }
        const std::string pragma = "PRAGMA cache_size = -" + std::to_string(_cacheKiB) + ";";
        VL::Store::MainStoreReader main(*_main, false);
        VL::Store::ScanStoreReader scan(*_scan, false);
        VL::Store::MonitorStoreReader monitor(*_monitor, false);
        for (sqlite3* db : {_main->getDBAdapterWithAssert(main.version())->handle(),
                            _scan->getDBAdapterWithAssert(scan.version())->handle(),
                            _monitor->getDBAdapterWithAssert(monitor.version())->handle()}) {
            sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
        }
    }

private:
    template <class T, class W>
    static void add(W& writer, T row)
    {
        auto p = std::make_unique<T>(std::move(row));
        if (writer.addOrUpdateEntity(p) == 0) {
            std::fprintf(stderr, "a row was not written\n");
            std::exit(2);
        }
    }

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
        E::SettingsEntity user;
        user.UserUUID = kUser;
        user.UserSID = L"S-1-22-1-4242";
        user.UserName = L"bench";
        user.ClientState = En::ClientState::NeverConnected;
        user.PolicyUUID = L"bench-policy";
        user.PolicyTypeIfNoneMatch = En::PolicyRuleType::ReportExecutionAsAllow;
        user.ReportNoneMatchAsPolicyRuleUUID = L"none-match";
        auto userRow = std::make_unique<E::SettingsEntity>(user);
        const std::int64_t settingsId = writer.addOrUpdateEntity(userRow);
        E::SettingsEntity system;
        system.UserUUID = L"bench-system";
        system.UserSID = L"S-1-5-18";
        system.UserName = L"SYSTEM";
        add(writer, system);
        // The rule the trusted hashes name: the SYSTEM user's, so the user's own rule order is
        // hash lists, then paths, then certificates.
        E::PolicyRulesEntity trustedSource = rule(L"trusted-source", 1, En::PolicyRuleType::AllowExecution,
                                                  En::PolicyRuleListType::PathList, L"unused");
        trustedSource.UserUUID = L"bench-system";
        add(writer, trustedSource);

        std::vector<std::int64_t> listIds;
        for (int l = 0; l < kHashLists; ++l) {
            auto list = std::make_unique<E::ListsEntity>(E::ListsEntity{0, settingsId, L"hash-list-" + num(l)});
            listIds.push_back(writer.addOrUpdateEntity(list));
            add(writer, rule(L"hash-rule-" + num(l), 10 + l,
                             l % 2 == 0 ? En::PolicyRuleType::DenyExecution : En::PolicyRuleType::AllowExecution,
                             En::PolicyRuleListType::Sha1List, L"hash-list-" + num(l)));
        }
        writer.startOptimizationForModification();
        for (int h = 0; h < kHashes; ++h) {
            add(writer, E::HashListsEntity{0, settingsId, hashOf(h), listIds[static_cast<std::size_t>(h % kHashLists)]});
        }
        writer.finishOptimizationForModification();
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
            add(writer, rule(L"certificate-rule-" + num(c), 5000 + c, En::PolicyRuleType::AllowExecution,
                             En::PolicyRuleListType::CertificatePathList, list));
        }
        if (!writer.commit()) {
            std::fprintf(stderr, "the policy was not committed\n");
            std::exit(2);
        }
    }

    VL::Test::PrivateStores _stores;
    VL::Store::MainStore* _main = _stores.main.get();
    VL::Store::ScanStore* _scan = _stores.scan.get();
    VL::Store::MonitorStore* _monitor = _stores.monitor.get();
    int _cacheKiB;
    std::shared_ptr<VL::Platform::Token> _token = VL::Platform::Token::ofCurrentProcess();
};

}  // namespace

int main(int argc, char** argv)
{
    int decisions = 2000;
    int cacheKiB = 0;
    const char* only = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--decisions") == 0) {
            decisions = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--cache-kib") == 0) {
            cacheKiB = std::max(0, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--only") == 0) {
            only = argv[i + 1];
        }
    }
    Bench bench(cacheKiB);
    bench.applyCacheToCurrentVersions();
    std::mt19937 gen(7);
    int failures = 0;
    std::printf("%-8s %-12s %10s %14s %12s %12s\n", "stores", "decision", "decisions", "decisions/s", "median us",
                "p99 us");
    for (const bool newVersion : {false, true}) {
        for (const char* kind : {"hash", "trusted", "path", "certificate", "none"}) {
            if (only != nullptr && std::strcmp(only, kind) != 0) {
                continue;
            }
            // Fewer decisions after a version change: each one opens three connections.
            const int count = newVersion ? std::max(1, decisions / 4) : decisions;
            auto queries = bench.queries(kind, count, gen);
            double warm = 0;
            bench.decide(queries.front(), newVersion, warm);  // compiles the expressions once
            std::vector<double> times;
            double total = 0;
            for (auto& q : queries) {
                double micros = 0;
                if (!bench.decide(q, newVersion, micros)) {
                    ++failures;
                }
                times.push_back(micros);
                total += micros;
            }
            std::sort(times.begin(), times.end());
            std::printf("%-8s %-12s %10d %14.0f %12.1f %12.1f\n", newVersion ? "new" : "hot", kind, count,
                        1e6 * count / total, times[times.size() / 2], times[times.size() * 99 / 100]);
        }
    }
    if (failures != 0) {
        std::printf("WRONG RESULTS: %d decisions did not return what the policy says\n", failures);
        return 1;
    }
    std::printf("all decisions returned what the policy says\n");
    return 0;
}
