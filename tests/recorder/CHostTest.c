/* A host written in C: the public header compiles as C as it is, and the
 * library's exports link and run unmangled. */
#include <stdio.h>
#include <string.h>

#include "recorder/kesto.h"

static int OnEvent(int32_t event, int32_t status, void* data, void* userData) {
    (void)event; (void)status; (void)data; (void)userData;
    return 0;
}

int main(void) {
    tagAudioDevRecorderParam param;
    AudioDevHandle handle;
    int32_t count;
    memset(&param, 0, sizeof param);
    param.pfnCallback = OnEvent;

    handle = AudioDevCreate();
    if (handle == NULL) return 1;
    count = AudioDevGetInputCount(handle);
    if (count < 0) return 2;
    if (AudioDevGetInputName(handle, count) != NULL) return 3;
    if (AudioDevSetDriverName(NULL, "Tovan Audio Device") != kAudioDevErrParam) return 4;
    if (AudioDevStartRecord(handle, NULL) != kAudioDevErrParam) return 5;
    if (AudioDevSetVolume(handle, 201) != kAudioDevErrParam) return 6;
    if (SetMusicTagsInfo(NULL, NULL) == 0) return 7;
    if (AudioDevResultText(kAudioDevErrInCallback)[0] == 0) return 8;
    /* The extension calls, as C sees them. */
    if (strcmp(KestoGetVersion(NULL, NULL, NULL), "0.1.0") < 0) return 9;
    if (KestoResultText(kKestoCodesTag, kTagErrRecording)[0] == 0) return 10;
    {
        tagAudioDevSilenceParam silence;
        memset(&silence, 0, sizeof silence);
        silence.nSize = sizeof silence;
        silence.nRule = kAudioDevSilenceBlockPeak;
        silence.dLevelDbfs = -60.0;
        if (AudioDevSetSilenceParam(handle, &silence) != kAudioDevOK) return 11;
    }
    if (strcmp(KESTO_LOOPBACK_DEVICE_NAME, "Tovan Audio Device") != 0) return 12;
    AudioDevStopRecord(handle);
    AudioDevDestroy(handle);
    printf("C host: kesto %d.%d.%d, %d input devices\n", KESTO_VERSION_MAJOR, KESTO_VERSION_MINOR,
           KESTO_VERSION_PATCH, (int)count);
    return 0;
}
