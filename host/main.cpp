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
        "  devices [--all|--json]\n"
        "                       list the devices that can be recorded (--all: all;\n"
        "                       --json: both lists for scripts)\n"
        "  record [...]         record a device or the system output into files; with\n"
        "                       --silence MS split at pauses of MS milliseconds\n"
        "                       (shorter pauses are left out of the files)\n"
        "  overview FILE...     draw a picture of finished recording files into a PNG\n"
        "  tag FILE [...]       give a finished MP3 file a new ID3v2 tag (the fields not\n"
        "                       given keep the old tag's); tag --show FILE prints it\n"
        "  help [COMMAND]       show this help, or the help of COMMAND\n"
        "\n"
        "Options:\n"
        "  -h, --help           show this help and exit\n"
        "  --version            show the version and exit\n"
        "\n"
        "kesto COMMAND --help (or kesto help COMMAND) lists the options of each command.\n",
        out);
}

bool Is(const char* a, const char* b) { return strcmp(a, b) == 0; }

}  // namespace

// The exit status is 2 for a command line that is not understood, 1 when the library cannot be
// loaded, and otherwise what the chosen command returns. Help and version give 0.
int main(int argc, char** argv) {
    // Without a command the usage text is an error message, so it goes to stderr; help that was
    // asked for goes to stdout.
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    const char* command = argv[1];
    // "kesto help record" is "kesto record --help".
    char helpOption[] = "--help";
    // Declared at this level because argv may point to it until the command returns. It is filled
    // on every run, so the index falls back to 1 when there is no argv[2].
    char* helpArgv[] = {argv[0], argv[argc > 2 ? 2 : 1], helpOption, nullptr};
    // "kesto help tag" turns argv into kesto, tag, --help with argc 3, and the dispatch below then
    // runs it as if typed that way.
    if (Is(command, "help") && argc > 2) {
        argc = 3;
        argv = helpArgv;
        command = argv[1];
    } else if (Is(command, "-h") || Is(command, "--help") || Is(command, "help")) {
        PrintUsage(stdout);
        return 0;
    }
    if (Is(command, "--version")) {
        printf("kesto %d.%d.%d\n", KESTO_VERSION_MAJOR, KESTO_VERSION_MINOR, KESTO_VERSION_PATCH);
        return 0;
    }
    // argv[1] is the command's word: each command reads its options from
    // argv[2] on, with its own name where getopt_long wants the program's.
    if (Is(command, "overview")) return RunOverviewCommand(argc - 1, argv + 1);
    // Names are checked before the library is loaded, so a mistyped command is reported as such
    // even where loading would fail.
    if (!Is(command, "devices") && !Is(command, "tag") && !Is(command, "record")) {
        fprintf(stderr, "kesto: unknown command '%s' (see kesto --help)\n", command);
        return 2;
    }
    KestoApi api;
    char error[512];
    if (!LoadKestoApi(api, error, sizeof error)) {
        fprintf(stderr, "kesto: %s\n", error);
        return 1;
    }
    if (Is(command, "devices")) return RunDevicesCommand(api, argc - 1, argv + 1);
    if (Is(command, "tag")) return RunTagCommand(api, argc - 1, argv + 1);
    // Only record can be left here: the check above let three names through and two have returned.
    return RunRecordCommand(api, argc - 1, argv + 1);
}
