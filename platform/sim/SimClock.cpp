#include "sim/SimClock.h"

SimClock::SimClock() : mRealTime(false), mSpeed(1.0), mSteppedNow(0), mBaseNs(0), mSteadyStart(0) {}

SInt64 SimClock::SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady().time_since_epoch()).count();
}

void SimClock::Reset() {
    // Release on the mode flag, relaxed on the rest: see the fields' comment.
    mRealTime.store(false, std::memory_order_release);
    mSteppedNow.store(0, std::memory_order_relaxed);
    mSpeed.store(1.0, std::memory_order_relaxed);
}

void SimClock::EnterRealTime(double speed) {
    UInt64 now = Now();
    // Relaxed: published by the release store of the flag below.
    mBaseNs.store(now, std::memory_order_relaxed);
    mSteadyStart.store(SteadyNs(), std::memory_order_relaxed);
    mSpeed.store(speed, std::memory_order_relaxed);
    mRealTime.store(true, std::memory_order_release);  // release: the fields above
}

void SimClock::EnterStepped() {
    UInt64 now = Now();
    mSteppedNow.store(now, std::memory_order_relaxed);  // relaxed: published by the flag below
    mRealTime.store(false, std::memory_order_release);  // release: the time above
}

// Relaxed: written under the world's mutex; readers take it as a value on its own.
void SimClock::SetSteppedNow(UInt64 now) { mSteppedNow.store(now, std::memory_order_relaxed); }

UInt64 SimClock::Now() const {
    // Acquire on the flag: the fields read after it were stored before it.
    if (!mRealTime.load(std::memory_order_acquire)) return mSteppedNow.load(std::memory_order_relaxed);
    SInt64 elapsed = SteadyNs() - mSteadyStart.load(std::memory_order_relaxed);
    if (elapsed < 0) elapsed = 0;
    return mBaseNs.load(std::memory_order_relaxed) +
           static_cast<UInt64>(static_cast<double>(elapsed) * mSpeed.load(std::memory_order_relaxed));
}
