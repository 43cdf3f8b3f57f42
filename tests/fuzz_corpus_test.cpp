// Replays every committed fuzz corpus through its target: inputs that once
// crashed or found new paths stay fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../fuzz/fuzz_target.hpp"

namespace {

// Reads the file through its stream buffer up to end of file, with no newline translation because
// of binary mode, so each corpus input reaches the target byte for byte.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each registered target must have a directory named after it under fuzz/corpus. Every regular
// file in that directory is fed to the target, which must return 0. The scoped traces put the
// target and file name on any failure.
TEST(FuzzCorpus, EveryTargetReplaysItsCorpus) {
  const std::filesystem::path root = std::filesystem::path(OSTREL_SOURCE_DIR) / "fuzz" / "corpus";
  for (const auto& [name, fn] : ostrel::fuzz::registry()) {
    SCOPED_TRACE(name);
    const auto dir = root / name;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no corpus for " << name;
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      // Subdirectories and other non-regular entries are skipped and do not count toward replayed.
      if (!entry.is_regular_file()) continue;
      SCOPED_TRACE(entry.path().filename().string());
      auto bytes = read_bytes(entry.path());
      EXPECT_EQ(fn(bytes.data(), bytes.size()), 0);
      ++replayed;
    }
    // Without this check, a directory holding only subdirectories, or nothing at all, would pass
    // while replaying nothing.
    EXPECT_GT(replayed, 0u) << "empty corpus for " << name;
  }
}

}  // namespace
