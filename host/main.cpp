// kesto: the reference host of libkesto.
#include <stdio.h>
#include <string.h>

#include "host/KestoApi.h"

namespace {

void PrintUsage(FILE* out) {
    fputs(
        "Usage: kesto COMMAND [OPTIONS]\n"
        "\n"
        "Records sound through libkesto.so, loaded from this program's folder.\n"
        "\n"
        "Commands:\n"
        "  devices [--all]   list the input devices (--all: every device of the platform)\n"
        "  record [...]      record a device or the system output into files (kesto record --help)\n"
        "  tag FILE [...]    give a finished MP3 file a new ID3v2 tag (kesto tag --help)\n"
        "\n"
        "Options:\n"
        "  -h, --help        show this help and exit\n"
        "  --version         show the version and exit\n",
        out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    const char* command = argv[1];
    if (strcmp(command, "-h") == 0 || strcmp(command, "--help") == 0 || strcmp(command, "help") == 0) {
        PrintUsage(stdout);
        return 0;
    }
    if (strcmp(command, "--version") == 0) {
        puts("kesto 0.1.0");
        return 0;
    }
    KestoApi api;
    char error[512];
    if (!LoadKestoApi(api, error, sizeof error)) {
        fprintf(stderr, "kesto: %s\n", error);
        return 1;
    }
    if (strcmp(command, "devices") == 0) return RunDevicesCommand(api, argc - 2, argv + 2);
    if (strcmp(command, "tag") == 0) return RunTagCommand(api, argc - 2, argv + 2);
    if (strcmp(command, "record") == 0) return RunRecordCommand(api, argc - 2, argv + 2);
    fprintf(stderr, "kesto: unknown command '%s' (see kesto --help)\n", command);
    return 2;
}
