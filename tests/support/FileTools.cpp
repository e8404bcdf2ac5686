/*
 * Gives the tests temporary folders, files and known signals, and examines audio files with
 * outside programs. ffprobe, ffmpeg, mp3val and a Python script all run through RunCommand, with
 * paths passed through Quote, and their printed text is parsed here. TestSignal is the one
 * definition of the test sound: MakeSignal samples it for encoding, and CorrelationWithSignal
 * compares decoded audio with the same formula. The MP3 helpers at the end build on these to write
 * files and to take their audio apart from their tags.
 */
#include "support/FileTools.h"

#include <dirent.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <AudioToolbox/AudioToolbox.h>

#include "files/tovanAudioFile.h"

namespace filetest {

std::string MakeTempFolder(const char* tag) {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/kesto-" + tag + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with a closing
    // zero. An empty result means that no folder was made.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) return std::string();
    return std::string(buffer.data());
}

void RemoveTree(const std::string& path) {
    std::error_code ignored;
    // The overload with an error code does not throw on file system errors, so cleanup cannot end
    // a test early; a path that does not exist is no error.
    std::filesystem::remove_all(path, ignored);
}

std::vector<std::string> ListFolder(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    // A folder that cannot be opened gives the same empty list as an empty one. Names otherwise
    // come in the order readdir gives them, unsorted.
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<unsigned char> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Captures standard output only; callers that want error text add 2>&1 to the command. The output
// is appended by length, so zero bytes survive, which Decode needs for raw samples.
std::string RunCommand(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status != nullptr) *status = -1;
        return output;
    }
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    int rc = pclose(pipe);
    // A command ended by a signal has no exit code and reports -1, as does a failed popen, so
    // neither can pass for success.
    if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

// Nothing is special to the shell inside single quotes except the quote itself, which is written
// by closing, adding an escaped quote and opening again: it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

AudioStreamBasicDescription PcmFormat(double rate, UInt32 channels) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    // Uncompressed audio has one frame per packet, so both sizes are equal: 4 bytes for 16-bit
    // stereo. They must change together with the channel count.
    f.mBytesPerPacket = 2 * channels;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 2 * channels;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = 16;
    return f;
}

AudioStreamBasicDescription AacFormat(double rate) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatMPEG4AAC;
    f.mChannelsPerFrame = 2;
    UInt32 size = sizeof f;
    // Given the format id, rate and channels, AudioToolbox fills in the fields that depend on the
    // codec, such as the frames per packet.
    AudioFormatGetProperty(kAudioFormatProperty_FormatInfo, 0, nullptr, &size, &f);
    return f;
}

// The channels differ in pitch and level, so swapped or mixed channels show up as a poor
// correlation.
double TestSignal(int channel, double seconds) {
    return channel == 0 ? 0.5 * sin(2 * M_PI * 440 * seconds) : 0.3 * sin(2 * M_PI * 1000 * seconds);
}

std::vector<int16_t> MakeSignal(double rate, size_t frames) {
    std::vector<int16_t> samples(frames * 2);
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c) samples[2 * i + c] = static_cast<int16_t>(lrint(32767 * TestSignal(c, i / rate)));
    return samples;
}

ProbeInfo Probe(const std::string& path) {
    int status = 0;
    std::string out = RunCommand("ffprobe -v error -select_streams a:0 -show_entries "
                          "stream=codec_name,sample_rate,channels,duration,start_time,bit_rate -of default=noprint_wrappers=1 " +
                              Quote(path),
                          &status);
    ProbeInfo info;
    if (status != 0) return info;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // Each line is key=value, and the keys are matched by name, so their order does not
        // matter. A value that is not a number, such as N/A, reads as 0.
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "codec_name") info.codec = value;
        if (key == "sample_rate") info.sampleRate = atoi(value.c_str());
        if (key == "channels") info.channels = atoi(value.c_str());
        if (key == "duration") info.duration = atof(value.c_str());
        if (key == "start_time") info.startTime = atof(value.c_str());
        if (key == "bit_rate") info.bitRate = atol(value.c_str());
    }
    // ffprobe can succeed on a file without an audio stream and print nothing, so a codec name is
    // required as well.
    info.ok = !info.codec.empty();
    return info;
}

