// kestrane_cninfo: one CNInfo request family per run, printed as the validated
// evidence record on one line: a symbol's security resolution from the security
// directory (resolve), one page of the announcement search (search), one
// reported-facts dataset with the company identity it needs (facts), or one
// announcement PDF (document). It writes no files and opens no store; the
// client and the record builders check every text they are given, each at its
// own step.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/cninfo_provider/cninfo_provider.hpp"
#include "tessary/cli/cli.hpp"
#include "tessary/json/record.hpp"
#include "tessary/program/program.hpp"
#include "tessary/text/text.hpp"

namespace {

namespace cninfo = ashare::cninfo_provider;
namespace program = tessary::program;
using program::Args;
using program::must;

constexpr std::string_view usage = "Usage: kestrane_cninfo <resolve|search|facts|document> ...";
constexpr std::string_view resolve_usage = "Usage: kestrane_cninfo resolve <SYMBOL> [REQUESTS_PER_MINUTE]";
constexpr std::string_view search_usage =
    "Usage: kestrane_cninfo search <SYMBOL> <ORG_ID> <START_YYYY-MM-DD> <END_YYYY-MM-DD> [PAGE] [PAGE_SIZE] "
    "[REQUESTS_PER_MINUTE] [CATEGORY[,CATEGORY...]]";
constexpr std::string_view facts_usage = "Usage: kestrane_cninfo facts <SYMBOL> <DATASET> [REQUESTS_PER_MINUTE]";
constexpr std::string_view document_usage =
    "Usage: kestrane_cninfo document <ADJUNCT_URL> <ANNOUNCEMENT_TIME_UNIX_MS> [REQUESTS_PER_MINUTE]";

// The command word is args[0]; its arguments follow.
int rate_argument(const Args& args, std::size_t position) {
  if (args.size() <= position) return cninfo::default_requests_per_minute;
  return tessary::cli::int32_argument(args[position], "REQUESTS_PER_MINUTE");
}

cninfo::CninfoClient client(int requests_per_minute) {
  return must(
      "Kestrane CNInfo configuration failed: ",
      cninfo::CninfoClient::create(cninfo::cninfo_web_endpoint, cninfo::cninfo_document_endpoint, requests_per_minute));
}

std::uint64_t now() { return static_cast<std::uint64_t>(program::now_unix_ms()); }

template <tessary::json::Described R>
void print(const R& record) {
  program::print_document(tessary::json::to_json(record), program::Layout::Compact);
}

boost::asio::awaitable<void> run_resolve(const Args& args) {
  if (args.size() < 2 || args.size() > 3) program::fatal_usage(resolve_usage);
  const cninfo::CninfoClient cninfo_client = client(rate_argument(args, 2));
  const std::string directory =
      must("Kestrane CNInfo security lookup failed: ", co_await cninfo_client.query_security_directory());
  // The symbol is first checked here, after the directory has come.
  const auto record = must("Kestrane CNInfo security evidence failed: ",
                           cninfo::security_resolution_evidence(args[1], now(), directory));
  print(record);
}

boost::asio::awaitable<void> run_search(const Args& args) {
  if (args.size() < 5 || args.size() > 9) program::fatal_usage(search_usage);
  const int page = args.size() > 5 ? tessary::cli::int32_argument(args[5], "PAGE") : 1;
  const int page_size = args.size() > 6 ? tessary::cli::int32_argument(args[6], "PAGE_SIZE") : 30;
  const int requests_per_minute = rate_argument(args, 7);
  // Every comma splits and no piece is trimmed: an empty piece is the query's
  // to refuse.
  std::vector<std::string> categories =
      args.size() > 8 ? tessary::text::split(args[8], ',') : cninfo::policy_evidence_categories();
  cninfo::CninfoDisclosureQuery query =
      must("Kestrane CNInfo query is invalid: ",
           cninfo::CninfoDisclosureQuery::create(args[1], args[2], args[3], args[4], page, page_size,
                                                 std::move(categories)));
  // The rate is checked only after the query.
  const cninfo::CninfoClient cninfo_client = client(requests_per_minute);
  const std::string response =
      must("Kestrane CNInfo disclosure query failed: ", co_await cninfo_client.query_disclosures(query));
  const auto record = must("Kestrane CNInfo disclosure evidence failed: ",
                           cninfo::disclosure_search_evidence(query, now(), requests_per_minute, response));
  print(record);
}

boost::asio::awaitable<void> run_facts(const Args& args) {
  if (args.size() < 3 || args.size() > 4) program::fatal_usage(facts_usage);
  const int requests_per_minute = rate_argument(args, 3);
  const cninfo::CninfoClient cninfo_client = client(requests_per_minute);
  const std::string& symbol = args[1];
  const std::string& dataset = args[2];
  const std::string identity_text =
      must("Kestrane CNInfo company identity failed: ", co_await cninfo_client.query_company_identity(symbol));
  const cninfo::CninfoCompanyIdentity identity =
      must("Kestrane CNInfo identity validation failed: ", cninfo::company_identity(symbol, identity_text));
  // The dataset name is checked here, after the identity request.
  const std::string facts_text = must("Kestrane CNInfo reported facts query failed: ",
                                      co_await cninfo_client.query_reported_facts(symbol, identity.sign, dataset));
  const auto record =
      must("Kestrane CNInfo reported facts evidence failed: ",
           cninfo::reported_facts_evidence(symbol, dataset, now(), requests_per_minute, identity_text, facts_text));
  print(record);
}

boost::asio::awaitable<void> run_document(const Args& args) {
  if (args.size() < 3 || args.size() > 4) program::fatal_usage(document_usage);
  const int requests_per_minute = rate_argument(args, 3);
  const cninfo::CninfoClient cninfo_client = client(requests_per_minute);
  const std::string& adjunct_url = args[1];
  const cninfo::CninfoRawDocument document =
      must("Kestrane CNInfo document query failed: ", co_await cninfo_client.fetch_document(adjunct_url));
  // The announcement time is read only once the document is here.
  const std::uint64_t announced = tessary::cli::uint64_argument(args[2], "ANNOUNCEMENT_TIME_UNIX_MS");
  const auto record = must("Kestrane CNInfo document evidence failed: ",
                           cninfo::document_evidence(adjunct_url, announced, now(), requests_per_minute, document));
  // One line holds the whole PDF as Base64.
  print(record);
}

}  // namespace

int main(int argc, char** argv) {
  // Before the command is chosen: every command sends HTTPS requests.
  program::init_tls_client_context();
  const Args args = program::arguments(argc, argv);

  return program::run_event_loop([&args]() -> boost::asio::awaitable<std::expected<void, program::Unhandled>> {
    const std::string command = args.empty() ? std::string() : args[0];
    if (command == "resolve") {
      co_await run_resolve(args);
    } else if (command == "search") {
      co_await run_search(args);
    } else if (command == "facts") {
      co_await run_facts(args);
    } else if (command == "document") {
      co_await run_document(args);
    } else {
      program::fatal_usage(usage);
    }
    co_return std::expected<void, program::Unhandled>{};
  });
}
