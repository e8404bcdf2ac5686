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

// The text of `code` as `kind` (kKestoCodes...) means it; never null.
const char* ResultText(int32_t kind, int32_t code);

#endif
