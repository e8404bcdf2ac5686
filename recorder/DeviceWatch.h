// DeviceWatch: notices, while a recording runs, that the device it records
// has gone (unplugged, its driver or server module unloaded) or that the
// audio server itself went away, through the platform's listeners: the
// system object's device list and service-restarted notice, and the
// device's is-alive property. It tells its owner once per Start.
//
// Threads: Start and Stop on a control thread, one at a time; the owner's
// procedure is called on the platform's notification thread. Real-time: no.
// Errors: Start raises CAException when a listener cannot be added (the
// ones added are removed again); Stop raises nothing.
#ifndef KESTO_RECORDER_DEVICEWATCH_H
#define KESTO_RECORDER_DEVICEWATCH_H

#include <atomic>

#include <CoreAudio/CoreAudio.h>

class DeviceWatch {
public:
    // `what` names what went away: "the sound server", "the device
    // \"NAME\"", or, when the device stays but the server ended the stream
    // that recorded it, "the stream from the device \"NAME\" (the sound
    // server ended it)" (valid only during the call).
    typedef void (*LostProc)(void* client, const char* what);

    DeviceWatch();
    ~DeviceWatch();
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    // Watches `device`; its name is read now, while it can be.
    void Start(AudioObjectID device, LostProc proc, void* client);
    // Once this returns the procedure is not running and is not called
    // again (unless called from that procedure itself). Does nothing when
    // not started.
    void Stop();

private:
    static OSStatus ListenerProc(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses,
                                 void* client);
    // Tells the owner, unless this Start did already.
    void Lost(bool server);
    bool DeviceAlive() const;
    bool DeviceListed() const;

    // Written by Start before the listeners exist and by Stop after they
    // are gone: the listener reads them without a lock.
    AudioObjectID mDevice;
    LostProc mProc;
    void* mClient;
    char mWhat[320];
    char mStreamWhat[360];
    bool mStarted;
    std::atomic<bool> mTold;
};

#endif