bool DecodesCleanly(const std::string& path, std::string* errors) {
    int status = 0;
    // At this log level ffmpeg prints errors only, and 2>&1 brings them into `out`; DecodesCleanly
    // therefore wants both exit status 0 and no text. Decoding goes to the null output, so no file
    // is written.
    std::string out = RunCommand("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:a -f null - 2>&1", &status);
    if (errors != nullptr) *errors = out;
    return status == 0 && out.empty();
}

std::vector<int16_t> Decode(const std::string& path, int rate) {
    // The output is always interleaved 16-bit stereo, whatever the file holds, as
    // CorrelationWithSignal expects. A `rate` of 0 or less leaves out -ar and keeps the file's own
    // rate.
    std::string out = RunCommand("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:a -f s16le -ac 2 " +
                                 (rate > 0 ? "-ar " + std::to_string(rate) + " " : std::string()) + "-");
    std::vector<int16_t> samples(out.size() / 2);
    if (!samples.empty()) memcpy(samples.data(), out.data(), samples.size() * 2);
    return samples;
}

std::vector<int16_t> ReadWav(const std::string& path, int* channels, int* rate) {
    // libsndfile wants the format field zero when it opens a file for reading.
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return {};
    std::vector<int16_t> samples(static_cast<size_t>(info.frames) * info.channels);
    const sf_count_t got = sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    // Cuts the buffer to the frames really read. The counts are in frames, so each is multiplied
    // by the channels: 100 frames of stereo are 200 samples.
    samples.resize(static_cast<size_t>(got) * info.channels);
    if (channels != nullptr) *channels = info.channels;
    if (rate != nullptr) *rate = info.samplerate;
    return samples;
}

std::string Mp3ValProblems(const std::string& path) {
    std::string out = RunCommand("mp3val " + Quote(path) + " 2>&1");
    std::istringstream lines(out);
    std::string line, problems;
    while (std::getline(lines, line)) {
        // rfind with position 0 tests whether the line starts with the word, so the same word
        // later in a line does not count.
        if (line.rfind("WARNING", 0) == 0 || line.rfind("PROBLEM", 0) == 0 || line.rfind("ERROR", 0) == 0)
            problems += line + "\n";
    }
    return problems;
}

namespace {

double CorrelationAt(const std::vector<int16_t>& decoded, double rate, int channel, int lag, size_t begin,
                     size_t end) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = begin; i < end; ++i) {
        double x = decoded[2 * i + channel] / 32768.0;
        // The frame index becomes a double before the lag is added, since a negative lag would
        // wrap in unsigned arithmetic.
        double y = TestSignal(channel, (static_cast<double>(i) + lag) / rate);
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    // Dividing by both energies makes the result independent of level, so a quieter decode still
    // scores near 1. Silence gives -1, the lowest score.
    return xx > 0 && yy > 0 ? xy / sqrt(xx * yy) : -1;
}

}  // namespace

double CorrelationWithSignal(const std::vector<int16_t>& decoded, double rate, int channel, int maxLag) {
    size_t frames = decoded.size() / 2;
    // Skip the edges, where codecs fade in and out.
    size_t margin = static_cast<size_t>(maxLag) + static_cast<size_t>(rate * 0.05);
    if (frames < 2 * margin + 16) return 0;
    size_t begin = margin, end = frames - margin;
    // The lag from a short stretch, the correlation over the whole.
    size_t probeEnd = std::min(end, begin + static_cast<size_t>(rate * 0.2));
    int bestLag = 0;
    double best = -2;
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        double r = CorrelationAt(decoded, rate, channel, lag, begin, probeEnd);
        if (r > best) {
            best = r;
            bestLag = lag;
        }
    }
    return CorrelationAt(decoded, rate, channel, bestLag, begin, end);
}

