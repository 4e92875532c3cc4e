#pragma once
// The time source of the simulated host, replaceable in tests.
#include <chrono>
#include <mutex>

namespace hostsim {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point Now() const = 0;
    virtual std::chrono::system_clock::time_point WallNow() const = 0;
};

class RealClock : public Clock {
public:
    std::chrono::steady_clock::time_point Now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point WallNow() const override { return std::chrono::system_clock::now(); }
};

// A clock that moves only when told to.
class ManualClock : public Clock {
public:
    std::chrono::steady_clock::time_point Now() const override {
        std::lock_guard<std::mutex> lock(mu_);
        return now_;
    }
    std::chrono::system_clock::time_point WallNow() const override {
        std::lock_guard<std::mutex> lock(mu_);
        return wall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_.time_since_epoch());
    }
    void Advance(std::chrono::milliseconds d) {
        std::lock_guard<std::mutex> lock(mu_);
        now_ += d;
    }

private:
    mutable std::mutex mu_;
    std::chrono::steady_clock::time_point now_{};
    std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::from_time_t(1704067200);  // 2024-01-01
};

}  // namespace hostsim
