/*
 * What the platform layer runs on in this process.
 *
 * The first platform call of a process chooses the backend: the sound
 * server, also when none answers (there are no devices then, and later
 * calls look for a server again, at most once a second). The simulated
 * world only when asked: by a control call of <SimWorld/SimWorld.h> made
 * first, or by KestoPlatformUseServerOrSimulatedWorld.
 *
 * Threads: any. The first platform call of a process (these included)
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
 * size): the sound server's name and version ("pulseaudio 16.1"), "no sound
 * server answers (...)" with where it was looked for, or "simulated world".
 * Returns kKestoBackendSimulated or kKestoBackendServer. */
int KestoPlatformDescribeBackend(char* out, size_t size);

/* Unless a backend was chosen before: the sound server when one answers
 * now, else the simulated world (a demo or test host that must run on a
 * machine without a server). Returns the backend in use, as above. */
int KestoPlatformUseServerOrSimulatedWorld(void);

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
