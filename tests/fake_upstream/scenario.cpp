/*
 * Builds the parts of a scenario as JSON values, which scenario() puts under "routes" and turns
 * into the text FakeUpstream::start takes.
 */
#include "tests/fake_upstream/scenario.hpp"

#include "tests/support/hex.hpp"

namespace tests::fake_upstream {

namespace json = tessary::json;

json::Value get_route(std::string target, json::Array responses, Match match) {
  json::Value out;
  out.set("method", "GET");
  out.set("target", std::move(target));
  // Exact matching is left unwritten, since a route without "match" is compared with the whole
  // target.
  if (match == Match::Prefix) out.set("match", "prefix");
  out.set("responses", json::Value(std::move(responses)));
  return out;
}

json::Value text_response(int status, std::string body) {
  json::Value out;
  out.set("status", status);
  out.set("body", std::move(body));
  return out;
}

json::Value bytes_response(int status, std::string_view bytes) {
  json::Value out;
  out.set("status", status);
  // Hex digits are used because a JSON string holds Unicode text and could not carry arbitrary
  // bytes unchanged.
  out.set("body_hex", tests::support::hex_of(bytes));
  return out;
}

json::Value file_response(std::string path, int status) {
  json::Value out;
  out.set("status", status);
  out.set("body_file", std::move(path));
  return out;
}

std::string scenario(json::Array routes) {
  json::Value out;
  out.set("routes", json::Value(std::move(routes)));
  return json::write_compact(out);
}

}  // namespace tests::fake_upstream
