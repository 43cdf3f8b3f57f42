/*
 * Implements the out-of-line parts of the HTTP records: ASCII case-insensitive comparison,
 * first-match header lookup, the path without its query, and response builders that each add their
 * content-type field.
 */
#include "server/http_message.hpp"

#include <algorithm>

namespace ostrel::server {

// Only A–Z are folded, so bytes outside ASCII must match exactly; strings of different length fail
// before any byte is compared.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A linear scan in arrival order, so a repeated name yields its first value; the view stays valid
// while this Headers is unchanged.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

// With no '?', find gives npos and substr keeps the whole target; "/v1/x?a=1" gives "/v1/x".
std::string_view HttpRequest::path() const {
  std::string_view t(target);
  return t.substr(0, t.find('?'));
}

HttpResponse HttpResponse::json(unsigned status, std::string body) {
  HttpResponse r{status, {}, std::move(body)};
  r.headers.add("content-type", "application/json");
  return r;
}

HttpResponse HttpResponse::text(unsigned status, std::string body) {
  HttpResponse r{status, {}, std::move(body)};
  r.headers.add("content-type", "text/plain; charset=utf-8");
  return r;
}

HttpResponse HttpResponse::empty(unsigned status) { return {status, {}, {}}; }

}  // namespace ostrel::server
