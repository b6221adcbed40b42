// What the CNInfo programs' end-to-end tests share: the two hosts' targets on
// the fake upstream, the fixtures they answer from, and running a program
// against the fake. Routes and responses come from the fake upstream's own
// scenario builders.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessary/json/json.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/support/support.hpp"

namespace tests::cninfo {

// The fake upstream's targets for the two hosts.
inline const std::string web = "/www.cninfo.com.cn";
inline const std::string documents = "/static.cninfo.com.cn";
// tests/fixtures/<host>/<name>
std::string fixture(std::string_view host, std::string_view name);

// The fixtures of 600000 (浦发银行, gssh0600000) both programs answer from.
inline const std::string directory_fixture = fixture("www.cninfo.com.cn", "szse_stock-two-companies.json");
inline const std::string identity_fixture = fixture("www.cninfo.com.cn", "company-info-600000.json");
inline const std::string sheets_fixture = fixture("www.cninfo.com.cn", "balance-sheets-600000.json");
inline const std::string page_fixture = fixture("www.cninfo.com.cn", "announcements-600000-page-1.json");
inline const std::string pdf_fixture = fixture("static.cninfo.com.cn", "finalpage/2024-04-30/1219876543.PDF");

inline const std::string directory_target = web + "/new/data/szse_stock.json";
inline const std::string search_target = web + "/new/hisAnnouncement/query";

// Starts the fake with these routes; a failure to start fails the test.
tests::fake_upstream::FakeUpstream start(tessary::json::Array routes);

// Runs a built program against the fake (or, without one, against a loopback
// port nothing listens on, so no request can leave the machine).
tests::support::ProgramResult run_against(const tests::fake_upstream::FakeUpstream* upstream, std::string_view program,
                                          const std::vector<std::string>& args);

// The one failure line, given without its line feed, and an abort.
void expect_abort_with(const tests::support::ProgramResult& r, const std::string& line);

}  // namespace tests::cninfo
