// Messages through the messenger master and real client processes (each running the messenger
// client), through one block and through fifty, in both directions, and an eventfd ping-pong
// between two threads as the floor. Each figure is checked: every message acknowledged, each
// client counted exactly what was sent to it (and the sum of their numbers), the service
// received exactly what each client sent. Exit code 1 when any check fails.
#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MessageFields.h"
#include "Keelhold/MsgMaster/ClientInstance.h"
#include "Keelhold/MsgMaster/MsgMaster.h"
#include "Keelhold/MsgMaster/TrayStart.h"

using Clock = std::chrono::steady_clock;

// The master's own launch path, as ourselves (no account change).
class MsgMasterAccess {
public:
    static std::int64_t launch(MsgMaster& master, const std::wstring& key, const std::filesystem::path& folder)
    {
        MsgMaster::ClientLaunch launch;
        launch.key = key;
        launch.command = L"\"" + widePath(VL_BENCH_CLIENT) + L"\"";
        launch.folder = folder;
        launch.uid = ::geteuid();
        launch.environment = {"PATH=/usr/bin:/bin"};
        launch.workingDirectory = folder.string();
        std::lock_guard clients(master._clientsLock);
        return master.launchClientLocked(launch);
    }
};

namespace {

// Set by check() and never cleared, so one failed check decides the exit code while the remaining
// runs still go on.
bool failed = false;

void check(bool ok, const std::string& what)
{
    if (!ok) {
        std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
        failed = true;
    }
}

// C07, 22 and 5 joined by TABs give C07; a text without a TAB is returned whole, as find() then
// gives npos.
std::wstring keyOf(const std::wstring& text) { return text.substr(0, text.find(L'\t')); }

// Works on a copy, since nth_element reorders it. An even count gives the upper middle: of 4
// values the third smallest.
double medianUs(std::vector<long long> ns)
{
    if (ns.empty()) return 0;
    std::nth_element(ns.begin(), ns.begin() + static_cast<long>(ns.size() / 2), ns.end());
    return static_cast<double>(ns[ns.size() / 2]) / 1000.0;
}

// The rate comes from the total time, not from the median: 20000 messages in 500,000,000 ns give
// 40000 msgs/s.
void report(const char* name, long long messages, long long totalNs, double medianRoundTripUs)
{
    std::printf("%-44s %8lld msgs  %10.0f msgs/s  median round trip %8.2f us\n", name, messages,
                static_cast<double>(messages) * 1e9 / static_cast<double>(totalNs), medianRoundTripUs);
}

// What the service heard from its clients (the request thread's callback).
struct Heard {
    // Guards the maps below: the request thread fills them in take() while the main thread reads
    // and clears them.
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::wstring, long long> count22, sum22;
    std::map<std::wstring, std::vector<long long>> result21, report24;

    // The client's key stands before its own fields, so its numbers sit one place further on: a
    // client sends 22 and 5, the text here reads C07, 22, 5, and field 2 is the 5.
    void take(std::int32_t id, MsgProtocol& message)
    {
        const std::wstring& text = message.text();
        std::lock_guard guard(lock);
        const std::wstring key = keyOf(text);
        if (id == 22) {
            ++count22[key];
            sum22[key] += field(text, 2);
        } else if (id == 21) {
            // Messages asked for, median and total in nanoseconds, failed sends.
            result21[key] = {field(text, 2), field(text, 3), field(text, 4), field(text, 5)};
        } else if (id == 24) {
            report24[key] = {field(text, 2), field(text, 3)};
        }
        changed.notify_all();
    }
    // The predicate runs with `lock` held, so it may read the maps but must not lock again. False
    // means 60 seconds passed without it becoming true.
    template <class P>
    bool waitUntil(P predicate)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(60), predicate);
    }
};

MsgProtocol numbers(std::initializer_list<long long> values)
{
    MsgProtocol message;
    for (long long v : values) message.appendString(std::to_wstring(v));
    return message;
}

void anchor(long long trips)
{
    const int ping = ::eventfd(0, EFD_CLOEXEC), pong = ::eventfd(0, EFD_CLOEXEC);
    // Reading an eventfd returns its counter and sets it to 0, so the next poll blocks until the
    // other thread writes again.
    const auto waitRead = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, -1);
        std::uint64_t v = 0;
        return ::read(fd, &v, sizeof v) == sizeof v;
    };
    const std::uint64_t one = 1;
    // Written by the echo thread alone and read after join(), so it needs no atomic.
    long long answered = 0;
    std::thread echo([&] {
        for (long long i = 0; i < trips; ++i)
            if (waitRead(ping) && ::write(pong, &one, sizeof one) == sizeof one) ++answered;
    });
    std::vector<long long> ns;
    ns.reserve(static_cast<std::size_t>(trips));
    long long ok = 0;
    const auto began = Clock::now();
    for (long long i = 0; i < trips; ++i) {
        const auto sent = Clock::now();
        if (::write(ping, &one, sizeof one) == sizeof one && waitRead(pong)) ++ok;
        ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count());
    }
    const long long total = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count();
    echo.join();
    ::close(ping);
    ::close(pong);
    check(ok == trips && answered == trips, "anchor: every ping answered");
    report("anchor: eventfd ping-pong, two threads", trips, total, medianUs(ns));
}

