// The service's own files outside the record book: the runtime file and the
// run listing's reads.
#include <algorithm>
#include <string>

#include "ashare/app_service/server.hpp"
#include "tessary/fs/fs.hpp"
#include "tessary/pathx/pathx.hpp"
#include "tessary/text/text.hpp"

namespace ashare::app_service {

namespace json = tessary::json;
namespace fs = tessary::fs;
using tessary::pathx::join;

namespace {

std::unexpected<AppServiceError> runtime_file_failed(std::string text) {
  return std::unexpected(AppServiceError{AppServiceError::Kind::RuntimeFile, std::move(text)});
}

std::unexpected<AppServiceError> listing_failed(std::string text) {
  return std::unexpected(AppServiceError{AppServiceError::Kind::RunListing, std::move(text)});
}

}  // namespace

std::expected<void, AppServiceError> write_runtime_config(const ServiceOptions& options) {
  if (auto made = fs::make_directories(runtime_directory(options), 0755); !made)
    return runtime_file_failed(made.error().text);
  if (auto written = fs::write_file_atomic(runtime_file_path(options), runtime_document_text(options), 0644); !written)
    return runtime_file_failed(written.error().text);
  return {};
}

std::expected<json::Array, AppServiceError> read_runs(std::string_view book_root) {
  const std::string runs = join(book_root, "records/runs");
  auto present = fs::path_exists(runs, fs::ThroughFile::Fails);
  if (!present) return listing_failed(present.error().text);
  if (!*present) return json::Array{};
  auto listed = fs::list_directory(runs);
  if (!listed) return listing_failed(listed.error().text);
  std::vector<std::string> names = std::move(*listed);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return tessary::text::compare_text(a, b) < 0; });

  json::Array entries;
  for (const std::string& name : names) {
    if (!name.ends_with(".json")) continue;
    auto request = book_store::read_quillory_record(book_root, "records/runs/" + name);
    if (!request) return listing_failed(request.error().text);
    if (!*request) continue;  // gone since the listing
    const json::Value& payload = (*request)->payload;
    const json::Value* run_id = payload.is_object() ? payload.find(json::key<&RunIdentity::run_id>) : nullptr;
    if (run_id != nullptr && run_id->is_string() && !run_id->as_string().empty()) {
      // The run id as stored in the request, neither trimmed nor taken from
      // the file name. Text read back from a file becomes part of a path only
      // as an identity the book would write: a foreign one (a NUL byte would
      // name another file) fails the listing, as a refused path does.
      const std::string id(run_id->as_string());
      if (auto ok = book_store::validate_identity("run_id", id); !ok) return listing_failed(name + ": " + ok.error().text);
      if (!path_safe_identity(id)) return listing_failed(name + ": run_id has surrounding whitespace or a control character");
      auto result = book_store::read_quillory_record(book_root, "records/job-results/" + id + ".json");
      if (!result) return listing_failed(result.error().text);
      if (*result) {
        entries.push_back(std::move((*result)->payload));
        continue;
      }
    }
    entries.push_back(payload);
  }
  return entries;
}

}  // namespace ashare::app_service
