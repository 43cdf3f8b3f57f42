/*
 * Tests stats_report_body, which turns booked statistics and the report settings into one JSON
 * body. Each case books through the Stats record_* methods or by writing fields directly. It then
 * parses the body with simdjson and reads every counter by JSON pointer. The tests also check that
 * keys are sorted at every level, that derived totals are the sums of their parts, and that sums
 * wrap at 64 bits. The SharedStats tests take the report from a locked SharedStats and a
 * SharedCounter, including while writer threads keep booking.
 */
#include "server/stats.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"

namespace ostrel::server {
namespace {

// Fields in order: upstream URL, local model endpoint, image pipeline enabled (true), tool
// execution enabled (false). The fresh-state body shows all four under their report keys.
const StatsReportSettings kSettings{"https://api.example.com/v1",
                                    "http://127.0.0.1:8081/v1/chat/completions", true, false};

// Checks that the keys of every object in `el` come in strictly increasing byte order.
void expect_sorted_keys(simdjson::dom::element el, const std::string& where) {
  // Only objects are walked, so keys inside arrays are not checked. The strict less-than also
  // fails on a repeated key.
  if (el.is_object()) {
    std::string_view previous;
    bool first = true;
    for (auto [key, value] : el.get_object()) {
      if (!first) EXPECT_LT(previous, key) << "in " << where;
      first = false;
      previous = key;
      expect_sorted_keys(value, where + "/" + std::string(key));
    }
  }
}

// On a missing pointer or a non-integer value this records a failure and returns 0. The EXPECT on
// the error is therefore what catches an absent counter whose expected value is 0.
std::uint64_t at(simdjson::dom::element root, const char* pointer) {
  std::uint64_t v = 0;
  auto err = root.at_pointer(pointer).get(v);
  EXPECT_EQ(err, simdjson::SUCCESS) << pointer;
  return v;
}

// Compared as an exact string, so this also fixes the key order, the absence of whitespace and the
// empty per_model object.
TEST(StatsReport, FreshStateReportsZerosAndSettings) {
  EXPECT_EQ(stats_report_body(Stats{}, 0, kSettings),
            R"({"image_pipeline_enabled":true,)"
            R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
            R"("stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
            R"("local":{"input_tokens_estimated":0,"requests":0},)"
            R"("local_llm":"http://127.0.0.1:8081/v1/chat/completions","per_model":{},)"
            R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
            R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,)"
            R"("stream_requests":0,"total_input_tokens":0,"total_output_tokens":0,)"
            R"("total_tokens":0},"requests_processed":0,"tool_execution_enabled":false,)"
            R"("upstream":"https://api.example.com/v1"})");
}

struct BookingCase {
  const char* name;
  std::function<void(Stats&)> book;
  // Listed values are checked exactly, and every pointer in kAllCounters that is not listed must
  // read 0.
  std::vector<std::pair<const char*, std::uint64_t>> expected;  // pointers not listed are 0
};

// Every numeric pointer of the report outside "per_model"; each case lists the
// ones it expects to be non-zero, all others must stay 0.
const char* const kAllCounters[] = {
    "/llm/input_tokens",
    "/llm/output_tokens",
    "/llm/requests",
    "/llm/stream_input_tokens",
    "/llm/stream_output_tokens",
    "/llm/stream_requests",
    "/llm/total_tokens",
    "/local/input_tokens_estimated",
    "/local/requests",
    "/remote/bypass_requests",
    "/remote/input_tokens",
    "/remote/output_tokens",
    "/remote/requests",
    "/remote/stream_input_tokens",
    "/remote/stream_mid_errors",
    "/remote/stream_output_tokens",
    "/remote/stream_requests",
    "/remote/total_input_tokens",
    "/remote/total_output_tokens",
    "/remote/total_tokens",
};

// Each case starts from a fresh Stats, so a counter moved by one case cannot leak into the next.
TEST(StatsReport, EachBookingMovesItsCountersAndSums) {
  const BookingCase cases[] = {
      {"record_llm",
       [](Stats& s) { s.record_llm("m", 10, 5); },
       {{"/llm/requests", 1},
        {"/llm/input_tokens", 10},
        {"/llm/output_tokens", 5},
        {"/llm/total_tokens", 15},
        {"/per_model/m/requests", 1},
        {"/per_model/m/input_tokens", 10},
        {"/per_model/m/output_tokens", 5},
        {"/per_model/m/total_tokens", 15}}},
      {"record_remote",
       [](Stats& s) { s.record_remote("m", 7, 3); },
       {{"/remote/requests", 1},
        {"/remote/input_tokens", 7},
        {"/remote/output_tokens", 3},
        {"/remote/total_input_tokens", 7},
        {"/remote/total_output_tokens", 3},
        {"/remote/total_tokens", 10},
        {"/per_model/m/requests", 1},
        {"/per_model/m/input_tokens", 7},
        {"/per_model/m/output_tokens", 3},
        {"/per_model/m/total_tokens", 10}}},
      {"upstream stream with usage",
       [](Stats& s) {
         // record_stream only counts the request. The tokens are added by hand below, as the
         // stream tap would add them.
         s.record_stream("m");
         // What the event-stream tap adds when the final event reports usage.
         s.remote_stream_input_tokens += 100;
         s.remote_stream_output_tokens += 20;
         // model_entry gives the per-model entry for "m" by reference, so these additions show up
         // under /per_model/m. Its total is 100 + 20 = 120.
         s.model_entry("m").input_tokens += 100;
         s.model_entry("m").output_tokens += 20;
       },
       {{"/remote/stream_requests", 1},
        {"/remote/stream_input_tokens", 100},
        {"/remote/stream_output_tokens", 20},
        {"/remote/total_input_tokens", 100},
        {"/remote/total_output_tokens", 20},
        {"/remote/total_tokens", 120},
        {"/per_model/m/stream_requests", 1},
        {"/per_model/m/input_tokens", 100},
        {"/per_model/m/output_tokens", 20},
        {"/per_model/m/total_tokens", 120}}},
      {"local model stream with usage",
       [](Stats& s) {
         // No per-model tokens are added here, so the entry shows only stream_requests 1. The llm
         // total still includes the stream tokens: 30 + 4 = 34.
         s.record_llm_stream("m");
         s.llm_stream_input_tokens += 30;
         s.llm_stream_output_tokens += 4;
       },
       {{"/llm/stream_requests", 1},
        {"/llm/stream_input_tokens", 30},
        {"/llm/stream_output_tokens", 4},
        {"/llm/total_tokens", 34},
        {"/per_model/m/stream_requests", 1}}},
      {"bypassed request with usage",
       [](Stats& s) {
         // A bypass counts as a per-model request but leaves /remote/requests at 0. Its tokens go
         // into the plain remote input and output counters.
         s.record_bypass("m");
         s.remote_input_tokens += 8;
         s.remote_output_tokens += 2;
         s.model_entry("m").input_tokens += 8;
         s.model_entry("m").output_tokens += 2;
       },
       {{"/remote/bypass_requests", 1},
        {"/remote/input_tokens", 8},
        {"/remote/output_tokens", 2},
        {"/remote/total_input_tokens", 8},
        {"/remote/total_output_tokens", 2},
        {"/remote/total_tokens", 10},
        {"/per_model/m/requests", 1},
        {"/per_model/m/input_tokens", 8},
        {"/per_model/m/output_tokens", 2},
        {"/per_model/m/total_tokens", 10}}},
      {"local route and a broken stream",
       [](Stats& s) {
         // Only direct field writes, so no per-model entry is created and per_model must stay
         // empty.
         s.local_requests += 1;
         s.local_input_tokens_estimated += 42;
         s.stream_mid_errors += 1;
       },
       {{"/local/requests", 1},
        {"/local/input_tokens_estimated", 42},
        {"/remote/stream_mid_errors", 1}}},
      {"every llm source adds into the llm total",
       [](Stats& s) {
         // The llm total is 1 + 2 + 4 + 8 = 15. The per-model total is only 1 + 2 = 3, because the
         // stream tokens are not added to the entry.
         s.record_llm("m", 1, 2);
         s.llm_stream_input_tokens += 4;
         s.llm_stream_output_tokens += 8;
       },
       {{"/llm/requests", 1},
        {"/llm/input_tokens", 1},
        {"/llm/output_tokens", 2},
        {"/llm/stream_input_tokens", 4},
        {"/llm/stream_output_tokens", 8},
        {"/llm/total_tokens", 15},
        {"/per_model/m/requests", 1},
        {"/per_model/m/input_tokens", 1},
        {"/per_model/m/output_tokens", 2},
        {"/per_model/m/total_tokens", 3}}},
  };

  // One parser serves every case. Each parse invalidates the previous root, which is only used
  // inside its own iteration.
  simdjson::dom::parser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stats stats;
    c.book(stats);
    // A requests-processed value of 3 differs from every counter, so a mix-up between fields would
    // show.
    const std::string body = stats_report_body(stats, 3, kSettings);
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(body).get(root), simdjson::SUCCESS) << body;
    expect_sorted_keys(root, "");
    EXPECT_EQ(at(root, "/requests_processed"), 3u);
    // For each global counter, the wanted value is the listed one if present and 0 otherwise.
    for (const char* pointer : kAllCounters) {
      std::uint64_t want = 0;
      for (const auto& [p, v] : c.expected)
        if (std::string_view(p) == pointer) want = v;
      EXPECT_EQ(at(root, pointer), want) << pointer;
    }
    // Also checks the listed per-model pointers, which kAllCounters does not cover.
    for (const auto& [p, v] : c.expected) EXPECT_EQ(at(root, p), v) << p;
    // Per-model members not listed are 0 as well; a case that lists none books no entry.
    bool has_entry = false;
    // Any listed /per_model/ pointer means the case expects an entry for "m".
    for (const auto& [p, v] : c.expected)
      has_entry |= std::string_view(p).starts_with("/per_model/");
    if (!has_entry) {
      EXPECT_EQ(root["per_model"].get_object().size(), 0u);
      continue;
    }
    // The four stored per-model members are checked against the listed values or 0. total_tokens
    // is only checked where it is listed, at the loop above.
    for (const char* member : {"requests", "stream_requests", "input_tokens", "output_tokens"}) {
      const std::string pointer = std::string("/per_model/m/") + member;
      std::uint64_t want = 0;
      for (const auto& [p, v] : c.expected)
        if (pointer == p) want = v;
      EXPECT_EQ(at(root, pointer.c_str()), want) << pointer;
    }
  }
}

