#pragma once
// The time source of every component that reads the clock, so tests can fix the time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>

namespace VL::Platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time (UTC), microsecond resolution.
    virtual std::chrono::system_clock::time_point now() const = 0;

    std::int64_t nowSeconds() const;   // seconds since 1970-01-01 00:00:00 UTC
    std::tm localTime() const;         // now() broken down in the process's time zone

    // The process-wide clock: the system clock unless a test replaced it.
    static const Clock& current();
    // Replaces the process-wide clock (nullptr restores the system clock). For tests.
    static void setCurrent(std::shared_ptr<const Clock> clock);
};

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override;
};

// A clock that stands still at a given time until moved. Safe to move while other threads
// read it.
class FixedClock final : public Clock {
public:
    explicit FixedClock(std::chrono::system_clock::time_point t) : _now(t.time_since_epoch().count()) {}
    static std::shared_ptr<FixedClock> atSeconds(std::int64_t secondsSince1970);
    std::chrono::system_clock::time_point now() const override
    {
        return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(_now.load()));
    }
    void set(std::chrono::system_clock::time_point t) { _now.store(t.time_since_epoch().count()); }
    void advance(std::chrono::system_clock::duration d) { _now.fetch_add(d.count()); }

private:
    std::atomic<std::chrono::system_clock::rep> _now;
};

}  // namespace VL::Platform
