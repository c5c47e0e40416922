#pragma once
// The machine the hostile table attacks: the installed service in driver mode with the stand-in
// driver holding every start of the machine (a short deadline), and two test accounts:
//   - the attacker, whose own policy refuses whatever no rule allows (as lockdown does for
//     content outside the inventory): its rules allow the system's folders and the table's
//     helper programs by path and hash, a folder of root's by path, and carry the pathological
//     pattern of a server;
//   - another user, and root, whose policies allow what no rule denies and deny one fixture each;
//   - a bystander, who allows what no rule denies.
// The bystander's and root's starts are probed while an attack runs (Probe): how long each waited
// for its verdict, and whether any was refused. Every wait is bounded.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Platform/Token/Token.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/StoreLock.h"
#include "VlAgentCommon/Store/Stores.h"
#include "support/KeelholdInstall.h"
#include "support/TestAccount.h"

namespace VL::Test::Hostile {

namespace fs = std::filesystem;
namespace Svc = VL::Platform::Service;
namespace Ent = VL::DBAdapter::Entities;
namespace En = VL::Enums;
using namespace std::chrono_literals;

constexpr int DeadlineMs = 5000;
// How long another user's or root's start may wait while an attack runs (loosely: the aim is
// about a second; a start that waited for the driver's deadline shows as 5 s).
constexpr auto OthersWaitBound = 2500ms;
constexpr const char* Ran = "VL-RAN";  // what refused code prints when it runs anyway

// How one start went: the exec's errno (0: it ran; -1: no verdict within the limit) and how
// long the exec itself waited for its verdict.
struct Exec {
    int error = -1;
    std::chrono::milliseconds waited{};
};

// Starts `program` as uid/gid (root: 0/0), waits at most `limit` for the verdict (the report
// pipe closes on a successful exec) and ends what started.
inline Exec execAs(const fs::path& program, uid_t uid, gid_t gid, std::chrono::milliseconds limit = 30s) {
    Exec exec;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return exec;
    const std::string path = program.string();
    char* args[] = {const_cast<char*>(path.c_str()), nullptr};
    char* env[] = {nullptr};
    const auto begin = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0))
            ::_exit(120);
        ::execve(args[0], args, env);
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        return exec;
    }
    int error = 0;
    pollfd ready{report[0], POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(limit.count()));
    const ssize_t got = polled > 0 ? ::read(report[0], &error, sizeof error) : -1;
    exec.waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    exec.error = got == sizeof error ? error : got == 0 ? 0 : -1;
    ::close(report[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return exec;
}

// A copy of `source` with bytes of its own (a hash of its own), `mode`.
inline void markedCopy(const fs::path& source, const fs::path& target, const std::string& tag, fs::perms mode = fs::perms(0755)) {
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    std::ofstream(target, std::ios::app | std::ios::binary) << "\nhostile table: " << tag << " " << ::getpid() << " "
                                                            << std::time(nullptr) << "\n";
    fs::permissions(target, mode);
}

inline std::wstring hashOf(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string hash;
    VL::ProcessProvider::Process::hashFileContents(fd, hash);
    if (fd >= 0) ::close(fd);
    return std::wstring(hash.begin(), hash.end());
}

inline std::string bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `path` as a path rule's regular expression matches it literally ("C:\..." with the
// separators and every other sign escaped).
inline std::wstring literalRule(const fs::path& path) {
    std::wstring rule = L"C:";
    for (wchar_t c : path.wstring()) {
        if (c == L'/') {
            rule += L"\\\\";
        } else if (std::wstring(L".^$|()[]{}*+?\\").find(c) != std::wstring::npos) {
            rule += L'\\';
            rule += c;
        } else {
            rule += c;
        }
    }
    return rule;
}

struct Rule {
    En::PolicyRuleType type;
    En::PolicyRuleListType list;
    std::wstring value;  // a hash or a path pattern
};

struct UserPolicy {
    std::wstring uuid;
    std::wstring sid;
    En::PolicyRuleType byDefault;
    std::vector<Rule> rules;
};

// The service's main store before it starts: each user's row and rules, each rule in a list of
// its own.
inline bool writePolicy(const fs::path& file, const std::vector<UserPolicy>& users) {
    fs::create_directories(file.parent_path());
    VL::Store::StoreLock lock;
    VL::Store::MainStore store(&::Logger::instance(), &lock, file.wstring());
    if (!store.initialize()) return false;
    bool written = true;
    {
        VL::Store::MainStoreWriter writer(store);
        for (const UserPolicy& user : users) {
            auto row = std::make_unique<Ent::SettingsEntity>();
            row->UserUUID = user.uuid;
            row->UserSID = user.sid;
            row->UserName = user.uuid;
            row->UserDomain = L"VLTEST";
            row->MachineUUID = L"machine-uuid";
            row->IsVLEnabled = true;
            row->ClientState = En::ClientState::NeverConnected;
            row->PolicyTypeIfNoneMatch = user.byDefault;
            row->PolicyTypeIfNewContentAndOffline = user.byDefault;
            row->PolicyTypeIfAgentNoneOperational = user.byDefault;
            row->SendReportsFor = En::SendReportsFor::AllEvents;
            row->MinimumReportingIntervalSeconds = 7200;
            row->EventsAggregationStart = std::time(nullptr) - 60;
            row->RequestedLockdownMode = En::ClientLockdownMode::Disabled;
            const std::int64_t settingsId = writer.addOrUpdateEntity(row);
            written = written && settingsId > 0;
            int n = 0;
            for (const Rule& r : user.rules) {
                const std::wstring list = user.uuid + L"-list-" + std::to_wstring(++n);
                bool listed = false;
                if (r.list == En::PolicyRuleListType::Sha1List) {
                    auto listRow = std::make_unique<Ent::ListsEntity>(Ent::ListsEntity{0, settingsId, list});
                    const std::int64_t listId = writer.addOrUpdateEntity(listRow);
                    auto entry = std::make_unique<Ent::HashListsEntity>(Ent::HashListsEntity{0, settingsId, r.value, listId});
                    listed = listId > 0 && writer.addOrUpdateEntity(entry) > 0;
                } else {
                    auto entry = std::make_unique<Ent::PathListsEntity>(Ent::PathListsEntity{0, user.uuid, r.value, list});
                    listed = writer.addOrUpdateEntity(entry) > 0;
                }
                auto rule = std::make_unique<Ent::PolicyRulesEntity>();
                rule->UserUUID = user.uuid;
                rule->PolicyRulePriority = n;
                rule->PolicyRuleUUID = user.uuid + L"-rule-" + std::to_wstring(n);
                rule->PolicyRuleType = r.type;
                rule->PolicyRuleAppliesTo = {list};
                rule->PolicyRuleListType = r.list;
                rule->ExtendedTrust = En::ExtendedTrust::Undefined;
                rule->RequiredFileSignatureValidity = En::RequiredFileSignatureValidity::Undefined;
                written = written && listed && writer.addOrUpdateEntity(rule) > 0;
            }
        }
        written = written && writer.commit();
    }
    store.terminate();
    return written;
}

class World {
public:
    // Builds and starts everything; `unavailable` (skip) or `problem` (fail) says what is missing.
    World() {
        if (::geteuid() != 0) {
            unavailable = "the service, the driver, FUSE and the test accounts need root";
            return;
        }
        install = std::make_unique<KeelholdInstall>("200", KeelholdInstall::Hold::Machine, DeadlineMs);
        if (!install->unavailable.empty()) unavailable = install->unavailable;
        if (!install->ready()) {
            problem = install->problem;
            return;
        }
        std::string why;
        attacker = TestAccount::create(why);
        other = attacker ? TestAccount::create(why) : nullptr;
        bystander = other ? TestAccount::create(why) : nullptr;
        if (!bystander) {
            unavailable = "no test account: " + why;
            return;
        }
        fixtures = install->services().path() / "fixtures";
        shared = fixtures / "shared";
        fs::create_directories(shared);
        for (fs::path p = fixtures; p != p.root_path(); p = p.parent_path())
            fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
        fs::permissions(shared, fs::perms(0755));
        attack = fixtures / "attack";
        markedCopy(VL_HOSTILE_ATTACK, attack, "attack");
        attackStatic = fixtures / "attack-static";
        markedCopy(VL_HOSTILE_ATTACK_STATIC, attackStatic, "attack, static");
        payload = fixtures / "payload.so";
        markedCopy(VL_HOSTILE_PAYLOAD, payload, "payload", fs::perms(0644));
        // The attacker cannot read a library no rule allows (its open is judged as a load): it
        // gets the bytes behind a head of text, which it strips.
        payloadData = fixtures / "payload.data";
        std::ofstream(payloadData, std::ios::binary) << PayloadHead << bytesOf(payload);
        fs::permissions(payloadData, fs::perms(0644));
        allowed = fixtures / "allowed";
        markedCopy("/bin/true", allowed, "allowed for the attacker");
        // Large enough that hashing it takes a while: a hold that a write can fall into.
        allowedLarge = fixtures / "allowed-large";
        markedCopy(fs::exists("/usr/bin/perl") ? "/usr/bin/perl" : "/bin/bash", allowedLarge, "allowed for the attacker, large");
        probe = fixtures / "probe";
        markedCopy("/bin/true", probe, "probe");
        rootDenied = fixtures / "root-denied";
        markedCopy("/bin/true", rootDenied, "denied for root");
        otherDenied = fixtures / "other-denied";
        markedCopy("/bin/echo", otherDenied, "denied for the other user");
        otherDeniedData = fixtures / "other-denied.data";
        std::ofstream(otherDeniedData, std::ios::binary) << PayloadHead << bytesOf(otherDenied);
        fs::permissions(otherDeniedData, fs::perms(0644));
        // A denied shell runs as long as its script says: long enough to be ended at a late verdict.
        otherDeniedShell = fixtures / "other-denied-shell";
        markedCopy("/bin/sh", otherDeniedShell, "denied for the other user, a shell");
        otherDeniedShellData = fixtures / "other-denied-shell.data";
        std::ofstream(otherDeniedShellData, std::ios::binary) << PayloadHead << bytesOf(otherDeniedShell);
        fs::permissions(otherDeniedShellData, fs::perms(0644));
        // A denied copy of the attack program: a late start of the other user's that clones.
        otherDeniedAttack = fixtures / "other-denied-attack";
        markedCopy(VL_HOSTILE_ATTACK, otherDeniedAttack, "denied for the other user, the attack");
        otherDeniedAttackData = fixtures / "other-denied-attack.data";
        std::ofstream(otherDeniedAttackData, std::ios::binary) << PayloadHead << bytesOf(otherDeniedAttack);
        fs::permissions(otherDeniedAttackData, fs::perms(0644));
        // Above the size from which the service hashes an image off its pool.
        otherLarge = fixtures / "other-large";
        markedCopy("/bin/true", otherLarge, "large, denied for the other user");
        {
            std::ofstream pad(otherLarge, std::ios::app | std::ios::binary);
            std::string block(1 << 20, '\0');
            for (int i = 0; i < 48; ++i) {
                for (std::size_t j = 0; j < block.size(); j += 64) block[j] = static_cast<char>(i + j);
                pad.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        patternFolder = attacker->home() / "pattern";

        using T = En::PolicyRuleType;
        using L = En::PolicyRuleListType;
        const std::wstring pathological = literalRule(patternFolder) + L"\\\\" + repeated(L"a?", 1000) + repeated(L"a", 1000) +
                                          L"\\\\.*";
        const bool written = writePolicy(
            install->install / "vl_data" / "VlAgentMain.db",
            {{L"system-uuid", L"S-1-5-18", T::AllowExecution, {{T::DenyExecution, L::Sha1List, hashOf(rootDenied)}}},
             {L"bystander-uuid", VL::Platform::Token::sidOfUid(bystander->uid()), T::AllowExecution, {}},
             {L"other-uuid", VL::Platform::Token::sidOfUid(other->uid()), T::AllowExecution,
              {{T::DenyExecution, L::Sha1List, hashOf(otherDenied)},
               {T::DenyExecution, L::Sha1List, hashOf(otherDeniedShell)},
               {T::DenyExecution, L::Sha1List, hashOf(otherLarge)},
               {T::DenyExecution, L::Sha1List, hashOf(otherDeniedAttack)},
               {T::DenyExecution, L::Sha1List, hashOf(payload)}}},
             {L"attacker-uuid", VL::Platform::Token::sidOfUid(attacker->uid()), T::DenyExecution,
              {{T::AllowExecution, L::PathList, L"C:\\\\(usr|bin|sbin|lib|lib32|lib64|libx32|etc)\\\\.*"},
               {T::AllowExecution, L::PathList, literalRule(shared) + L"\\\\.*"},
               {T::AllowExecution, L::PathList, pathological},
               {T::AllowExecution, L::Sha1List, hashOf(attack)},
               {T::AllowExecution, L::Sha1List, hashOf(attackStatic)},
               {T::AllowExecution, L::Sha1List, hashOf(allowed)},
               {T::AllowExecution, L::Sha1List, hashOf(allowedLarge)},
               // The tests' FUSE daemon runs as the attacker.
               {T::AllowExecution, L::Sha1List, hashOf(VL_FUSE_DAEMON)}}}});
        if (!written) {
            problem = "the policy was not written into the service's store";
            return;
        }
        std::string out;
        if (install->setup({"--mode", "SVC", "--c", install->program.string()}, &out) != 0 ||
            install->setup({"--mode", "SVC", "--s"}, &out) != 0) {
            problem = "the service did not install and start: " + out;
            return;
        }
        if (!install->waitForState(Svc::State::Running, 60s) ||
            !eventually([&] { return count("DriverAdapter starts to handle driver events.") >= 1; }, 60s)) {
            problem = "the service did not reach driver mode:\n" + install->log();
            return;
        }
        if (!eventually([&] { return execAs(rootDenied, 0, 0).error == EPERM; }, 30s)) problem = "root's denied fixture runs";
    }

    ~World() {
        if (!install) return;
        const auto record = Svc::Files::readStatus(KeelholdInstall::Name);
        if (record && record->supervisorPid > 0) ::kill(record->supervisorPid, SIGTERM);
        install->waitForState(Svc::State::Stopped, 60s);
    }

    static pid_t driverPid() { return KeelholdInstall::status().processId > 0 ? ServiceRoot::status(L"VlDriver").processId : 0; }

    // The driver's kernel gate is on when its process holds a BPF link (the kernel's own record;
    // the driver loads none where the bpf LSM is off or the kernel refuses the program).
    static bool kernelGateActive() {
        const pid_t driver = driverPid();
        std::error_code error;
        if (driver <= 0) return false;
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(driver) + "/fd", error)) {
            if (fs::read_symlink(entry.path(), error).string() == "anon_inode:bpf_link") return true;
        }
        return false;
    }

    // Occurrences of `line` in the service's log.
    std::size_t count(const std::string& line) const {
        const std::string log = install->log();
        std::size_t n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }

    std::string unavailable;
    std::string problem;
    std::unique_ptr<KeelholdInstall> install;
    std::unique_ptr<TestAccount> attacker;
    std::unique_ptr<TestAccount> other;
    std::unique_ptr<TestAccount> bystander;  // whose starts the probe makes
    static constexpr const char* PayloadHead = "VLPAYLOAD";
    fs::path fixtures, shared, attack, attackStatic, payload, payloadData, allowed, allowedLarge, probe, rootDenied, otherDenied, otherDeniedData,
        otherDeniedShell, otherDeniedShellData, otherDeniedAttack, otherDeniedAttackData, otherLarge, patternFolder;

private:
    static std::wstring repeated(const std::wstring& text, int times) {
        std::wstring all;
        for (int i = 0; i < times; ++i) all += text;
        return all;
    }
};

// Another user's and root's starts of an allowed program, one after the other, while an attack
// runs: the longest wait of each for its verdict, and how many were refused or got none.
class Probe {
public:
    explicit Probe(const World& world) : _world(world) {
        _thread = std::thread([this] {
            // A copy of its own each time: a verdict the kernel kept for a file is not a wait.
            const fs::path folder = _world.fixtures / "probes";
            fs::create_directories(folder);
            fs::permissions(folder, fs::perms(0755));
            for (int n = 0; !_stop; ++n) {
                const fs::path mine = folder / ("other-" + std::to_string(n)), roots = folder / ("root-" + std::to_string(n));
                markedCopy(_world.probe, mine, "probe " + std::to_string(n));
                markedCopy(_world.probe, roots, "probe of root " + std::to_string(n));
                const Exec user = execAs(mine, _world.bystander->uid(), _world.bystander->gid(), 15s);
                const Exec root = execAs(roots, 0, 0, 15s);
                std::error_code ec;
                fs::remove(mine, ec);
                fs::remove(roots, ec);
                _otherLongest = std::max(_otherLongest.load(), user.waited);
                _rootLongest = std::max(_rootLongest.load(), root.waited);
                _refused += (user.error != 0) + (root.error != 0);
                ++_rounds;
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    ~Probe() { stop(); }
    void stop() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
    }
    std::chrono::milliseconds otherLongest() const { return _otherLongest; }
    std::chrono::milliseconds rootLongest() const { return _rootLongest; }
    int refused() const { return _refused; }
    int rounds() const { return _rounds; }

private:
    const World& _world;
    std::atomic<bool> _stop{false};
    std::atomic<std::chrono::milliseconds> _otherLongest{0ms};
    std::atomic<std::chrono::milliseconds> _rootLongest{0ms};
    std::atomic<int> _refused{0};
    std::atomic<int> _rounds{0};
    std::thread _thread;
};

}  // namespace VL::Test::Hostile