TEST(StatsReport, PerModelEntriesAreSharedByNameAndCaseSensitive) {
  Stats stats;
  // "Qwen" is booked twice, giving requests 2, input 1 + 2 = 3, output 1 + 2 = 3 and stream 0.
  // That is the {2, 3, 3, 0} expected below, in the order requests, input, output,
  // stream_requests.
  stats.record_llm("Qwen", 1, 1);
  stats.record_remote("Qwen", 2, 2);
  // Lower-case "qwen" gets its own entry, which is why there are four entries and not three.
  stats.record_stream("qwen");
  // The quote in this name has to be escaped in the body, or the parse below fails.
  stats.record_bypass("b\"name");
  stats.record_llm_stream("\xC3\xA4");  // ä sorts after every ASCII name
  ASSERT_EQ(stats.per_model.size(), 4u);
  EXPECT_EQ(stats.per_model.at("Qwen"), (ModelStats{2, 3, 3, 0}));
  EXPECT_EQ(stats.per_model.at("qwen"), (ModelStats{0, 0, 0, 1}));

  const std::string body = stats_report_body(stats, 0, kSettings);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_EQ(parser.parse(body).get(root), simdjson::SUCCESS) << body;
  expect_sorted_keys(root, "");
  std::vector<std::string> names;
  for (auto [key, value] : root["per_model"].get_object()) names.emplace_back(key);
  // Byte order: 'Q' (0x51) < 'b' (0x62) < 'q' (0x71) < 0xC3.
  EXPECT_EQ(names, (std::vector<std::string>{"Qwen", "b\"name", "qwen", "\xC3\xA4"}));
  // 3 input + 3 output tokens.
  EXPECT_EQ(at(root, "/per_model/Qwen/total_tokens"), 6u);
}

