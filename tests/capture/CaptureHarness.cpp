#include "CaptureHarness.h"

#include <dirent.h>
#include <sched.h>
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>

// ---- Events -----------------------------------------------------------------

int CaptureEvents::Callback(int32_t event, int32_t status, void* data, void* userData) {
    CaptureEvents* self = static_cast<CaptureEvents*>(userData);
    CapturedEvent e{event, status, std::string(), reinterpret_cast<uintptr_t>(data), {}};
    const bool hasText = event == kAudioDevEventFileCreated || event == kAudioDevEventFileClosed ||
                         event == kAudioDevEventLog || event == kAudioDevEventSampleReady;
    if (hasText && data != nullptr) e.text = static_cast<const char*>(data);
    if (event == kAudioDevEventLog && self->mLogHook) self->mLogHook(e.text);
    std::unique_lock<std::mutex> lock(self->mMutex);
    if (event == kAudioDevEventAudioData && data != nullptr) {
        const int16_t* samples = static_cast<const int16_t*>(data);
        e.block.assign(samples, samples + self->mBlockBytes / 2);
    }
    if ((event == kAudioDevEventFileClosed || event == kAudioDevEventSampleReady) && !self->mKeepFolder.empty()) {
        const std::string& path = e.text;
        const size_t dot = path.rfind('.');
        const std::string copy = self->mKeepFolder + "/" + std::to_string(self->mKept++) + "-" +
                                 std::to_string(event) + (dot == std::string::npos ? "" : path.substr(dot));
        FILE* in = fopen(path.c_str(), "rb");
        FILE* out = fopen(copy.c_str(), "wb");
        char buffer[65536];
        size_t n;
        while (in != nullptr && out != nullptr && (n = fread(buffer, 1, sizeof buffer, in)) > 0) fwrite(buffer, 1, n, out);
        if (in != nullptr) fclose(in);
        if (out != nullptr) fclose(out);
        self->mKeptFiles.emplace_back(event, copy);
    }
    self->mEvents.push_back(std::move(e));
    if (event == kAudioDevEventAudioData && self->mGateClosed) {
        self->mAtGate = true;
        self->mChanged.notify_all();
        self->mChanged.wait(lock, [self] { return !self->mGateClosed; });
        self->mAtGate = false;
    }
    self->mChanged.notify_all();
    return 0;
}

std::vector<CapturedEvent> CaptureEvents::All() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents;
}

std::vector<CapturedEvent> CaptureEvents::Of(int32_t event) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<CapturedEvent> out;
    for (const CapturedEvent& e : mEvents)
        if (e.event == event) out.push_back(e);
    return out;
}

std::vector<std::string> CaptureEvents::Logs(int32_t level) const {
    std::vector<std::string> out;
    for (const CapturedEvent& e : Of(kAudioDevEventLog))
        if (level == 0 || e.status == level) out.push_back(e.text);
    return out;
}

size_t CaptureEvents::Count(int32_t event) const { return Of(event).size(); }

bool CaptureEvents::HasError(int32_t status) const {
    for (const CapturedEvent& e : Of(kAudioDevEventError))
        if (e.status == status) return true;
    return false;
}

std::string CaptureEvents::Sequence() const {
    std::ostringstream out;
    size_t run = 0;
    auto flush = [&] {
        if (run != 0) out << "2x" << run << ' ';
        run = 0;
    };
    for (const CapturedEvent& e : All()) {
        if (e.event == kAudioDevEventLog || e.event == kAudioDevEventDeviceFormat) continue;
        if (e.event == kAudioDevEventAudioData) {
            ++run;
            continue;
        }
        flush();
        out << e.event;
        if (e.event == kAudioDevEventError) out << '(' << e.status << ')';
        out << ' ';
    }
    flush();
    std::string s = out.str();
    if (!s.empty()) s.pop_back();
    return s;
}

std::string CaptureEvents::Kept(int32_t event, size_t n) const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& kept : mKeptFiles)
        if (kept.first == event && n-- == 0) return kept.second;
    return std::string();
}

bool CaptureEvents::WaitFor(int32_t event, size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::minutes(1), [&] {
        size_t n = 0;
        for (const CapturedEvent& e : mEvents) n += e.event == event;
        return n >= count;
    });
}

void CaptureEvents::Clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.clear();
}

void CaptureEvents::CloseGate() {
    std::lock_guard<std::mutex> lock(mMutex);
    mGateClosed = true;
}

