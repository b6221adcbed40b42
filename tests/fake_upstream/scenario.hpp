// Builders of the routes and responses of a scenario, for tests that write
// their scenario in code and start it with FakeUpstream::start.
//
//   auto upstream = FakeUpstream::start(scenario({
//       get_route("/hq.example.cn/list=sh600000", {text_response(503, "busy"), bytes_response(200, gbk)}),
//       get_route("/kline.example.cn/cn/api/", {file_response("/abs/path/kline.json")}, Match::Prefix)}));
#pragma once

#include <string>
#include <string_view>

#include "tessary/json/json.hpp"

namespace tests::fake_upstream {

enum class Match { Exact, Prefix };

// A GET route for `target` (/HOST/PATH?QUERY) with its responses in order, the
// last one repeated.
tessary::json::Value get_route(std::string target, tessary::json::Array responses, Match match = Match::Exact);

// A response with a status and a body: UTF-8 text, raw bytes (any bytes: they
// travel as body_hex), or a file's bytes (an absolute path, since a scenario
// started from text lives in a temporary directory).
tessary::json::Value text_response(int status, std::string body);
tessary::json::Value bytes_response(int status, std::string_view bytes);
tessary::json::Value file_response(std::string path, int status = 200);

// The compact text of a scenario made of these routes.
std::string scenario(tessary::json::Array routes);

}  // namespace tests::fake_upstream
