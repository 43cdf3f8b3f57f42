/*
 * Maps each ErrorKind to a fixed name, display prefix, HTTP status and code through one table
 * indexed by the enum, and renders an Error's payload variant three ways: display text, debug text
 * and a flattened list of cause texts. into_response combines the code, display text and status
 * into a JSON error body.
 */
#include "error/error.hpp"

#include "types/json_writer.hpp"

namespace ostrel {

namespace {

struct KindInfo {
  std::string_view name;
  std::string_view prefix;  // display text before the payload
  unsigned status;
  std::string_view code;
};

// Indexed by ErrorKind.
constexpr KindInfo kKinds[] = {
    {"Config", "Configuration error: ", 500, "CONFIG_ERROR"},
    {"Http", "HTTP request error: ", 502, "HTTP_ERROR"},
    {"Json", "JSON error: ", 400, "JSON_ERROR"},
    {"Llm", "LLM inference error: ", 502, "LLM_ERROR"},
    {"Intent", "Intent classification error: ", 500, "INTENT_ERROR"},
    {"Image", "Image processing error: ", 422, "IMAGE_ERROR"},
    {"Io", "IO error: ", 500, "IO_ERROR"},
    {"Timeout", "Timeout error: ", 504, "TIMEOUT_ERROR"},
    {"InvalidRequest", "Invalid request: ", 400, "INVALID_REQUEST"},
    {"Upstream", "Upstream error: ", 502, "UPSTREAM_ERROR"},
    {"Routing", "Routing error: ", 500, "ROUTING_ERROR"},
    {"ToolExecution", "Tool execution error: ", 500, "TOOL_EXECUTION_ERROR"},
};

// Rows must follow the order of ErrorKind's enumerators: Io is the seventh enumerator, so it reads
// the seventh row, status 500.
const KindInfo& info(ErrorKind k) { return kKinds[static_cast<std::size_t>(k)]; }

// The trailing return covers values outside the seven enumerators.
std::string_view http_kind_name(HttpError::Kind k) {
  switch (k) {
    case HttpError::Kind::Builder: return "Builder";
    case HttpError::Kind::Connect: return "Connect";
    case HttpError::Kind::Timeout: return "Timeout";
    case HttpError::Kind::Request: return "Request";
    case HttpError::Kind::Body: return "Body";
    case HttpError::Kind::Decode: return "Decode";
    case HttpError::Kind::Cancelled: return "Cancelled";
  }
  return "Request";
}

}  // namespace

// Renders, for example, Connect { message: "...", source: "..." } with one source entry per cause.
std::string HttpError::debug() const {
  std::string out = fmt::format("{} {{ message: {}", http_kind_name(kind), debug_quote(message));
  for (const auto& c : causes) out += fmt::format(", source: {}", debug_quote(c));
  out += " }";
  return out;
}

std::string_view kind_name(ErrorKind kind) { return info(kind).name; }

std::string_view Error::message() const {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return {};
}

// HttpError and JsonError contribute only their message, ConfigError and IoError their own display
// text, so the result is the kind's prefix followed by that text.
std::string Error::display() const {
  std::string out(info(kind_).prefix);
  std::visit(
      [&out](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::string>) out += p;
        else if constexpr (std::is_same_v<P, HttpError> || std::is_same_v<P, JsonError>) out += p.message;
        else out += p.display();
      },
      payload_);
  return out;
}

std::string Error::debug() const {
  std::string inner = std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        // HttpError, IoError and ConfigError supply their own debug renderings, which are wrapped
        // as Kind(...).
        if constexpr (std::is_same_v<P, std::string>) return debug_quote(p);
        else if constexpr (std::is_same_v<P, JsonError>) return debug_quote(p.message);
        else return p.debug();
      },
      payload_);
  return fmt::format("{}({})", info(kind_).name, inner);
}

// Nearest first: the wrapped error's own text, then its chain; HttpError appends its stored
// causes, while the last branch, ConfigError, recurses through its own causes.
std::vector<std::string> Error::causes() const {
  return std::visit(
      [](const auto& p) -> std::vector<std::string> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::string>) {
          return {};
        } else if constexpr (std::is_same_v<P, JsonError>) {
          return {p.message};
        } else if constexpr (std::is_same_v<P, HttpError>) {
          std::vector<std::string> out{p.message};
          out.insert(out.end(), p.causes.begin(), p.causes.end());
          return out;
        } else if constexpr (std::is_same_v<P, IoError>) {
          return {p.display()};
        } else {
          std::vector<std::string> out{p.display()};
          auto below = p.causes();
          out.insert(out.end(), below.begin(), below.end());
          return out;
        }
      },
      payload_);
}

unsigned Error::status() const { return info(kind_).status; }
std::string_view Error::code() const { return info(kind_).code; }

// The message field carries the display text, so it includes the kind's prefix.
ErrorResponse into_response(const Error& error) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("error").begin_object();
  w.key("code").string(error.code());
  w.key("message").string(error.display());
  w.end_object().end_object();
  return {error.status(), std::move(body)};
}

}  // namespace ostrel