void CaptureEvents::OpenGate() {
    std::lock_guard<std::mutex> lock(mMutex);
    mGateClosed = false;
    mChanged.notify_all();
}

void CaptureEvents::WaitAtGate() {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return mAtGate; });
}

// ---- The scripted input signal -----------------------------------------------

BlockScript& BlockScript::Add(bool sound, UInt32 blocks) {
    mSegments.emplace_back(sound, blocks);
    return *this;
}

bool BlockScript::IsSound(uint64_t block) const {
    for (const auto& s : mSegments) {
        if (block < s.second) return s.first;
        block -= s.second;
    }
    return mSegments.empty() ? false : mSegments.back().first;  // the last segment goes on
}

UInt32 BlockScript::Blocks() const {
    UInt32 n = 0;
    for (const auto& s : mSegments) n += s.second;
    return n;
}

SimSignal BlockScript::Signal() {
    SimSignal s = {};
    s.kind = kSimSignalProcedure;
    s.proc = &BlockScript::Proc;
    s.context = this;
    return s;
}

void BlockScript::Proc(void* context, UInt64 frameIndex, Float64, UInt32 channels, UInt32 frames, float* out) {
    const BlockScript* self = static_cast<const BlockScript*>(context);
    for (UInt32 i = 0; i < frames; ++i) {
        const uint64_t frame = frameIndex + i;
        const uint64_t block = frame / self->mBlockFrames;
        const uint64_t offset = frame % self->mBlockFrames;
        const bool quiet = !self->IsSound(block) && offset < 8;
        for (UInt32 c = 0; c < channels; ++c) {
            const int value = quiet ? 0 : (c == 0 ? Left(block) : Right(offset));
            out[i * channels + c] = static_cast<float>(value) / 32768.0f;
        }
    }
}

// ---- Files --------------------------------------------------------------------

int RunCommand(const std::string& command, std::string* output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    const int status = pclose(pipe);
    if (output != nullptr) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static std::string Quote(const std::string& path) {
    std::string q = "'";
    for (char c : path) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

AudioFileInfo ProbeFile(const std::string& path) {
    AudioFileInfo info;
    std::string out;
    if (RunCommand("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels"
                   ":format=duration -of default=nw=1 " + Quote(path),
                   &out) != 0)
        return info;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "codec_name") info.codec = value;
        if (key == "sample_rate") info.sampleRate = atoi(value.c_str());
        if (key == "channels") info.channels = atoi(value.c_str());
        if (key == "duration") info.duration = atof(value.c_str());
    }
    info.ok = !info.codec.empty();
    return info;
}

bool DecodesCleanly(const std::string& path) {
    std::string out;
    const int status = RunCommand("ffmpeg -nostdin -v error -i " + Quote(path) + " -f null -", &out);
    return status == 0 && out.empty();
}

std::vector<int16_t> DecodeFile(const std::string& path, int rate) {
    FILE* pipe = popen(("ffmpeg -nostdin -v quiet -i " + Quote(path) + " -f s16le -ac 2 -ar " + std::to_string(rate) +
                        " -")
                           .c_str(),
                       "r");
    if (pipe == nullptr) return {};
    std::vector<int16_t> samples;
    int16_t buffer[8192];
    size_t n;
    while ((n = fread(buffer, sizeof buffer[0], 8192, pipe)) > 0) samples.insert(samples.end(), buffer, buffer + n);
    return pclose(pipe) == 0 ? samples : std::vector<int16_t>();
}

std::vector<int16_t> ReadWav(const std::string& path, int* channels, int* rate) {
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return {};
    std::vector<int16_t> samples(static_cast<size_t>(info.frames) * info.channels);
    const sf_count_t got = sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    samples.resize(static_cast<size_t>(got) * info.channels);
    if (channels != nullptr) *channels = info.channels;
    if (rate != nullptr) *rate = info.samplerate;
    return samples;
}

