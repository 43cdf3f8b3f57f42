// Runs a program to completion with captured output, for process-level tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string cwd;  // empty: the test's working directory
  // Environment changes over the test's own environment; nullopt removes a variable.
  std::map<std::string, std::optional<std::string>> env;
  int timeout_ms = 30000;  // bound for "must exit by itself"; the child is killed after it
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A fresh empty directory under the system's temporary directory, removed on destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()/name (creating parent directories); returns the full path.
  std::string write(const std::string& name, const std::string& content) const;

private:
  std::string path_;
};

std::string read_file(const std::string& path);

}  // namespace ostrel::test
