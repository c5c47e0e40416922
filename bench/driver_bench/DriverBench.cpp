// Verdicts per second and the median round trip (execution scripted at the driver -> verdict
// sent by a pool worker), with 1 and with 64 requests in flight, trivial handler (allow).
// The entries are scripted at the stand-in driver: no real process start is held meanwhile,
// and the output says so.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Keelhold/DriverAdapter/DriverAdapter.h"
#include "Keelhold/DriverAdapter/RunningDriver.h"
#include "Platform/DeviceChannel/ScriptedDriverProcess.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

// One adapter serves all iterations. Each iteration scripts a batch, then sleeps until the
// callback has noted as many answers. Every round trip counts from the batch's common start, so
// with 64 in flight the later ones include their waiting.
void Verdicts(benchmark::State& state) {
    state.SetLabel("scripted execute entries at the stand-in driver, not held process starts");
    if (::geteuid() != 0) {
        state.SkipWithError("the stand-in driver serves root only");
        return;
    }
    const auto inFlight = static_cast<std::size_t>(state.range(0));
    VL::Test::PrivateRoot root;
    VL::Test::ScriptedDriverProcess driver;
    if (!driver.ready()) {
        state.SkipWithError("vldriver did not start");
        return;
    }
    // Declared before the adapter because its callback uses all three, so they must outlive it.
    std::mutex mutex;
    std::condition_variable done;
    std::vector<Clock::time_point> answered;
    VL::DriverAdapter::DriverAdapter adapter(
        [&](const VL::ProcessProvider::ProcessEvent& e) {
            e.reply(e, false, {});
            // Taken after the reply and before the lock, so waiting for the mutex is not counted
            // as round trip.
            const auto at = Clock::now();
            std::lock_guard lock(mutex);
            answered.push_back(at);
            done.notify_all();
        },
        {}, {}, VL::Test::runningDriverServices());
    if (!adapter.initialize()) {
        state.SkipWithError("no session");
        return;
    }
    std::thread events([&] { adapter.run(); });

    std::vector<double> roundTrips;
    double busySeconds = 0;
    std::size_t total = 0;
    for (auto _ : state) {
        std::size_t from;
        {
            std::lock_guard lock(mutex);
            // Answers pile up over the iterations: with 64 in flight the second one starts at 64
            // and waits for 128.
            from = answered.size();
        }
        const auto start = Clock::now();
        driver.command({{"op", "execute"}, {"pid", 100}, {"count", inFlight}});
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, std::chrono::seconds(10), [&] { return answered.size() >= from + inFlight; })) {
            state.SkipWithError("verdicts missing");
            // Leaves the loop rather than the function, because destroying the still joinable
            // thread would end the process.
            break;
        }
        const auto end = Clock::now();
        // The lock is still held here, so no callback can grow the vector during the reading.
        for (std::size_t i = from; i < answered.size(); ++i) {
            roundTrips.push_back(std::chrono::duration<double, std::micro>(answered[i] - start).count());
        }
        const double seconds = std::chrono::duration<double>(end - start).count();
        busySeconds += seconds;
        total += answered.size() - from;
        state.SetIterationTime(seconds);
    }
    adapter.stopDriver();
    events.join();
    adapter.stop();
    // Without a finished iteration there is no median to index and no time to divide by.
    if (roundTrips.empty()) return;
    std::nth_element(roundTrips.begin(), roundTrips.begin() + static_cast<long>(roundTrips.size() / 2), roundTrips.end());
    state.counters["verdicts_per_s"] = static_cast<double>(total) / busySeconds;
    state.counters["median_rtt_us"] = roundTrips[roundTrips.size() / 2];
}

}  // namespace

// Manual time makes the library use the seconds set in the loop.
BENCHMARK(Verdicts)->Arg(1)->Arg(64)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

BENCHMARK_MAIN();