// Service to client: `total` messages round-robin over the keys; then each client's count and sum.
void serviceToClients(MsgMaster& master, Heard& heard, const std::vector<std::wstring>& keys, long long total,
                      const char* name)
{
    std::vector<long long> ns;
    ns.reserve(static_cast<std::size_t>(total));
    // The client never resets its count and sum, while these start at zero, so the comparison
    // below holds for a client's first run only.
    std::map<std::wstring, long long> sent, sum;
    long long acknowledged = 0;
    const auto began = Clock::now();
    for (long long i = 0; i < total; ++i) {
        // Message i goes to key i modulo the number of keys: with 20000 messages and 50 keys, key
        // 3 gets 3, 53, 103 and so on, 400 in all with a sum of 3,991,200.
        const std::wstring& key = keys[static_cast<std::size_t>(i) % keys.size()];
        const auto start = Clock::now();
        if (master.sendMessage(key, numbers({3, i}))) ++acknowledged;
        ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        ++sent[key];
        // The sum catches what the count misses, such as one message lost and another delivered
        // twice.
        sum[key] += i;
    }
    const long long elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count();
    check(acknowledged == total, std::string(name) + ": every message acknowledged");
    for (const auto& key : keys) check(master.sendMessage(key, numbers({23})), "report request acknowledged");
    // Comparing sizes works because report24 starts out empty: the end of the previous run cleared
    // it.
    const bool all = heard.waitUntil([&] { return heard.report24.size() == keys.size(); });
    check(all, std::string(name) + ": every client reported its count");
    {
        std::lock_guard guard(heard.lock);
        for (const auto& key : keys) {
            // operator[] adds an empty entry for a client that did not report, hence the size test
            // before r[0] and r[1].
            const auto& r = heard.report24[key];
            check(r.size() == 2 && r[0] == sent[key] && r[1] == sum[key], std::string(name) + ": client saw each message");
        }
        heard.report24.clear();
    }
    report(name, total, elapsed, medianUs(ns));
}

// Client to service: each client sends `each` messages at once; the service counts them.
void clientsToService(MsgMaster& master, Heard& heard, const std::vector<std::wstring>& keys, long long each,
                      const char* name)
{
    {
        // Results of an earlier run would count towards the wait below, and its message counts
        // would add to this run's.
        std::lock_guard guard(heard.lock);
        heard.count22.clear();
        heard.sum22.clear();
        heard.result21.clear();
    }
    const auto began = Clock::now();
    for (const auto& key : keys) check(master.sendMessage(key, numbers({20, each})), "burst request acknowledged");
    const bool all = heard.waitUntil([&] { return heard.result21.size() == keys.size(); });
    const long long elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count();
    check(all, std::string(name) + ": every client finished its burst");
    // One median per client; the reported figure is the median of these, not of all single trips.
    std::vector<long long> medians;
    std::lock_guard guard(heard.lock);
    for (const auto& key : keys) {
        const auto& r = heard.result21[key];
        check(r.size() == 4 && r[0] == each && r[3] == 0, std::string(name) + ": every send acknowledged");
        // The numbers run from 0 to each - 1: 400 messages add up to 400 * 399 / 2 = 79800.
        check(heard.count22[key] == each && heard.sum22[key] == each * (each - 1) / 2,
              std::string(name) + ": service saw each message");
        if (!r.empty()) medians.push_back(r[1]);
    }
    report(name, each * static_cast<long long>(keys.size()), elapsed, medianUs(medians));
}

}  // namespace

int main()
{
    // mkdtemp writes the final name over the Xs, so this must be a writable array.
    char folderTemplate[] = "/tmp/vl_messenger_bench.XXXXXX";
    if (::mkdtemp(folderTemplate) == nullptr) return 2;
    const std::filesystem::path folder = folderTemplate;

    anchor(100000);
    {
        // The block ends the master's life before the folder its clients work in is removed.
        MsgMaster::Timings timings;
        timings.startDelayMs = 0;
        MsgMaster master(timings);
        Heard heard;
        master.setCallback([&](std::int32_t id, MsgProtocol& message) { heard.take(id, message); });
        master.start();

        std::vector<std::wstring> one{L"ONE"};
        check(MsgMasterAccess::launch(master, one[0], folder) > 0, "one client started");
        serviceToClients(master, heard, one, 20000, "service -> client, one block");
        clientsToService(master, heard, one, 20000, "client -> service, one block");

        std::vector<std::wstring> fifty;
        for (int i = 0; i < 50; ++i) {
            wchar_t key[16];
            std::swprintf(key, 16, L"C%02d", i);
            fifty.emplace_back(key);
            check(MsgMasterAccess::launch(master, fifty.back(), folder) > 0, "client started");
        }
        serviceToClients(master, heard, fifty, 20000, "service -> client, 50 clients round-robin");
        // 400 from each of 50 clients make 20000, as many as in the other messenger runs.
        clientsToService(master, heard, fifty, 400, "client -> service, 50 clients at once");
        master.stopWaitingRequest();
    }
    // With an error code, a failed removal neither throws nor changes the result.
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    std::printf(failed ? "RESULT: CHECKS FAILED\n" : "RESULT: all checks passed\n");
    return failed ? 1 : 0;
}
