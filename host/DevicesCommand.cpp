#include <stdio.h>

#include "host/KestoApi.h"

int RunDevicesCommand(const KestoApi& api, int argc, char** argv) {
    fputs("kesto: devices is not available yet\n", stderr);
    return 1;
}
