// The world's time in nanoseconds since the last reset. In stepped mode it
// moves only when the world advances it; in real-time mode it follows the
// steady clock, `speed` times faster.
//
// Threads: mode changes and SetSteppedNow on a control thread (with the
// world's mutex held); Now and the queries on any thread.
// Real-time: Now, IsRealTime, Speed.
#ifndef PLATFORM_HAL_SIMCLOCK_H
#define PLATFORM_HAL_SIMCLOCK_H

#include <atomic>
#include <chrono>

#include <CoreAudio/CoreAudioTypes.h>

class SimClock {
public:
    SimClock();

    // Stepped mode at time 0.
    void Reset();
    void EnterRealTime(double speed);
    void EnterStepped();
    void SetSteppedNow(UInt64 now);

    UInt64 Now() const;
    bool IsRealTime() const { return mRealTime.load(std::memory_order_acquire); }  // acquire: see the fields
    double Speed() const { return mSpeed.load(std::memory_order_relaxed); }  // relaxed: a value on its own

    static std::chrono::steady_clock::time_point Steady() { return std::chrono::steady_clock::now(); }

private:
    static SInt64 SteadyNs();

    // Relaxed everywhere but the mode flag: the other fields are written
    // before the flag (release) and read after it (acquire).
    std::atomic<bool> mRealTime;
    std::atomic<double> mSpeed;
    std::atomic<UInt64> mSteppedNow;   // stepped mode: the time
    std::atomic<UInt64> mBaseNs;       // real-time mode: world time at mSteadyStart
    std::atomic<SInt64> mSteadyStart;  // real-time mode: steady-clock ns at the switch
};

#endif
