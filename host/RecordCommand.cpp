#include <stdio.h>

#include "host/KestoApi.h"

int RunRecordCommand(const KestoApi& api, int argc, char** argv) {
    fputs("kesto: record is not available yet\n", stderr);
    return 1;
}
