/*
 * Tests probe_upstream, which makes a TCP connection to an address and writes one log line with
 * the outcome, and probe_address, which derives that host:port address from an upstream URL.
 * run_probe runs a single probe to completion on a private io_context while a LogCapture collects
 * its lines. The cases cover a refused port, an address that cannot be parsed, a listening peer,
 * and a listener that drops connection attempts.
 */
#include "server/probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/log_capture.hpp"
#include "support/scripted_peer.hpp"

namespace ostrel::server {
namespace {

// Runs one probe to its end on this thread and returns the log lines it wrote.
std::vector<std::string> run_probe(const std::string& address, std::chrono::milliseconds limit) {
  test::LogCapture log;
  boost::asio::io_context ctx;
  probe_upstream(ctx.get_executor(), address, limit);
  ctx.run();  // returns when the detached task has ended
  return log.lines();
}

int connect_with_timeout(std::uint16_t port, int timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The timeout is given in microseconds, so 100 ms becomes 100000; it must stay below one second
  // because the seconds field is 0.
  timeval tv{0, timeout_ms * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

TEST(ProbeTest, RefusedUnparsableAndReachable) {
  test::ScriptedPeer peer;
  std::uint16_t closed_port;
  {
    test::ScriptedPeer gone;
    closed_port = gone.port();
  }
  struct Case {
    std::string address;
    std::string line;
  };
  const Case cases[] = {
      {fmt::format("127.0.0.1:{}", closed_port),
       fmt::format("TCP probe 127.0.0.1:{} → unreachable: Connection refused", closed_port)},
      {"no port here", "TCP probe no port here → unreachable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto lines = run_probe(c.address, std::chrono::seconds(5));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
  }
  const auto reachable = run_probe(fmt::format("127.0.0.1:{}", peer.port()), std::chrono::seconds(5));
  ASSERT_EQ(reachable.size(), 1u);
  EXPECT_NE(reachable[0].find(fmt::format("TCP probe 127.0.0.1:{} → reachable", peer.port())),
            std::string::npos);
  // The reachable probe only connects, so the peer records no request.
  EXPECT_EQ(peer.received().size(), 0u) << "the probe sends nothing";
}

TEST(ProbeTest, AListenerThatDropsConnectionAttemptsTimesOut) {
  // A listener whose accept queue is full drops new connection attempts.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) fillers.push_back(connect_with_timeout(port, 100));

  const auto lines = run_probe(fmt::format("127.0.0.1:{}", port), std::chrono::milliseconds(300));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(fmt::format("TCP probe 127.0.0.1:{} → timed out (5s)", port)),
            std::string::npos)
      << lines[0];
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

// A missing port becomes 443, also for plain http and for URLs without a scheme. An explicit port
// is kept, and IPv6 hosts keep their brackets.
TEST(ProbeTest, AddressOfTheUpstreamUrl) {
  struct Case {
    std::string_view url;
    std::string_view address;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "api.example.com:443"},
      {"http://api.example.com/v1", "api.example.com:443"},
      {"api.example.com", "api.example.com:443"},
      {"https://api.example.com:8443/v1", "api.example.com:8443"},
      {"http://127.0.0.1:9000/v1", "127.0.0.1:9000"},
      {"https://[::1]/v1", "[::1]:443"},
      {"https://[::1]:8443/v1", "[::1]:8443"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_address(c.url), c.address) << c.url;
}

}  // namespace
}  // namespace ostrel::server
