/*
 * What the platform layer runs on in this process.
 *
 * Threads: any. The first platform call of a process (this one included)
 * chooses the backend and may wait a short time for a sound server.
 * Real-time: no.
 */
#ifndef PLATFORM_KESTO_KESTOPLATFORM_H
#define PLATFORM_KESTO_KESTOPLATFORM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { kKestoBackendSimulated = 1, kKestoBackendServer = 2 };

/* Writes a NUL-terminated description of the backend into out (cut to
 * size): the sound server's name and version ("pulseaudio 16.1"), or
 * "simulated world". Returns kKestoBackendSimulated or kKestoBackendServer. */
int KestoPlatformDescribeBackend(char* out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
