/*
 * Lists the platform's audio devices through CoreAudio property calls and finds the one a typed
 * name means. ListHostDevices fetches the ids first and then fills one record per id; a property
 * that cannot be read costs that device a value, not the whole list. ChooseDevice works on such a
 * list alone and makes no platform calls: it compares names as typed and through Folded, and only
 * when nothing matches does it use EditDistance to find a suggestion.
 */
#include "host/HostDevices.h"

#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include <algorithm>

#include <CoreFoundation/CoreFoundation.h>

namespace {

AudioObjectPropertyAddress Address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMaster};
}

UInt32 StreamCount(AudioObjectID id, AudioObjectPropertyScope scope) {
    AudioObjectPropertyAddress a = Address(kAudioDevicePropertyStreams, scope);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(id, &a, 0, nullptr, &size) != 0) return 0;
    // The size alone gives the count, as the property is an array of stream ids: 8 bytes are 2
    // streams. A failed query counts as 0, like a device without streams in that direction.
    return size / sizeof(AudioStreamID);
}

UInt32 ChannelCount(AudioObjectID id, AudioObjectPropertyScope scope) {
    AudioObjectPropertyAddress a = Address(kAudioDevicePropertyStreamConfiguration, scope);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(id, &a, 0, nullptr, &size) != 0 || size < sizeof(UInt32)) return 0;
    // An AudioBufferList varies in length with its number of buffers, so the storage is sized by
    // the platform's answer and not by the type. The channels are summed over the buffers: one of
    // 2 and one of 1 give 3.
    std::vector<unsigned char> bytes(size);
    AudioBufferList* list = reinterpret_cast<AudioBufferList*>(bytes.data());
    if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, list) != 0) return 0;
    UInt32 channels = 0;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) channels += list->mBuffers[i].mNumberChannels;
    return channels;
}

// A string property of the device as UTF-8, whole; empty without it.
std::string StringProperty(AudioObjectID id, AudioObjectPropertySelector selector, bool* had) {
    *had = false;
    AudioObjectPropertyAddress a = Address(selector);
    if (!AudioObjectHasProperty(id, &a)) return "";
    CFStringRef s = nullptr;
    UInt32 size = sizeof s;
    // The caller owns the string that this property returns, hence the CFRelease below; on this
    // early return there is none to release.
    if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &s) != 0 || s == nullptr) return "";
    // Sized to the text: a description may run to hundreds of bytes.
    const CFIndex bytes = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::vector<char> buffer(static_cast<size_t>(bytes));
    std::string text;
    if (CFStringGetCString(s, buffer.data(), bytes, kCFStringEncodingUTF8)) {
        text = buffer.data();
        *had = true;
    }
    CFRelease(s);
    return text;
}

// The text's characters in lower case (UTF-8 read as such whatever the
// user's locale), for comparing names as a user types them.
std::wstring Folded(const std::string& text) {
    // Made once and kept for the life of the process. If the system has no such locale it stays 0,
    // and the text is read in the locale in force.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // uselocale changes the calling thread only. The previous locale is kept and put back before
    // returning, so the caller's number and text formats are not disturbed.
    locale_t previous = utf8 != static_cast<locale_t>(0) ? uselocale(utf8) : static_cast<locale_t>(0);
    std::wstring out;
    mbstate_t state;
    memset(&state, 0, sizeof state);
    for (size_t at = 0; at < text.size();) {
        wchar_t c = 0;
        size_t n = mbrtowc(&c, text.data() + at, text.size() - at, &state);
        // Covers a NUL, an invalid sequence and one cut off at the end. Each must advance by one
        // byte, or the loop would never end or would jump past the text; the state is cleared
        // because it is undefined after an error.
        if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
            c = static_cast<unsigned char>(text[at]);  // a byte that is no character stands for itself
            n = 1;
            memset(&state, 0, sizeof state);
        }
        out.push_back(static_cast<wchar_t>(towlower(static_cast<wint_t>(c))));
        at += n;
    }
    if (previous != static_cast<locale_t>(0)) uselocale(previous);
    return out;
}

