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

std::expected<void, std::string> write_runtime_config(const ServiceOptions& options) {
  if (auto made = fs::make_directories(runtime_directory(options), 0755); !made) return std::unexpected(made.error().text);
  if (auto written = fs::write_file_atomic(runtime_file_path(options), runtime_document_text(options), 0644); !written)
    return std::unexpected(written.error().text);
  return {};
}

}  // namespace ashare::app_service
