// kesto devices [--all]
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <vector>

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Kesto/KestoPlatform.h>

#include "host/KestoApi.h"
#include "host/SimulatedWorld.h"

namespace {

void PrintUsage(FILE* out) {
    fputs(
        "Usage: kesto devices [-a|--all]\n"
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
        "  -h, --help  show this help and exit\n",
        out);
}

UInt32 StreamCount(AudioObjectID id, AudioObjectPropertyScope scope) {
    AudioObjectPropertyAddress a = {kAudioDevicePropertyStreams, scope, kAudioObjectPropertyElementMaster};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(id, &a, 0, nullptr, &size) != 0) return 0;
    return size / sizeof(AudioStreamID);
}

UInt32 ChannelCount(AudioObjectID id, AudioObjectPropertyScope scope) {
    AudioObjectPropertyAddress a = {kAudioDevicePropertyStreamConfiguration, scope,
                                    kAudioObjectPropertyElementMaster};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(id, &a, 0, nullptr, &size) != 0 || size < sizeof(UInt32)) return 0;
    std::vector<unsigned char> bytes(size);
    AudioBufferList* list = reinterpret_cast<AudioBufferList*>(bytes.data());
    if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, list) != 0) return 0;
    UInt32 channels = 0;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) channels += list->mBuffers[i].mNumberChannels;
    return channels;
}

void DeviceName(AudioObjectID id, char* out, size_t size) {
    snprintf(out, size, "(no name)");
    AudioObjectPropertyAddress a = {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                    kAudioObjectPropertyElementMaster};
    if (!AudioObjectHasProperty(id, &a)) return;
    CFStringRef name = nullptr;
    UInt32 dataSize = sizeof name;
    if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &dataSize, &name) != 0 || name == nullptr) return;
    if (!CFStringGetCString(name, out, static_cast<CFIndex>(size), kCFStringEncodingUTF8))
        snprintf(out, size, "(unreadable name)");
    CFRelease(name);
}

// Every device of the platform; false (and said on stderr) when it cannot
// be listed.
bool DeviceIds(std::vector<AudioObjectID>& ids) {
    AudioObjectPropertyAddress devicesAddress = {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                                 kAudioObjectPropertyElementMaster};
    UInt32 size = 0;
    OSStatus err = AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devicesAddress, 0, nullptr, &size);
    ids.assign(size / sizeof(AudioObjectID), 0);
    if (err == 0 && !ids.empty())
        err = AudioObjectGetPropertyData(kAudioObjectSystemObject, &devicesAddress, 0, nullptr, &size, ids.data());
    ids.resize(size / sizeof(AudioObjectID));
    if (err != 0) {
        fprintf(stderr, "kesto: the platform did not list its devices (status %ld)\n", static_cast<long>(err));
        return false;
    }
    return true;
}

// The devices with both directions: recordable by name, not in the host's
// list of inputs.
void ListBothDirections() {
    std::vector<AudioObjectID> ids;
    if (!DeviceIds(ids)) return;
    std::string names;
    for (AudioObjectID id : ids) {
        if (StreamCount(id, kAudioDevicePropertyScopeInput) == 0 || StreamCount(id, kAudioDevicePropertyScopeOutput) == 0)
            continue;
        char name[256];
        DeviceName(id, name, sizeof name);
        names += std::string(names.empty() ? "" : ", ") + "\"" + name + "\"";
    }
    if (!names.empty())
        printf("\nDevices with both directions can be recorded by name too: %s\n"
               "(kesto record --device NAME; kesto devices --all lists every device)\n",
               names.c_str());
}

// The name padded to `width` characters as a terminal shows them (UTF-8:
// continuation bytes take no column), so that the table's columns line up
// also after names such as "Kopfhörer".
std::string Padded(const char* name, size_t width) {
    std::string text = name;
    size_t columns = 0;
    for (unsigned char c : text) columns += (c & 0xC0) != 0x80;
    if (columns < width) text.append(width - columns, ' ');
    return text;
}

int ListAll() {
    std::vector<AudioObjectID> ids;
    if (!DeviceIds(ids)) return 1;
    AudioObjectPropertyAddress defaultAddress = {kAudioHardwarePropertyDefaultOutputDevice,
                                                 kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMaster};
    AudioObjectID defaultOutput = 0;
    UInt32 idSize = sizeof defaultOutput;
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &defaultAddress, 0, nullptr, &idSize, &defaultOutput);

    printf("%-4s %-28s %-14s %-14s %-8s %s\n", "id", "name", "input", "output", "rate", "");
    for (AudioObjectID id : ids) {
        char name[256];
        DeviceName(id, name, sizeof name);
        AudioObjectPropertyAddress rateAddress = {kAudioDevicePropertyNominalSampleRate,
                                                  kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMaster};
        Float64 rate = 0;
        UInt32 rateSize = sizeof rate;
        AudioObjectGetPropertyData(id, &rateAddress, 0, nullptr, &rateSize, &rate);
        char input[32], output[32];
        snprintf(input, sizeof input, "%u str/%u ch", StreamCount(id, kAudioDevicePropertyScopeInput),
                 ChannelCount(id, kAudioDevicePropertyScopeInput));
        snprintf(output, sizeof output, "%u str/%u ch", StreamCount(id, kAudioDevicePropertyScopeOutput),
                 ChannelCount(id, kAudioDevicePropertyScopeOutput));
        printf("%-4u %s %-14s %-14s %-8.0f %s\n", id, Padded(name, 28).c_str(), input, output, rate,
               id == defaultOutput ? "default output" : "");
    }
    return 0;
}

}  // namespace

int RunDevicesCommand(const KestoApi& api, int argc, char** argv) {
    bool all = false;
    static const struct option kOptions[] = {
        {"all", no_argument, nullptr, 'a'}, {"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    optind = 0;
    opterr = 0;
    for (int code; (code = getopt_long(argc, argv, "ah", kOptions, nullptr)) != -1;) {
        if (code == 'a') {
            all = true;
        } else if (code == 'h') {
            PrintUsage(stdout);
            return 0;
        } else {
            fprintf(stderr, "kesto devices: unknown option '%s' (see kesto devices --help)\n", argv[optind - 1]);
            return 2;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "kesto devices: unexpected argument '%s' (see kesto devices --help)\n", argv[optind]);
        return 2;
    }
    char backend[256];
    SimulatedWorld().ChooseBackend(backend, sizeof backend);
    printf("Sound system: %s\n", backend);
    if (all) return ListAll();

    AudioDevHandle recorder = api.AudioDevCreate();
    if (recorder == nullptr) {
        fputs("kesto: could not create a recorder\n", stderr);
        return 1;
    }
    int32_t count = api.AudioDevGetInputCount(recorder);
    if (count < 0) {
        fprintf(stderr, "kesto: the input devices could not be listed (code %d)\n", count);
        api.AudioDevDestroy(recorder);
        return 1;
    }
    if (count == 0) puts("No input devices.");
    for (int32_t i = 0; i < count; ++i) {
        const char* name = api.AudioDevGetInputName(recorder, i);
        printf("%d  %s\n", i, name != nullptr ? name : "");
    }
    api.AudioDevDestroy(recorder);
    ListBothDirections();
    return 0;
}
