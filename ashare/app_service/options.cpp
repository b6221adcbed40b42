// Settings and the runtime file.
#include <cstdlib>
#include <string>

#include "ashare/app_service/app_service.hpp"
#include "tessary/cli/cli.hpp"
#include "tessary/pathx/pathx.hpp"

namespace ashare::app_service {

namespace json = tessary::json;
using tessary::pathx::join;

// Turns command-line arguments and environment variables into one ServiceOptions, then derives
// from it the local URLs and the path and JSON text of the runtime file. For each setting the
// option wins over the variable, and the variable over the default. The resolver receives the
// environment as a function, and service_options passes it one that reads the real process
// environment. The numeric settings live in one table that both the resolver and the range check
// walk. Resolving does not enforce ranges, so settings_range_failure has to run on the result
// before the numbers are relied on.
std::optional<std::string> option_value(std::span<const std::string> args, std::string_view name) {
  // The bound i + 1 keeps args[i + 1] valid and also copes with an empty span. A name in last
  // place has no value and counts as absent. The first occurrence wins, and its value is taken
  // even when it looks like an option: "--port --book-root x" gives "--book-root" as the port
  // text.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return std::nullopt;
}

namespace {

constexpr std::int64_t day_ms = 86400000;

// Row order decides which out-of-range setting is reported first.
constexpr NumericSetting settings_table[] = {
    {"--head-timeout-ms", "KESTRANE_HEAD_TIMEOUT_MS", "head timeout", &ServiceOptions::head_timeout_ms,
     default_head_timeout_ms, 1, day_ms},
    {"--body-read-timeout-ms", "KESTRANE_BODY_READ_TIMEOUT_MS", "body read timeout",
     &ServiceOptions::body_read_timeout_ms, default_body_read_timeout_ms, 1, day_ms},
    {"--body-timeout-ms", "KESTRANE_BODY_TIMEOUT_MS", "body timeout", &ServiceOptions::body_timeout_ms,
     default_body_timeout_ms, 1, day_ms},
    {"--idle-timeout-ms", "KESTRANE_IDLE_TIMEOUT_MS", "idle timeout", &ServiceOptions::idle_timeout_ms,
     default_idle_timeout_ms, 1, day_ms},
    {"--max-connections", "KESTRANE_MAX_CONNECTIONS", "connection cap", &ServiceOptions::max_connections,
     default_max_connections, 1, 1048576},
    {"--body-budget-bytes", "KESTRANE_BODY_BUDGET_BYTES", "body budget", &ServiceOptions::body_budget_bytes,
     default_body_budget_bytes, 1, std::int64_t{1} << 40},
};

std::string_view unit_of(const NumericSetting& s) {
  // The unit comes from the option's suffix, so renaming an option can change the failure message.
  if (s.option.ends_with("-ms")) return " milliseconds";
  if (s.option.ends_with("-bytes")) return " bytes";
  return "";
}

}  // namespace

std::span<const NumericSetting> numeric_settings() { return settings_table; }

std::optional<std::string> settings_range_failure(const ServiceOptions& options) {
  for (const NumericSetting& s : settings_table) {
    const std::int64_t value = options.*s.field;
    // Both bounds are allowed values. A head timeout of 0 gives "Kestrane head timeout must be
    // between 1 and 86400000 milliseconds".
    if (value < s.min || value > s.max)
      return "Kestrane " + std::string(s.label) + " must be between " + std::to_string(s.min) + " and " +
             std::to_string(s.max) + std::string(unit_of(s));
  }
  return std::nullopt;
}

std::int32_t port_from_text(std::string_view text) {
  const std::optional<std::int32_t> value = tessary::cli::parse_int32(text);
  return value ? *value : default_port;
}

ServiceOptions resolve_service_options(std::span<const std::string> args, const Environment& environment,
                                       std::string_view current_directory) {
  auto setting = [&](std::string_view option, std::string_view variable) -> std::optional<std::string> {
    // Tests presence, not content: an empty option value still hides the variable.
    if (auto value = option_value(args, option)) return value;
    return environment(variable);
  };
  ServiceOptions o;
  // Must be settled before the book root and runner, whose defaults are built on it, just as the
  // pack root precedes the invocation policy.
  o.workspace_root = setting("--workspace-root", "PALVARO_WORKSPACE_ROOT").value_or(std::string(current_directory));
  o.book_root = setting("--book-root", "KESTRANE_BOOK_ROOT").value_or(join(o.workspace_root, ".palvaro/books/kestrane"));
  // The default pack root follows the current directory, not the workspace.
  o.pack_root = setting("--pack-root", "KESTRANE_PACK_ROOT").value_or(join(current_directory, "tolvane"));
  o.runner = setting("--harrowick-runner", "HARROWICK_PACK_RUNNER")
                 .value_or(join(o.workspace_root, ".palvaro/products/harrowick/bin/pack_workflow_runner"));
  o.invocation_policy = setting("--invocation-policy", "KESTRANE_INVOCATION_POLICY")
                            .value_or(join(o.pack_root, "policies/harrowick-invocation-policy.json"));
  // An unusable option text is not replaced by the variable: the first source
  // present gives the text, and only then is it parsed.
  o.port = port_from_text(setting("--port", "KESTRANE_PORT").value_or("4317"));
  // As with the port: the first source present gives the text, a text that
  // is no integer gives the default, and the range is the main's to check.
  for (const NumericSetting& s : settings_table) {
    const std::optional<std::string> text = setting(s.option, s.variable);
    const std::optional<std::int64_t> value = text ? tessary::cli::parse_integer(*text) : std::nullopt;
    // An absent text and an unparsable one both end here as the default, while a parsed 0 is
    // stored unchanged.
    o.*s.field = value.value_or(s.default_value);
  }
  return o;
}

ServiceOptions service_options(std::span<const std::string> args) {
  const Environment environment = [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a null-terminated name, which a string_view does not guarantee, hence the
    // temporary string.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return resolve_service_options(args, environment, tessary::pathx::current_directory().value_or("."));
}

std::string service_url(std::int32_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string app_url(std::int32_t port) { return service_url(port) + std::string(app_path); }

std::string runtime_directory(const ServiceOptions& options) { return join(options.workspace_root, ".palvaro/pack-apps"); }

std::string runtime_file_path(const ServiceOptions& options) { return join(runtime_directory(options), "kestrane.json"); }

std::string runtime_document_text(const ServiceOptions& options) {
  PackAppRuntime doc;
  doc.app_url = app_url(options.port);
  doc.service_url = service_url(options.port);
  return json::write_indented(json::to_json(doc), 2) + "\n";
}

}  // namespace ashare::app_service
