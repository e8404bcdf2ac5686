#include "log/HostCallback.h"

#include <stdio.h>

#include "log/MyLogObject.h"

namespace {

struct CallbackMark {
    int depth;             // calls of a host callback on this thread's stack
    bool delivering;       // a refusal line is being handed to the host
    const char* refused;   // the first refused export of the current call, or null
};

// Initial-exec: the mark lives in the static thread-local block, so that
// even the first access on an IO thread allocates nothing.
__thread CallbackMark tMark __attribute__((tls_model("initial-exec"))) = {0, false, nullptr};

// Keeps the mark right also when a host's callback ends in an exception.
class MarkedCall {
public:
    explicit MarkedCall(bool refusalLine) : mRefusalLine(refusalLine) {
        ++tMark.depth;
        if (mRefusalLine) tMark.delivering = true;
    }
    ~MarkedCall() {
        --tMark.depth;
        if (mRefusalLine) tMark.delivering = false;
    }
    MarkedCall(const MarkedCall&) = delete;
    MarkedCall& operator=(const MarkedCall&) = delete;

private:
    bool mRefusalLine;
};

}  // namespace

int HostCallback::operator()(int32_t event, int32_t status, void* data, void* userData) const {
    if (mProc == nullptr) return 0;
    const char* refusedBefore = tMark.refused;
    tMark.refused = nullptr;
    int result;
    {
        MarkedCall mark(false);
        result = mProc(event, status, data, userData);
    }
    const char* refused = tMark.refused;
    tMark.refused = refusedBefore;
    if (refused != nullptr && !tMark.delivering) {
        char text[1024];
        snprintf(text, sizeof text, "%s refused: called inside the callback", refused);
        MarkedCall mark(true);
        mProc(kAudioDevEventLog, kLogError, text, userData);
    }
    return result;
}

bool HostCallback::Inside() { return tMark.depth > 0; }

void HostCallback::Refuse(const char* what) {
    if (tMark.delivering || tMark.refused != nullptr) return;
    tMark.refused = what;
}
