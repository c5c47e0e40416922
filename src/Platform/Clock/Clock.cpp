/*
 * Provides the process-wide clock and its replacement. current() and setCurrent() share the
 * installed pointer and the list of retired clocks, both reached only under one mutex; being
 * function-local statics, they are built on first use.
 */
#include "Platform/Clock/Clock.h"

#include <mutex>
#include <vector>

namespace VL::Platform {

namespace {
std::mutex& clockMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<const Clock>& installedClock() {
    static std::shared_ptr<const Clock> clock;
    return clock;
}
// Every clock ever installed stays alive, so a reference handed out by current() never
// dangles when a test replaces the clock while another thread reads it.
std::vector<std::shared_ptr<const Clock>>& retiredClocks() {
    static std::vector<std::shared_ptr<const Clock>> clocks;
    return clocks;
}
}  // namespace

std::int64_t Clock::nowSeconds() const {
    // Drops the fraction towards zero: 1.9 s gives 1.
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

std::tm Clock::localTime() const {
    std::time_t t = std::chrono::system_clock::to_time_t(now());
    std::tm out{};
    // localtime_r fills the caller's struct, so threads do not share a result buffer.
    localtime_r(&t, &out);
    return out;
}

const Clock& Clock::current() {
    static const SystemClock system;
    std::lock_guard<std::mutex> lock(clockMutex());
    const auto& installed = installedClock();
    // The reference is used after the lock is released, which is why replaced clocks must be kept.
    return installed ? *installed : system;
}

void Clock::setCurrent(std::shared_ptr<const Clock> clock) {
    std::lock_guard<std::mutex> lock(clockMutex());
    // The old clock is retired before the assignment drops the installed reference to it.
    if (installedClock()) retiredClocks().push_back(installedClock());
    installedClock() = std::move(clock);
}

std::chrono::system_clock::time_point SystemClock::now() const {
    return std::chrono::system_clock::now();
}

std::shared_ptr<FixedClock> FixedClock::atSeconds(std::int64_t secondsSince1970) {
    return std::make_shared<FixedClock>(std::chrono::system_clock::time_point(std::chrono::seconds(secondsSince1970)));
}

}  // namespace VL::Platform
