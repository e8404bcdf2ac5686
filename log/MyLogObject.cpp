#include "log/MyLogObject.h"

#include <stdarg.h>
#include <stdio.h>

int CMyLogObject::showLog(uint32_t level, const char* format, ...) const {
    char text[1024] = {0};
    if (mCallback == nullptr) return 0;
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return HostCallback(mCallback)(kAudioDevEventLog, static_cast<int32_t>(level), text, mUserData);
}
