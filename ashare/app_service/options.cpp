// Settings and the runtime file.
#include <cstdlib>
#include <string>

#include "ashare/app_service/app_service.hpp"
#include "tessary/cli/cli.hpp"
#include "tessary/pathx/pathx.hpp"

namespace ashare::app_service {

namespace json = tessary::json;
using tessary::pathx::join;

std::optional<std::string> option_value(std::span<const std::string> args, std::string_view name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return std::nullopt;
}

std::int32_t port_from_text(std::string_view text) {
  const std::optional<std::int32_t> value = tessary::cli::parse_int32(text);
  return value ? *value : default_port;
}

ServiceOptions resolve_service_options(std::span<const std::string> args, const Environment& environment,
                                       std::string_view current_directory) {
  auto setting = [&](std::string_view option, std::string_view variable) -> std::optional<std::string> {
    if (auto value = option_value(args, option)) return value;
    return environment(variable);
  };
  ServiceOptions o;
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
  return o;
}

ServiceOptions service_options(std::span<const std::string> args) {
  const Environment environment = [](std::string_view name) -> std::optional<std::string> {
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
  json::Value doc{json::Object{}};
  doc.set("contract", "palvaro.pack-app-runtime.v1");
  doc.set("pack_id", pack_id);
  doc.set("app_url", app_url(options.port));
  doc.set("service_url", service_url(options.port));
  return json::write_indented(doc, 2) + "\n";
}

}  // namespace ashare::app_service
