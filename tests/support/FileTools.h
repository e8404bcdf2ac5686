// What the tests of written files share: folders, test signals, and the
// judgement of real tools (ffprobe, ffmpeg, mp3val, mutagen, libsndfile) on
// the files.
//
// Threads: any test thread, one call per file at a time. Not for real-time
// use (they allocate and run tools). Failures answer as each says: an empty
// result, false, or a ProbeInfo with ok false.
#ifndef KESTO_TESTS_SUPPORT_FILETOOLS_H
#define KESTO_TESTS_SUPPORT_FILETOOLS_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include <CoreAudio/CoreAudioTypes.h>

namespace filetest {

// A fresh empty folder under the system's temporary folder.
std::string MakeTempFolder(const char* tag);
void RemoveTree(const std::string& path);

// The names in a folder (without "." and ".."), in no particular order.
std::vector<std::string> ListFolder(const std::string& folder);
bool FileExists(const std::string& path);

std::vector<unsigned char> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes);

// Runs a shell command; returns its stdout and puts the exit status in *status.
std::string RunCommand(const std::string& command, int* status = nullptr);
// The argument quoted for the shell.
std::string Quote(const std::string& text);

// The capture format: 16-bit signed interleaved stereo at `rate`.
AudioStreamBasicDescription PcmFormat(double rate, UInt32 channels = 2);
// An AAC description completed by the format service.
AudioStreamBasicDescription AacFormat(double rate);

// Left 440 Hz at 0.5, right 1000 Hz at 0.3: channels that cannot be mistaken
// for each other.
double TestSignal(int channel, double seconds);
std::vector<int16_t> MakeSignal(double rate, size_t frames);

struct ProbeInfo {
    bool ok = false;
    std::string codec;
    int sampleRate = 0;
    int channels = 0;
    double duration = 0;  // of the stream, in seconds
    double startTime = 0; // of the stream's first sample, in seconds
    long bitRate = 0;
};
ProbeInfo Probe(const std::string& path);
// ffmpeg decodes the whole file without a word on stderr.
bool DecodesCleanly(const std::string& path, std::string* errors = nullptr);
// Interleaved stereo 16-bit at the file's own rate, or resampled to `rate`.
std::vector<int16_t> Decode(const std::string& path, int rate = 0);
// The 16-bit interleaved samples of a WAV file as libsndfile reads them;
// empty on failure.
std::vector<int16_t> ReadWav(const std::string& path, int* channels = nullptr, int* rate = nullptr);
// mp3val's findings other than its INFO lines (empty: clean).
std::string Mp3ValProblems(const std::string& path);

// Largest normalised cross-correlation of one channel of `decoded` with the
// test signal at `rate`, over lags within +-maxLag frames.
double CorrelationWithSignal(const std::vector<int16_t>& decoded, double rate, int channel, int maxLag);

// The ID3 tag as mutagen reads it: text frames by id ("TIT2", ...), the cover
// bytes (APIC) under "APIC" as hex, and the tag's total size under "size".
std::map<std::string, std::string> ReadTags(const std::string& path);
std::string Hex(const std::vector<unsigned char>& bytes);

// `seconds` of the test signal at 44,100 Hz through the MP3 writer into
// `folder`: the file's path, empty when writing failed.
std::string WriteTestMp3(const std::string& folder, double seconds);
// The bytes after the ID3v2 tag, where mutagen says it ends (empty when the
// tag claims more than the file has).
std::vector<unsigned char> AudioAfterTag(const std::string& path);
// `count` files "<stem>0.mp3", ... in `folder`: the same audio, each ending
// in an ID3v1 tag of its own, so that no two are alike. Their paths into
// `paths`, their bytes into `bytes`.
void WriteDistinctMp3s(const std::string& folder, const char* stem, const std::vector<unsigned char>& audio, int count,
                       std::vector<std::string>* paths, std::vector<std::vector<unsigned char>>* bytes);

}  // namespace filetest

#endif
