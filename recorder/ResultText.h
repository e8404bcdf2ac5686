// The texts of every code the library hands out or logs: the results of
// the AudioDev functions and the error event's statuses (the capture
// set-up's platform statuses and system error numbers among them), the tag
// rewriter's results and the file writer's codes. KestoResultText is its
// exported face.
//
// Threads: any; real-time safe (static texts, no allocation, no lock).
#ifndef KESTO_RECORDER_RESULTTEXT_H
#define KESTO_RECORDER_RESULTTEXT_H

#include <stdint.h>

#include "recorder/kesto.h"

// The text of `code` as `kind` (kKestoCodes...) means it; never null.
const char* ResultText(int32_t kind, int32_t code);

// A platform status (or a system error number; with kKestoCodesFileWriter
// also the file writer's own codes) as a log line tells it: its text
// without the "platform: " that the result texts begin with, e.g. "the
// sound server is not running ('stop')"; never null. The lines add the
// number in brackets for the record.
const char* StatusText(int32_t status, int32_t kind = kKestoCodesAudioDev);

#endif