// Levenshtein distance with a single row: after round i, row[j] is the number of edits from the
// first i characters of a to the first j of b. "mik" to "mic" gives 1; an empty a gives the length
// of b.
size_t EditDistance(const std::wstring& a, const std::wstring& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old value is saved before it is overwritten, because the next column needs it as
            // its diagonal.
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string HostDeviceName(AudioObjectID id, const char* fallback) {
    bool had = false;
    std::string name = StringProperty(id, kAudioObjectPropertyName, &had);
    // The fallback stands in only when no name could be read; a name that exists but is empty is
    // returned as it is.
    return had ? name : fallback;
}

bool ListHostDevices(std::vector<HostDevice>& devices) {
    devices.clear();
    AudioObjectPropertyAddress devicesAddress = Address(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    OSStatus err = AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devicesAddress, 0, nullptr, &size);
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID), 0);
    if (err == 0 && !ids.empty())
        err = AudioObjectGetPropertyData(kAudioObjectSystemObject, &devicesAddress, 0, nullptr, &size, ids.data());
    // The second call sets size to what it really wrote. If a device went away between the calls,
    // 20 bytes may become 16, and the fifth id, still 0, is dropped here.
    ids.resize(size / sizeof(AudioObjectID));
    if (err != 0) {
        fprintf(stderr, "kesto: the platform did not list its devices (status %ld)\n", static_cast<long>(err));
        return false;
    }
    AudioObjectPropertyAddress defaultAddress = Address(kAudioHardwarePropertyDefaultOutputDevice);
    AudioObjectID defaultOutput = 0;
    UInt32 idSize = sizeof defaultOutput;
    // The status is not checked: on failure the id normally stays 0, CoreAudio's unknown object,
    // and no device is marked as the default.
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &defaultAddress, 0, nullptr, &idSize, &defaultOutput);
    for (AudioObjectID id : ids) {
        HostDevice d;
        d.id = id;
        d.name = HostDeviceName(id);
        bool had = false;
        d.uid = StringProperty(id, kAudioDevicePropertyDeviceUID, &had);
        d.inputStreams = StreamCount(id, kAudioDevicePropertyScopeInput);
        d.inputChannels = ChannelCount(id, kAudioDevicePropertyScopeInput);
        d.outputStreams = StreamCount(id, kAudioDevicePropertyScopeOutput);
        d.outputChannels = ChannelCount(id, kAudioDevicePropertyScopeOutput);
        AudioObjectPropertyAddress rateAddress = Address(kAudioDevicePropertyNominalSampleRate);
        Float64 rate = 0;
        UInt32 rateSize = sizeof rate;
        if (AudioObjectGetPropertyData(id, &rateAddress, 0, nullptr, &rateSize, &rate) == 0) d.rate = rate;
        d.defaultOutput = id == defaultOutput;
        devices.push_back(d);
    }
    return true;
}

DeviceChoice ChooseDevice(const std::vector<HostDevice>& devices, const std::string& typed) {
    DeviceChoice choice;
    // Pointers into the caller's list, used only during this call; the choice gets copies of the
    // names. Devices without input streams can be neither chosen nor suggested.
    std::vector<const HostDevice*> recordable;
    for (const HostDevice& d : devices)
        if (d.inputStreams > 0) recordable.push_back(&d);
    const std::wstring want = Folded(typed);
    // In order of preference: the name as typed, the name in any case, the
    // server's name as typed, the server's name in any case.
    for (int pass = 0; pass < 4 && !choice.found; ++pass) {
        // Each pass goes through all devices before a weaker kind of match is tried: "mic" picks
        // the device "mic" even when "Mic" is listed first. Among equal names the first in the
        // list wins.
        for (const HostDevice* d : recordable) {
            const std::string& key = pass < 2 ? d->name : d->uid;
            // A device may have no server name, and an empty key must not match an empty typed
            // text.
            if (key.empty()) continue;
            if (pass % 2 == 0 ? key == typed : Folded(key) == want) {
                choice.found = true;
                // The result carries the device's own name even when the server's name was what
                // matched.
                choice.name = d->name;
                break;
            }
        }
    }
    if (choice.found) return choice;
    choice.name = typed;
    // A near miss: a few letters off (a quarter of the name, at least two),
    // or a name that holds what was typed.
    size_t best = static_cast<size_t>(-1);
    for (const HostDevice* d : recordable) {
        for (const std::string* key : {&d->name, &d->uid}) {
            if (key->empty()) continue;
            const std::wstring folded = Folded(*key);
            size_t distance = EditDistance(want, folded);
            const size_t allowed = std::max<size_t>(2, folded.size() / 4);
            // "usb" is 11 edits from "usb microphone", which allows 3, but is contained in it and
            // so counts as 3. An empty text is excluded because it is found in every name.
            if (distance > allowed && !want.empty() && folded.find(want) != std::wstring::npos)
                distance = allowed;  // a part of the name
            // The strict comparison keeps the earlier device on a tie, and a closer spelling beats
            // a partial name, which counts as the full allowance.
            if (distance <= allowed && distance < best) {
                best = distance;
                choice.suggestion = d->name;
            }
        }
    }
    return choice;
}
