/*
 * Keeps one process-wide table, guarded by one mutex, of who redirects the output and which device
 * rates are to be restored. Claims and holds come in pairs with their releases: a redirection is a
 * single owner pointer, while rates are counted per device.
 */
#include "recorder/SharedDevices.h"

#include <mutex>
#include <vector>

#include <PublicUtility/CAHALAudioDevice.h>

namespace {

// One entry per device, with recordings at least 1 while it is in the table.
struct RateHold {
    AudioObjectID device;
    unsigned recordings;
    Float64 rate;  // the nominal rate when the first recording started
};

struct Shared {
    std::mutex lock;
    const void* redirecting = nullptr;
    std::vector<RateHold> rates;
};

// Made on first use and never destroyed, so that a handle destroyed while
// the process exits still finds it.
Shared& TheShared() {
    static Shared* shared = new Shared;
    return *shared;
}

const AudioObjectPropertyAddress kNominalRateAddress = {
    kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMaster};

}  // namespace

bool SharedDevices::ClaimRedirection(const void* owner) {
    Shared& shared = TheShared();
    std::lock_guard<std::mutex> guard(shared.lock);
    // The present owner may claim again, but claims are not counted: one release ends them all.
    if (shared.redirecting != nullptr && shared.redirecting != owner) return false;
    shared.redirecting = owner;
    return true;
}

void SharedDevices::ReleaseRedirection(const void* owner) {
    Shared& shared = TheShared();
    std::lock_guard<std::mutex> guard(shared.lock);
    if (shared.redirecting == owner) shared.redirecting = nullptr;
}

bool SharedDevices::RedirectedByOther(const void* owner) {
    Shared& shared = TheShared();
    std::lock_guard<std::mutex> guard(shared.lock);
    return shared.redirecting != nullptr && shared.redirecting != owner;
}

void SharedDevices::HoldRate(AudioObjectID device) {
    Shared& shared = TheShared();
    std::lock_guard<std::mutex> guard(shared.lock);
    for (RateHold& hold : shared.rates) {
        if (hold.device == device) {
            ++hold.recordings;
            return;
        }
    }
    // Read before the entry is added, so an exception here leaves the table unchanged.
    const Float64 rate = CAHALAudioDevice(device).GetNominalSampleRate();
    shared.rates.push_back({device, 1, rate});
}

void SharedDevices::ReleaseRate(AudioObjectID device) {
    Shared& shared = TheShared();
    std::lock_guard<std::mutex> guard(shared.lock);
    for (size_t i = 0; i < shared.rates.size(); ++i) {
        RateHold& hold = shared.rates[i];
        if (hold.device != device) continue;
        // With two recordings of a device, the first release goes from 2 to 1 and leaves the rate
        // alone; the second reaches 0 and restores it.
        if (--hold.recordings != 0) return;
        // Copied out because the erase below invalidates `hold`.
        const Float64 rate = hold.rate;
        // The entry goes before the device is touched, so a failed restore leaves no entry with
        // count 0, which a further release would wrap around.
        shared.rates.erase(shared.rates.begin() + static_cast<long>(i));
        CAHALAudioDevice recorded(device);
        try {
            if (recorded.GetNominalSampleRate() != rate)
                recorded.SetPropertyData(kNominalRateAddress, 0, nullptr, sizeof rate, &rate);
        } catch (const CAException& e) {
            if (e.GetError() != kAudioHardwareBadObjectError) throw;
        }
        return;
    }
}