std::map<std::string, std::string> ReadTags(const std::string& path) {
    // Prints one line per item, the key and value parted by a tab. Pictures and text are sent as
    // hex, so a tab or newline inside them cannot break the lines. translate=False keeps the
    // frames as the file's tag version has them.
    static const char* script =
        "import sys, binascii\n"
        "from mutagen.id3 import ID3\n"
        "t = ID3(sys.argv[1], translate=False)\n"
        "print('size\\t%d' % t.size)\n"
        "for f in t.values():\n"
        "    if f.FrameID == 'APIC':\n"
        "        print('APIC\\t' + binascii.hexlify(f.data).decode())\n"
        "        print('APIC_MIME\\t' + f.mime)\n"
        "    elif f.FrameID.startswith('T'):\n"
        "        print(f.FrameID + '\\t' + binascii.hexlify('/'.join(str(x) for x in f.text).encode('utf-8')).decode())\n";
    int status = 0;
    std::string out = RunCommand("/usr/bin/python3 -c " + Quote(script) + " " + Quote(path) + " 2>/dev/null", &status);
    std::map<std::string, std::string> tags;
    // The script fails when the file has no ID3 tag to read, so that case gives an empty map as
    // well.
    if (status != 0) return tags;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string key = line.substr(0, tab), value = line.substr(tab + 1);
        // Picks out the text frames, which have four-letter ids starting with T; "size", "APIC"
        // and "APIC_MIME" do not match, so picture data stays hex in the map.
        if (key.size() == 4 && key[0] == 'T') {
            // Text frames come hex-encoded UTF-8, so that any text survives the pipe.
            std::string text;
            for (size_t i = 0; i + 1 < value.size(); i += 2)
                text += static_cast<char>(strtol(value.substr(i, 2).c_str(), nullptr, 16));
            value = text;
        }
        // A later frame with the same id replaces the earlier one.
        tags[key] = value;
    }
    return tags;
}

std::string Hex(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        // The high half comes first, so the byte 0xa5 gives "a5".
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

std::string WriteTestMp3(const std::string& folder, double seconds) {
    CTovanExtAudioFile writer;
    if (writer.CreateTovanFile(folder.c_str(), FILE_TYPE_MP3, PcmFormat(44100), PcmFormat(44100), false, 128) != 0)
        return std::string();
    std::string path = writer.FilePath();
    std::vector<int16_t> signal = MakeSignal(44100, static_cast<size_t>(44100 * seconds));
    // One buffer holds both interleaved channels. Its size is in bytes, while the write below
    // counts frames: one second is 44100 frames, 88200 samples and 176400 bytes.
    AudioBufferList list{1, {{2, static_cast<UInt32>(signal.size() * 2), signal.data()}}};
    if (writer.WriteTovanFile(static_cast<UInt32>(signal.size() / 2), &list) != 0) return std::string();
    // The path is handed out only after a successful close.
    if (writer.CloseTovanFile() != 0) return std::string();
    return path;
}

std::vector<unsigned char> AudioAfterTag(const std::string& path) {
    std::map<std::string, std::string> tags = ReadTags(path);
    std::vector<unsigned char> bytes = ReadBytes(path);
    // The size mutagen reports includes the tag's header, so it is also the offset of the audio.
    // Without a tag it is 0 and the whole file is returned; a size beyond the end of the file
    // gives an empty result.
    size_t size = tags.count("size") ? static_cast<size_t>(atol(tags["size"].c_str())) : 0;
    if (size > bytes.size()) return {};
    return std::vector<unsigned char>(bytes.begin() + static_cast<long>(size), bytes.end());
}

// Writes `count` files with the same audio that still differ as files, and appends each path and
// its exact content to the two vectors. They are not cleared first, so pass both empty for equal
// indexes to match.
void WriteDistinctMp3s(const std::string& folder, const char* stem, const std::vector<unsigned char>& audio, int count,
                       std::vector<std::string>* paths, std::vector<std::vector<unsigned char>>* bytes) {
    for (int i = 0; i < count; ++i) {
        std::vector<unsigned char> own = audio;
        // An ID3v1 tag is a 128-byte block at the end of the file, starting with "TAG" and then
        // the title. Only the first title byte varies: A in file 0, B in file 1.
        std::vector<unsigned char> v1(128, 0);
        memcpy(v1.data(), "TAG", 3);
        v1[3] = static_cast<unsigned char>('A' + i);
        own.insert(own.end(), v1.begin(), v1.end());
        paths->push_back(folder + "/" + stem + std::to_string(i) + ".mp3");
        WriteBytes(paths->back(), own);
        bytes->push_back(own);
    }
}

}  // namespace filetest