// remote_input_tokens of max plus stream input of 2 wraps to 1 in the total.
TEST(StatsReport, SumsWrapInUnsigned64BitArithmetic) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  Stats stats;
  stats.remote_input_tokens = kMax;
  stats.remote_stream_input_tokens = 2;
  const std::string body = stats_report_body(stats, kMax, kSettings);
  EXPECT_NE(body.find(R"("input_tokens":18446744073709551615)"), std::string::npos) << body;
  // The trailing comma pins the total as exactly 1, not the prefix of a longer number.
  EXPECT_NE(body.find(R"("total_input_tokens":1,)"), std::string::npos) << body;
  // The requests-processed value is printed in full, with no conversion that would lose digits.
  EXPECT_NE(body.find(R"("requests_processed":18446744073709551615)"), std::string::npos);
}

TEST(SharedStats, ReportReadsCounterAndStatistics) {
  SharedStats stats;
  SharedCounter counter;
  // increment returns the new count.
  EXPECT_EQ(counter.increment(), 1u);
  EXPECT_EQ(counter.increment(), 2u);
  // write runs the lambda on the guarded Stats, and snapshot hands back a Stats value to read.
  stats.write([](Stats& s) { s.record_llm("m", 10, 5); });
  EXPECT_EQ(stats.snapshot().llm_requests, 1u);

  // The requests-processed value comes from the counter (2), and the statistics come from the
  // SharedStats.
  const std::string body = stats_report_body(stats, counter, kSettings);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_EQ(parser.parse(body).get(root), simdjson::SUCCESS) << body;
  EXPECT_EQ(at(root, "/requests_processed"), 2u);
  EXPECT_EQ(at(root, "/llm/total_tokens"), 15u);
}