std::vector<std::string> ListFolder(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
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

::testing::AssertionResult HoldsBlocks(const std::vector<int16_t>& samples, const std::vector<uint64_t>& blocks,
                                       const BlockScript* script, UInt32 blockFrames) {
    const size_t frames = samples.size() / 2;
    if (frames != blocks.size() * blockFrames)
        return ::testing::AssertionFailure() << frames << " frames, expected " << blocks.size() << " blocks of "
                                             << blockFrames;
    for (size_t i = 0; i < frames; ++i) {
        const uint64_t block = blocks[i / blockFrames];
        const uint64_t offset = i % blockFrames;
        const bool quiet = script != nullptr && !script->IsSound(block) && offset < 8;
        const int16_t left = quiet ? 0 : BlockScript::Left(block), right = quiet ? 0 : BlockScript::Right(offset);
        if (samples[2 * i] != left || samples[2 * i + 1] != right)
            return ::testing::AssertionFailure() << "frame " << i << " holds (" << samples[2 * i] << ", "
                                                 << samples[2 * i + 1] << "), expected (" << left << ", " << right
                                                 << ") of block " << block;
    }
    return ::testing::AssertionSuccess();
}

std::vector<uint64_t> Range(uint64_t first, uint64_t last) {
    std::vector<uint64_t> r;
    for (uint64_t b = first; b <= last; ++b) r.push_back(b);
    return r;
}

std::vector<uint64_t> Join(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- Fixture ------------------------------------------------------------------

void CaptureFixture::SetUp() {
    SimWorldReset();
    char pattern[] = "/tmp/kesto-capture-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mFolder = pattern;
    char keep[] = "/tmp/kesto-kept-XXXXXX";
    ASSERT_NE(mkdtemp(keep), nullptr);
    mKeepFolder = keep;
    mEvents.KeepFilesIn(mKeepFolder);
    mParam = Param();
}

void CaptureFixture::TearDown() {
    mRecorder.Stop();
    SimWorldReset();
    for (const std::string& dir : {mFolder, mKeepFolder}) {
        for (const std::string& name : ListFolder(dir)) remove((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }
}

AudioObjectID CaptureFixture::AddInput(UInt32 channels, Float64 rate, UInt32 frames, const SimSignal* signal,
                                       const char* name) {
    SimDeviceConfig config = SimDeviceConfigMake(name, channels, 0);
    config.sampleRate = rate;
    config.bufferFrames = frames;
    const AudioObjectID device = SimWorldAddDevice(&config);
    EXPECT_NE(device, 0u);
    if (signal != nullptr) {
        EXPECT_EQ(SimWorldSetInputSignal(device, signal), 0);
    }
    mEvents.SetBlockBytes(frames * 4);
    return device;
}

tagAudioDevRecorderParam CaptureFixture::Param(const char* ext, int32_t silenceMs) {
    tagAudioDevRecorderParam p = {};
    p.pfnCallback = &CaptureEvents::Callback;
    p.pUserData = &mEvents;
    p.pszFolder = mFolder.c_str();
    p.pszDeviceName = mDeviceName.c_str();
    p.nSilenceMs = silenceMs;
    p.bSampleWav = 0;
    memcpy(p.szFileExt, ext, strnlen(ext, 4));
    p.nSampleRate = 44100;
    p.nBitRate = 128;
    return p;
}

void CaptureFixture::Start(AudioObjectID device, int expected) {
    ASSERT_EQ(mRecorder.Start(&mParam, device), expected);
}

void CaptureFixture::Run(AudioObjectID device, UInt32 cycles, UInt32 chunk) {
    // In chunks the queue can hold, so that the stepped clock never runs
    // ahead of the encoder by more than the queue's second.
    while (cycles != 0) {
        const UInt32 step = cycles < chunk ? cycles : chunk;
        ASSERT_EQ(SimWorldAdvanceCycles(device, step), 0);
        Settle();
        cycles -= step;
    }
}

void CaptureFixture::Settle() {
    // Let the encoder drain the queue, then wait until it blocks with
    // nothing to take. An encoder that has ended (after error -7 or -8) takes
    // nothing more: its last event is that error, and the blocks the capture
    // still pushes stay queued.
    for (;;) {
        if (EncoderEnded()) return;
        pthread_mutex_lock(&mRecorder.mQueueMutex);
        const uint32_t held = mRecorder.mQueue.mDataSize;
        pthread_mutex_unlock(&mRecorder.mQueueMutex);
        if (held == 0) break;
        sched_yield();
    }
    SimWorldWaitIdle();
}

bool CaptureFixture::EncoderEnded() const {
    return mRecorder.mInputUnit.load() == nullptr || mEvents.HasError(kAudioDevErrCreateFile) ||
           mEvents.HasError(kAudioDevErrWriteFile);
}
