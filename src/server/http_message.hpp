// Protocol-neutral HTTP request and response records shared by the HTTP/1.1
// and HTTP/2 front ends and the handlers. No networking types here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::server {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  // The value of the first field with this name, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive comparison.
bool iequals(std::string_view a, std::string_view b);

// The standard reason phrase of a status code ("Unauthorized"), or
// "<unknown status code>".
std::string_view reason_phrase(unsigned status);

struct HttpRequest {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;

  // The target without its query string.
  std::string_view path() const;
};

struct HttpResponse {
  unsigned status = 200;
  Headers headers;
  std::string body;

  // A compact JSON answer: status, "content-type: application/json", body.
  static HttpResponse json(unsigned status, std::string body);
  // A plain-text answer: "content-type: text/plain; charset=utf-8".
  static HttpResponse text(unsigned status, std::string body);
  // An answer with no body and no content type.
  static HttpResponse empty(unsigned status);
};

}  // namespace ostrel::server
