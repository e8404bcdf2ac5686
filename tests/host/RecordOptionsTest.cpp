// The command line of "kesto record": what it accepts, and for each kind of
// mistake status 2 and a sentence that names the option and what it takes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/RecordOptions.h"

namespace {

// Turns a command line written as text into words, runs ParseRecordOptions over them and compares
// the status, the options and the two texts it leaves. Parse does the running for each test; its
// streams are held in memory, so nothing reaches the terminal. Status -1 means the options were
// accepted, 0 that help was asked for and 2 that the line was refused. The refused lines are rows
// of a table run by one parameterized test. Parse runs many times in one process, so the checks
// hold only if the parser starts at the first word on each call.
struct Parsed {
    // Shared, so that copying or assigning a Parsed never copies the strings themselves. The char
    // pointers in options would otherwise be left pointing into words that had gone.
    std::shared_ptr<std::vector<std::string>> words;  // what the options point into
    int status;
    RecordOptions options;
    std::string out;
    std::string err;
};

// Splits on spaces; '_' stands for an empty word.
Parsed Parse(const std::string& line) {
    Parsed p;
    // The first word takes the place of the program name, which getopt_long skips.
    p.words = std::make_shared<std::vector<std::string>>(1, "record");
    std::vector<std::string>& words = *p.words;
    std::istringstream in(line);
    std::string w;
    while (in >> w) words.push_back(w == "_" ? "" : w);
    // Pointers are taken only once all words are in, because push_back may move the strings to new
    // storage. For an empty word, &word[0] is the terminating null, so the parser sees an empty
    // argument and not a missing one.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    char* outText = nullptr;
    char* errText = nullptr;
    size_t outSize = 0, errSize = 0;
    FILE* out = open_memstream(&outText, &outSize);
    FILE* err = open_memstream(&errText, &errSize);
    // The count comes from words and not from argv, which is one longer because of the closing
    // null pointer.
    p.status = ParseRecordOptions(static_cast<int>(words.size()), argv.data(), p.options, out, err);
    // open_memstream sets the text pointers and sizes when the stream is flushed or closed, so
    // both streams are closed before the texts are read. A stream nobody wrote to still gives an
    // empty string. The buffers belong to the caller, hence the free calls after copying.
    fclose(out);
    fclose(err);
    p.out = outText;
    p.err = errText;
    free(outText);
    free(errText);
    return p;
}

// name becomes part of a test name, so it must be unique and made of letters, digits or
// underscores. says may be just a part of the message.
struct BadLine {
    const char* name;
    const char* line;
    const char* says;
};
// The case's own name, for the test's parameter shown in the test list.
void PrintTo(const BadLine& c, std::ostream* os) { *os << c.name; }

class BadCommandLine : public ::testing::TestWithParam<BadLine> {};

TEST_P(BadCommandLine, EndsWithStatusTwoAndSaysWhy) {
    Parsed p = Parse(GetParam().line);
    EXPECT_EQ(p.status, 2);
    EXPECT_NE(p.err.find(GetParam().says), std::string::npos) << p.err;
    // rfind from position 0 can match only at the very start, so this demands the prefix and not
    // merely its presence.
    EXPECT_EQ(p.err.rfind("kesto record: ", 0), 0u) << p.err;
    EXPECT_EQ(p.out, "");
}

// Rows sit just outside a limit where there is one: rates 7999 and 48001 against 8000 to 48000,
// bit rates 7 and 321 against 8 to 320. The row with "-s -5" also shows that a word starting with
// a dash is taken as the value when an option is waiting for one.
const BadLine kBadLines[] = {
    {"UnknownLong", "--bogus", "unknown option '--bogus'"},
    {"UnknownShort", "-x", "unknown option '-x'"},
    {"MissingValueLong", "--folder", "--folder needs a value"},
    {"MissingValueShort", "-d", "--device needs a value"},
    {"ValueForAFlag", "--system=yes", "--system takes no value"},
    {"ValueForHelp", "--help=1", "--help takes no value"},
    {"StrayArgument", "--system extra", "unexpected argument 'extra'"},
    {"VolumeAbove", "--volume 250", "--volume '250' is not a volume from 0 to 200"},
    {"VolumeBelow", "--volume=-1", "--volume '-1' is not a volume from 0 to 200"},
    {"RateAbove", "--rate 96000", "--rate '96000' is not a rate from 8000 to 48000 Hz"},
    {"RateJustAbove", "-r 48001", "--rate '48001' is not a rate"},
    {"RateJustBelow", "--rate=7999", "--rate '7999' is not a rate"},
    {"RateNotANumber", "-r 44.1k", "--rate '44.1k' is not a rate"},
    {"BitRateAbove", "--bitrate 321", "--bitrate '321' is not a bit rate from 8 to 320 kbit/s"},
    {"BitRateBelow", "-b 7", "--bitrate '7' is not a bit rate"},
    {"SilenceWithUnit", "--silence 2s", "--silence '2s' is not 0 or more milliseconds"},
    {"SilenceNegative", "-s -5", "--silence '-5' is not 0 or more milliseconds"},
    {"SecondsZero", "--seconds 0", "--seconds '0' is not a number of seconds greater than 0"},
    {"SecondsText", "-t abc", "--seconds 'abc' is not a number of seconds"},
    {"SecondsInfinite", "-t inf", "--seconds 'inf' is not a number of seconds"},
    {"SpeedText", "--speed abc", "--speed 'abc' is not a factor greater than 0"},
    {"ExtUnknown", "--ext flac", "--ext 'flac' is not a file type: mp3, m4a or wav"},
    {"ExtEmpty", "--ext _", "--ext '' is not a file type"},
    {"ExtTooShort", "-e mp", "--ext 'mp' is not a file type"},
    {"ExtWithDot", "-e .mp3", "--ext '.mp3' is not a file type"},
    {"ExtOtherShort", "--ext=ogg", "--ext 'ogg' is not a file type"},
    {"EmptyDevice", "--device _", "--device '' is not a device name"},
    {"EmptyFolder", "-o _", "--folder '' is not a folder"},
    {"EmptyPicture", "--overview _", "--overview '' is not a file name for the picture"},
    {"DeviceAndSystem", "--device X --system", "--device and --system exclude each other"},
};

// Without the name function the cases would be listed by index, and inserting a row would renumber
// those after it.
INSTANTIATE_TEST_SUITE_P(Lines, BadCommandLine, ::testing::ValuesIn(kBadLines),
                         [](const ::testing::TestParamInfo<BadLine>& info) { return std::string(info.param.name); });

TEST(RecordOptionsTest, ValuesInEveryFormAndAtTheLimits) {
    // With the two lines below, this reaches both ends of each closed range: rate 8000 and 48000,
    // bit rate 8 and 320, volume 0 and 200.
    Parsed p = Parse("-d Mic -f /tmp -e MP3 -r 8000 -b 320 -s 0 -t 1.5 --volume=200 --speed=2.5 --overview=o.png");
    ASSERT_EQ(p.status, -1) << p.err;
    EXPECT_STREQ(p.options.device, "Mic");
    EXPECT_STREQ(p.options.folder, "/tmp");
    EXPECT_STREQ(p.options.ext, "mp3") << "stored in lower case";
    EXPECT_EQ(p.options.rate, 8000);
    EXPECT_EQ(p.options.bitrate, 320);
    EXPECT_EQ(p.options.silence, 0);
    EXPECT_DOUBLE_EQ(p.options.seconds, 1.5);
    EXPECT_EQ(p.options.volume, 200);
    EXPECT_DOUBLE_EQ(p.options.speed, 2.5);
    EXPECT_STREQ(p.options.overview, "o.png");
    EXPECT_EQ(p.err, "");

    p = Parse("--folder=rec --ext=Wav --rate=48000 --bitrate 8 --silence=2000 --system --sample --verbose");
    ASSERT_EQ(p.status, -1) << p.err;
    EXPECT_STREQ(p.options.folder, "rec");
    EXPECT_STREQ(p.options.ext, "wav");
    EXPECT_EQ(p.options.rate, 48000);
    EXPECT_EQ(p.options.bitrate, 8);
    EXPECT_EQ(p.options.silence, 2000);
    EXPECT_TRUE(p.options.system && p.options.sample && p.options.verbose);

    // Only folder and volume are given, so the type and the rate read below must be defaults and
    // not values left from the lines before.
    p = Parse("-o out --volume 0");
    ASSERT_EQ(p.status, -1) << p.err;
    EXPECT_STREQ(p.options.folder, "out");
    EXPECT_EQ(p.options.volume, 0);
    EXPECT_STREQ(p.options.ext, "mp3") << "the default";
    EXPECT_EQ(p.options.rate, 44100);
}

TEST(RecordOptionsTest, OptionsWithoutEffectOnADeviceAreWarnedAbout) {
    struct Case {
        const char* line;
        const char* warning;
    } cases[] = {
        {"--device Mic --sample", "--sample keeps samples of system-output recordings only"},
        {"--device Mic --play x.wav", "a recording of \"Mic\" does not capture"},
        {"--sample", nullptr},
        {"--play x.wav", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Parsed p = Parse(c.line);
        EXPECT_EQ(p.status, -1) << "a warning, not a refusal";
        if (c.warning == nullptr) {
            // An empty text and not just a missing warning: these lines must give no message at
            // all.
            EXPECT_EQ(p.err, "");
        } else {
            EXPECT_EQ(p.err.rfind("kesto record: warning: ", 0), 0u) << p.err;
            EXPECT_NE(p.err.find(c.warning), std::string::npos) << p.err;
        }
    }
}

TEST(RecordOptionsTest, HelpToStdoutTellsWhatSplittingLeavesOut) {
    Parsed p = Parse("--bogus-later-never-read -h");
    // getopt_long reads in order: the unknown option comes first.
    EXPECT_EQ(p.status, 2);
    p = Parse("-h --bogus");
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.out.rfind("Usage: kesto record", 0), 0u);
    // Each phrase is searched for by itself, so their order in the help is free, but a line break
    // put inside one makes the search fail.
    for (const char* words : {"-d, --device NAME", "-o, -f, --folder DIR", "-e, --ext TYPE", "-r, --rate HZ",
                              "-b, --bitrate KBPS", "-s, --silence MS", "-t, --seconds N", "from -10 to +10",
                              "a pause shorter than MS is cut out", "first block of sound after", "any pause is not written either",
                              "not resampled", "skips cycles", "SIGHUP", "--overview PNG"})
        EXPECT_NE(p.out.find(words), std::string::npos) << words;
}

}  // namespace
