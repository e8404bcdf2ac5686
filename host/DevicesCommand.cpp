// kesto devices [--all]
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <vector>

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Kesto/KestoPlatform.h>

#include "host/HostDevices.h"
#include "host/KestoApi.h"
#include "host/SimulatedWorld.h"

namespace {

void PrintUsage(FILE* out) {
    fputs(
        "Usage: kesto devices [-a|--all] [-j|--json]\n"
        "\n"
        "Lists the input devices as a host of libkesto sees them: the devices with\n"
        "input streams and no output stream, by index and name. Devices with both\n"
        "directions (a headset, the loopback device) are not in that list but can\n"
        "be recorded by name too: kesto record --device NAME.\n"
        "\n"
        "The first line names the sound server; when none answers, kesto asks for\n"
        "the simulated world and says so (\"simulated world (no sound server\n"
        "answers)\").\n"
        "\n"
        "  -a, --all   list every device of the platform with its streams, rate and\n"
        "              the default output\n"
        "  -j, --json  print both lists as one JSON object, for scripts: the sound\n"
        "              system, the input names a host is offered, and every device\n"
        "              with its name, the server's own name (null without a server),\n"
        "              streams, channels, rate and whether it is the default output\n"
        "  -h, --help  show this help and exit\n",
        out);
}

// A JSON string: the text (UTF-8) with quotes, backslashes and control
// characters escaped.
std::string Json(const std::string& text) {
    // Builds the literal one byte at a time, quotes included. Bytes from 0x80 up pass through as
    // they are, so UTF-8 text stays UTF-8 and needs no decoding.
    std::string out = "\"";
    // The byte must be unsigned: as a signed char, the bytes of an "ö" would be negative, pass the
    // test for less than 0x20 and be escaped as control characters.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The devices with both directions: recordable by name, not in the host's
// list of inputs.
void ListBothDirections() {
    std::vector<HostDevice> devices;
    // ListHostDevices has already said on stderr why it failed. This list is an addition to the
    // main one, so it is left out and the command still ends with 0.
    if (!ListHostDevices(devices)) return;
    std::string names;
    for (const HostDevice& d : devices) {
        if (d.inputStreams == 0 || d.outputStreams == 0) continue;
        names += std::string(names.empty() ? "" : ", ") + "\"" + d.name + "\"";
    }
    if (!names.empty())
        printf("\nDevices with both directions can be recorded by name too: %s\n"
               "(kesto record --device NAME; kesto devices --all lists every device)\n",
               names.c_str());
}

// The name padded to `width` characters as a terminal shows them (UTF-8:
// continuation bytes take no column), so that the table's columns line up
// also after names such as "Kopfhörer".
std::string Padded(const std::string& name, size_t width) {
    std::string text = name;
    // Counts the characters, not the bytes: "Kopfhörer" has 10 bytes but 9 columns, so a width of
    // 28 adds 19 spaces. A name that is already as wide or wider is returned whole, never cut.
    size_t columns = 0;
    for (unsigned char c : text) columns += (c & 0xC0) != 0x80;
    if (columns < width) text.append(width - columns, ' ');
    return text;
}

int ListAll() {
    std::vector<HostDevice> devices;
    if (!ListHostDevices(devices)) return 1;
    printf("%-4s %-28s %-14s %-14s %-8s %s\n", "id", "name", "input", "output", "rate", "");
    for (const HostDevice& d : devices) {
        // Two 10-digit numbers with " str/" and " ch" make 28 characters at most, so 32 bytes hold
        // the text without cutting it.
        char input[32], output[32];
        snprintf(input, sizeof input, "%u str/%u ch", d.inputStreams, d.inputChannels);
        snprintf(output, sizeof output, "%u str/%u ch", d.outputStreams, d.outputChannels);
        // The name comes padded and is printed with a plain %s, because a width in the printf
        // format would count bytes and shift the columns after a non-ASCII name.
        printf("%-4u %s %-14s %-14s %-8.0f %s\n", d.id, Padded(d.name, 28).c_str(), input, output, d.rate,
               d.defaultOutput ? "default output" : "");
    }
    return 0;
}

// The input devices as a host of libkesto is offered them; false (said on
// stderr) when they cannot be listed.
bool InputNames(const KestoApi& api, std::vector<std::string>& names) {
    // The recorder exists only to be asked for the names. Past this check each path reaches the
    // AudioDevDestroy below, also when the count is an error code.
    AudioDevHandle recorder = api.AudioDevCreate();
    if (recorder == nullptr) {
        fputs("kesto: could not create a recorder\n", stderr);
        return false;
    }
    int32_t count = api.AudioDevGetInputCount(recorder);
    // A negative count is an error code: the loop below then does not run, and the function
    // returns false with nothing added to the names. A count of 0 is a success with an empty list.
    if (count < 0) fprintf(stderr, "kesto: the input devices could not be listed (code %d)\n", count);
    for (int32_t i = 0; i < count; ++i) {
        const char* name = api.AudioDevGetInputName(recorder, i);
        // A null name is kept as an empty string instead of being skipped, so that a position in
        // the vector stays the index the library uses for the device.
        names.push_back(name != nullptr ? name : "");
    }
    api.AudioDevDestroy(recorder);
    return count >= 0;
}

// Everything both lists say, for scripts: the sound system, the inputs a
// host is offered, and every device.
int ListJson(const KestoApi& api, const char* backend, int kind) {
    std::vector<HostDevice> devices;
    std::vector<std::string> inputs;
    // Both lists are gathered before anything is printed, so a script gets either the whole object
    // or an empty stdout with exit code 1.
    if (!ListHostDevices(devices) || !InputNames(api, inputs)) return 1;
    std::string out = "{\"sound_system\": " + Json(backend) + ", \"simulated\": " +
                      (kind == kKestoBackendSimulated ? "true" : "false") + ",\n \"inputs\": [";
    for (size_t i = 0; i < inputs.size(); ++i) out += (i ? ", " : "") + Json(inputs[i]);
    out += "],\n \"devices\": [";
    for (size_t i = 0; i < devices.size(); ++i) {
        const HostDevice& d = devices[i];
        // Only numbers and true or false go through this fixed buffer. The names, which can have
        // any length, are appended to the string directly.
        char numbers[256];
        snprintf(numbers, sizeof numbers,
                 "\"input_streams\": %u, \"input_channels\": %u, \"output_streams\": %u, "
                 "\"output_channels\": %u, \"rate\": %.0f, \"default_output\": %s",
                 d.inputStreams, d.inputChannels, d.outputStreams, d.outputChannels, d.rate,
                 d.defaultOutput ? "true" : "false");
        // An empty uid means that no server name could be read; it is written as null without
        // quotes, so that scripts can tell it from a text.
        out += std::string(i ? ",\n  " : "\n  ") + "{\"id\": " + std::to_string(d.id) + ", \"name\": " + Json(d.name) +
               ", \"server_name\": " + (d.uid.empty() ? "null" : Json(d.uid)) + ", " + numbers + "}";
    }
    out += "]}\n";
    fputs(out.c_str(), stdout);
    return 0;
}

}  // namespace

// Returns the exit code: 0 when the lists or the help were printed, 1 when a list could not be
// had, 2 for a wrong command line. The options are read to the end before any device is asked for,
// so a usage error prints nothing on stdout.
int RunDevicesCommand(const KestoApi& api, int argc, char** argv) {
    bool all = false, json = false;
    static const struct option kOptions[] = {{"all", no_argument, nullptr, 'a'},
                                             {"json", no_argument, nullptr, 'j'},
                                             {"help", no_argument, nullptr, 'h'},
                                             {nullptr, 0, nullptr, 0}};
    // With glibc, 0 makes getopt start afresh and drop any state of an earlier scan; argv[0] is
    // skipped as the command's name. Setting opterr to 0 silences getopt's own message, since the
    // last branch of the loop prints one.
    optind = 0;
    opterr = 0;
    for (int code; (code = getopt_long(argc, argv, "ajh", kOptions, nullptr)) != -1;) {
        if (code == 'a') {
            all = true;
        } else if (code == 'j') {
            json = true;
        } else if (code == 'h') {
            PrintUsage(stdout);
            return 0;
        } else {
            fprintf(stderr, "kesto devices: unknown option '%s' (see kesto devices --help)\n", argv[optind - 1]);
            return 2;
        }
    }
    // Whatever getopt left over is not an option. The command takes no plain arguments, so the
    // first of them is reported and ends the run.
    if (optind < argc) {
        fprintf(stderr, "kesto devices: unexpected argument '%s' (see kesto devices --help)\n", argv[optind]);
        return 2;
    }
    char backend[256];
    // The SimulatedWorld object is a temporary that ends with this statement; what stays is the
    // kind and the text in the local buffer. ListJson needs the kind because its text is replaced
    // below.
    const int kind = SimulatedWorld().ChooseBackend(backend, sizeof backend);
    // Tested before --all, so the two options together print the same object as --json alone,
    // which holds every device anyway.
    if (json) {
        // Scripts get the platform's own description; "simulated" says which.
        KestoPlatformDescribeBackend(backend, sizeof backend);
        return ListJson(api, backend, kind);
    }
    printf("Sound system: %s\n", backend);
    if (all) return ListAll();

    std::vector<std::string> inputs;
    // The sound system line is already out at this point, so a failure here leaves that line on
    // stdout and the reason on stderr.
    if (!InputNames(api, inputs)) return 1;
    // An empty list is not an error: the devices with both directions are still named below, which
    // helps when a headset is the only microphone.
    if (inputs.empty()) puts("No input devices.");
    for (size_t i = 0; i < inputs.size(); ++i) printf("%zu  %s\n", i, inputs[i].c_str());
    ListBothDirections();
    return 0;
}
