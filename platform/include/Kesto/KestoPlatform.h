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

/* Names this process's client of the sound server (its application name,
 * which the server shows for the client and its streams): `name` (UTF-8, 1
 * to 255 bytes, copied), or for null the process's own name, the default.
 * Chooses no backend: a server connected later takes the name, one already
 * connected is renamed at once. Returns 0, or -1 for an empty name, one
 * over 255 bytes or one that is not UTF-8 (the name stays). */
int KestoPlatformSetClientName(const char* name);

#ifdef __cplusplus
}
#endif

#endif
