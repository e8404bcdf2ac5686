/* Records the computer's sound output for about 10 seconds into MP3 files
 * split at 2-second pauses, in the folder given (default: the current one). */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdio.h>
#include <time.h>
#include <kesto.h>

/* Without a sound server the library finds no devices. This demo, which is
 * to run on a build machine too, asks kesto's platform layer (loaded with
 * the library) for its simulated world in that case; a host that records
 * only real devices leaves this out. */
static void SimulatedWorldWithoutServer(void) {
    void* self = dlopen(NULL, RTLD_NOW);
    int (*use)(void) = NULL;
    if (self == NULL) return;
    *(void**)&use = dlsym(self, "KestoPlatformUseServerOrSimulatedWorld");
    if (use != NULL) use();
    dlclose(self);
}

/* The meaning of data depends on the event: a path for created and closed, a message for log. Of
   the log events only those with status 2 are printed. */
static int OnEvent(int32_t event, int32_t status, void* data, void* user) {
    (void)user;
    if (event == kAudioDevEventFileCreated) printf("created %s\n", (const char*)data);
    if (event == kAudioDevEventFileClosed) printf("closed %s\n", (const char*)data);
    if (event == kAudioDevEventError) fprintf(stderr, "error %d\n", (int)status);
    if (event == kAudioDevEventLog && status == 2) fprintf(stderr, "%s\n", (const char*)data);
    return 0;
}

int main(int argc, char** argv) {
    AudioDevHandle rec;
    tagAudioDevRecorderParam p = {0};
    struct timespec tenSeconds = {10, 0};
    int i, n, rc;

    SimulatedWorldWithoutServer();
    rec = AudioDevCreate();
    if (rec == NULL) return 1;
    n = AudioDevGetInputCount(rec);
    for (i = 0; i < n; ++i) printf("input %d: %s\n", i, AudioDevGetInputName(rec, i));

    if (AudioDevSetDriverName(rec, "Tovan Audio Device") != 0) {
        fprintf(stderr, "no loopback device \"Tovan Audio Device\"\n");
        AudioDevDestroy(rec);
        return 1;
    }
    p.pfnCallback = OnEvent;
    p.pszFolder = argc > 1 ? argv[1] : ".";
    p.pszDeviceName = NULL; /* the system output */
    p.nSilenceMs = 2000;
    p.szFileExt[0] = 'm'; p.szFileExt[1] = 'p'; p.szFileExt[2] = '3';
    p.nSampleRate = 44100;
    p.nBitRate = 192;
    rc = AudioDevStartRecord(rec, &p);
    if (rc == 0) {
        nanosleep(&tenSeconds, NULL);
        AudioDevStopRecord(rec);
    } else {
        fprintf(stderr, "AudioDevStartRecord: %d\n", (int)rc);
    }
    AudioDevDestroy(rec);
    return rc == 0 ? 0 : 1;
}
