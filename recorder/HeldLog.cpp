/*
 * Stores log lines and replays them later. A tap is a plain log object whose callback is Collect
 * and whose user data points at a slot of mSinks; the slot leads back to this object, so a tap
 * must not log after the HeldLog is gone.
 */
#include "recorder/HeldLog.h"

HeldLog::HeldLog() {
    for (Sink& sink : mSinks) sink = {this, nullptr, nullptr};
}

CMyLogObject HeldLog::Tap(int index, AudioDevNotifyProc callback, void* userData) {
    Redirect(index, callback, userData);
    CMyLogObject tap;
    tap.SetLogSink(Collect, &mSinks[index]);
    return tap;
}

void HeldLog::Redirect(int index, AudioDevNotifyProc callback, void* userData) {
    mSinks[index].callback = callback;
    mSinks[index].userData = userData;
}

int HeldLog::Collect(int32_t event, int32_t status, void* data, void* sinkData) {
    Sink* sink = static_cast<Sink*>(sinkData);
    if (event != kAudioDevEventLog || data == nullptr) return 0;
    try {
        // The slot's offset in mSinks is the tap index, and the text is copied because showLog's
        // buffer ends with the call.
        sink->log->mLines.push_back({static_cast<int>(sink - sink->log->mSinks), status,
                                     static_cast<const char*>(data)});
    } catch (...) {
    }
    return 0;
}

void HeldLog::Deliver() {
    try {
        std::vector<Line> lines;
        // Swapping first empties mLines, so no line is delivered twice even if a callback throws
        // midway.
        lines.swap(mLines);
        for (const Line& line : lines) {
            CMyLogObject to;
            to.SetLogSink(mSinks[line.sink].callback, mSinks[line.sink].userData);
            to.showLog(static_cast<uint32_t>(line.level), "%s", line.text.c_str());
        }
    } catch (...) {
    }
}
