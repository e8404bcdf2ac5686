#include "host/SimulatedWorld.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <sndfile.h>

#include <Kesto/KestoPlatform.h>
#include <SimWorld/SimWorld.h>

SimulatedWorld::SimulatedWorld() : mSpeed(1.0), mPlayRate(0), mAsked(false) {}

int SimulatedWorld::ChooseBackend(char* out, size_t size) const {
    const int backend = KestoPlatformUseServerOrSimulatedWorld();
    KestoPlatformDescribeBackend(out, size);
    if (backend == kKestoBackendSimulated && !mAsked) {
        const size_t used = strlen(out);
        if (used < size) snprintf(out + used, size - used, " (no sound server answers)");
    }
    return backend;
}

int SimulatedWorld::Configure(const char* play, double speed, FILE* err) {
    if (play != nullptr) {
        // The world reads the file with libsndfile too; asked here first, its
        // reason can be told.
        // A file that cannot be opened at all is told with the system's
        // reason ("Permission denied"), libsndfile's texts are for the rest.
        FILE* probe = fopen(play, "rb");
        if (probe == nullptr) {
            fprintf(err, "kesto record: cannot play '%s': %s\n", play, strerror(errno));
            return 1;
        }
        fclose(probe);
        SF_INFO info;
        memset(&info, 0, sizeof info);
        SNDFILE* file = sf_open(play, SFM_READ, &info);
        if (file == nullptr) {
            fprintf(err, "kesto record: cannot play '%s': %s\n", play, sf_strerror(nullptr));
            return 1;
        }
        mPlayRate = info.samplerate;
        sf_close(file);
        mAsked = true;
        SimSignal signal;
        memset(&signal, 0, sizeof signal);
        signal.kind = kSimSignalFile;
        signal.path = play;
        if (SimWorldSetSystemSignal(&signal) != 0) {
            fprintf(err, "kesto record: cannot play '%s': not a readable sound file\n", play);
            return 1;
        }
    }
    if (speed > 0) {
        mAsked = true;
        if (SimWorldSetRealTime(1, speed) != 0) {
            fprintf(err, "kesto record: the world cannot run at speed %g\n", speed);
            return 1;
        }
        mSpeed = speed;
    }
    return 0;
}

double SimulatedWorld::Seconds() const { return static_cast<double>(SimWorldNow()) / 1e9; }

uint64_t SimulatedWorld::SkippedCycles() const { return SimWorldSkippedCycles(); }
