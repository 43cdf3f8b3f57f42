// Declares a fuzz target once for two uses: built with OSTREL_FUZZ_MAIN it is a
// libFuzzer entry point; built into the test suite it registers itself so that
// its committed corpus (fuzz/corpus/<name>/) is replayed as a regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace ostrel::fuzz {

using TargetFn = int (*)(const std::uint8_t* data, std::size_t size);

inline std::map<std::string, TargetFn>& registry() {
  static std::map<std::string, TargetFn> targets;
  return targets;
}

struct Registrar {
  Registrar(const char* name, TargetFn fn) { registry().emplace(name, fn); }
};

}  // namespace ostrel::fuzz

#ifdef OSTREL_FUZZ_MAIN
#define OSTREL_FUZZ_ENTRY(name)                                                       \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return ostrel_fuzz_##name(data, size);                                            \
  }
#else
#define OSTREL_FUZZ_ENTRY(name) \
  static const ::ostrel::fuzz::Registrar ostrel_fuzz_registrar_##name(#name, &ostrel_fuzz_##name);
#endif

// Usage: OSTREL_FUZZ_TARGET(request_reader) { ...; return 0; }  (data, size in scope)
#define OSTREL_FUZZ_TARGET(name)                                            \
  static int ostrel_fuzz_##name(const std::uint8_t* data, std::size_t size); \
  OSTREL_FUZZ_ENTRY(name)                                                   \
  static int ostrel_fuzz_##name(const std::uint8_t* data, std::size_t size)
