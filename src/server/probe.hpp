// The diagnostic reachability probe of the upstream host.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <string>

namespace ostrel::server {

// Starts a detached task on `ex` that opens one TCP connection to `address`
// ("host:port", the host a name or an IP address, IPv6 in brackets) within
// `limit` (covering name resolution) and logs one line: reachable, unreachable
// with the system's error text, or timed out. Returns at once.
void probe_upstream(const boost::asio::any_io_executor& ex, std::string address,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));

// The address the probe is given for an upstream base URL: its host with port
// 443, or with the URL's own port when it names one.
std::string probe_address(std::string_view upstream_url);

}  // namespace ostrel::server
