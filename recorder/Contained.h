// Contained: runs an operation so that no exception leaves it. A platform
// error or any other exception ends the operation with a level-2 line that
// says what it was, and `failure` as the result. For the exported functions
// and the threads of the recorder.
//
// Threads: any control thread. Real-time: no.
#ifndef KESTO_RECORDER_CONTAINED_H
#define KESTO_RECORDER_CONTAINED_H

#include <exception>
#include <new>

#include <CoreAudio/CoreAudio.h>
#include <PublicUtility/CAException.h>

#include "recorder/MyLogObject.h"
#include "recorder/ResultText.h"

template <typename R, typename Op>
R Contained(const CMyLogObject* log, const char* where, R failure, Op op) {
    try {
        return op();
    } catch (const CAException& e) {
        try {
            // In words, the number kept for the record.
            if (log != nullptr)
                log->showLog(kLogError, "%s platform error: %s (%ld)", where, StatusText(e.GetError()),
                             static_cast<long>(e.GetError()));
        } catch (...) {
        }
    } catch (const std::bad_alloc&) {
        try {
            if (log != nullptr) log->showLog(kLogError, "%s failed: out of memory", where);
        } catch (...) {
        }
    } catch (const std::exception& e) {
        try {
            if (log != nullptr) log->showLog(kLogError, "%s failed: %s", where, e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            if (log != nullptr) log->showLog(kLogError, "%s failed: unknown error", where);
        } catch (...) {
        }
    }
    return failure;
}

#endif