// The Config overload maps upstream_url, llm.endpoint and the two enabled flags into the same
// report fields that the settings carry.
TEST(SharedStats, ReportShowsTheConfiguredValues) {
  Config config;
  config.server.upstream_url = "https://upstream.example/v1";
  config.llm.endpoint = "http://127.0.0.1:9/v1/chat/completions";
  config.image_pipeline.enabled = false;
  config.tool_execution.enabled = true;
  SharedStats stats;
  SharedCounter counter;
  const std::string body = stats_report_body(stats, counter, config);
  EXPECT_NE(body.find(R"("image_pipeline_enabled":false,)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("local_llm":"http://127.0.0.1:9/v1/chat/completions",)"),
            std::string::npos);
  // tool_execution_enabled is followed directly by the last key, upstream, and the closing brace.
  EXPECT_NE(body.find(R"("tool_execution_enabled":true,"upstream":"https://upstream.example/v1"})"),
            std::string::npos);
}

// Reports taken while other threads book must each show one moment: the
// per-model entry and the global counters of the same bookings agree.
TEST(SharedStats, ReportsTakenDuringBookingsAreConsistent) {
  // Each write books one remote request (2 input, 1 output) and one stream request together. A
  // report is consistent only if it is taken wholly between writes.
  SharedStats stats;
  SharedCounter counter;
  constexpr int kWriters = 3;
  constexpr int kBookings = 2000;
  std::atomic<bool> done{false};

  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kBookings; ++i) {
        // The counter is bumped outside write, so requests_processed may differ from the remote
        // requests in a report and is not compared.
        counter.increment();
        stats.write([](Stats& s) {
          s.record_remote("m", 2, 1);
          s.record_stream("m");
        });
      }
    });
  }

  std::thread reader([&] {
    simdjson::dom::parser parser;
    // The reader keeps reporting until every writer has joined, so some reports race with the
    // bookings.
    while (!done.load()) {
      const std::string body = stats_report_body(stats, counter, kSettings);
      simdjson::dom::element root;
      // In this lambda an ASSERT failure only returns from the lambda, which ends the reader
      // thread.
      ASSERT_EQ(parser.parse(body).get(root), simdjson::SUCCESS);
      const std::uint64_t requests = at(root, "/remote/requests");
      EXPECT_EQ(at(root, "/remote/stream_requests"), requests);
      EXPECT_EQ(at(root, "/remote/input_tokens"), 2 * requests);
      // Total tokens = 2 input + 1 output per request. No stream tokens are ever booked.
      EXPECT_EQ(at(root, "/remote/total_tokens"), 3 * requests);
      // The per-model entry exists only after the first booking, so it is only read once requests
      // > 0.
      if (requests > 0) EXPECT_EQ(at(root, "/per_model/m/requests"), requests);
    }
  });

  for (auto& w : writers) w.join();
  // Set only after all writers finished, so the reader may still take reports of the final totals.
  done = true;
  reader.join();

  const Stats final_stats = stats.snapshot();
  // 3 writers × 2000 bookings = 6000.
  EXPECT_EQ(final_stats.remote_requests, std::uint64_t{kWriters * kBookings});
  EXPECT_EQ(final_stats.per_model.at("m").stream_requests, std::uint64_t{kWriters * kBookings});
  EXPECT_EQ(counter.get(), std::uint64_t{kWriters * kBookings});
}

}  // namespace
}  // namespace ostrel::server
