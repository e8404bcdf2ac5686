#include <stdio.h>

#include "host/KestoApi.h"

int RunTagCommand(const KestoApi& api, int argc, char** argv) {
    fputs("kesto: tag is not available yet\n", stderr);
    return 1;
}
