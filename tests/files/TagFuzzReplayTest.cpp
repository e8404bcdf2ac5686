// The fuzzer's seed corpus (fuzz/corpus) replayed through the fuzz target in
// the normal suite: every input must keep the target's properties, so an
// input that once broke the rewriter stays a regression case here once it
// is added to the corpus. The target aborts on a failed property.
#include <stdint.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/FileTools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(TagFuzzReplay, SeedCorpusKeepsTheProperties) {
    std::string folder = std::string(KESTO_SOURCE_DIR) + "/fuzz/corpus";
    size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::vector<unsigned char> bytes = filetest::ReadBytes(entry.path().string());
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
        ++replayed;
    }
    EXPECT_GT(replayed, 0u);
}

}  // namespace
