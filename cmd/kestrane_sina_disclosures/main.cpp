// kestrane_sina_disclosures: one company's announcement index page, one news
// page under a category probe, or the bundle of both over a date window, each
// printed as one compact line; or the provider's capability declaration. It
// writes no files and opens no market store.
#include <cstdint>
#include <string>
#include <string_view>

#include "ashare/sina_disclosure_provider/sina_disclosure_provider.hpp"
#include "tessary/cli/cli.hpp"
#include "tessary/json/record.hpp"
#include "tessary/program/program.hpp"

namespace json = tessary::json;
namespace program = tessary::program;
namespace sdp = ashare::sina_disclosure_provider;
using program::Args;

namespace {

constexpr std::string_view usage =
    "Usage:\n"
    "  kestrane_sina_disclosures capability\n"
    "  kestrane_sina_disclosures announcements <SYMBOL> <START_DATE> <END_DATE> [PAGE] [RPM]\n"
    "  kestrane_sina_disclosures news <SYMBOL> <START_DATE> <END_DATE> <CATEGORY_PROBE> [PAGE] [PAGE_SIZE] [RPM]\n"
    "  kestrane_sina_disclosures bundle <SYMBOL> <START_DATE> <END_DATE> [ANNOUNCEMENT_PAGES] [NEWS_PAGE_SIZE] "
    "[RPM]\n"
    "\n"
    "CATEGORY_PROBE:\n"
    "  company-news, material-event-candidate, audit-candidate,\n"
    "  governance-candidate, enforcement-candidate, catalyst-candidate,\n"
    "  contradiction-candidate";

constexpr program::Layout layout = program::Layout::Compact;

// Argument `index` read as a 32-bit integer when it was given, else the default.
int parse_int_argument(const Args& args, std::size_t index, std::string_view name, int fallback) {
  return index < args.size() ? tessary::cli::int32_argument(args[index], name) : fallback;
}

sdp::SinaDisclosureClient client(int requests_per_minute) {
  return program::must("Sina disclosure configuration failed: ",
                       sdp::SinaDisclosureClient::for_caller(sdp::DisclosureCaller::Program, requests_per_minute));
}

std::uint64_t retrieval_time() { return static_cast<std::uint64_t>(program::now_unix_ms()); }

// announcements SYMBOL START END [PAGE] [RPM]
boost::asio::awaitable<void> run_announcements(const Args& args) {
  if (args.size() < 4 || args.size() > 6) program::fatal_usage(usage);
  const int page = parse_int_argument(args, 4, "PAGE", 1);
  const int rpm = parse_int_argument(args, 5, "RPM", sdp::default_requests_per_minute);
  // The rate is checked before the symbol and the dates.
  const sdp::SinaDisclosureClient disclosures = client(rpm);
  const std::uint64_t retrieved_at = retrieval_time();
  auto evidence = program::must("Sina announcement retrieval failed: ",
                                co_await disclosures.fetch_announcement_page(args[1], args[2], args[3], page,
                                                                            retrieved_at));
  program::print_document(json::to_json(evidence), layout);
}

// news SYMBOL START END PROBE [PAGE] [PAGE_SIZE] [RPM]
boost::asio::awaitable<void> run_news(const Args& args) {
  if (args.size() < 5 || args.size() > 8) program::fatal_usage(usage);
  const int page = parse_int_argument(args, 5, "PAGE", 1);
  const int page_size = parse_int_argument(args, 6, "PAGE_SIZE", 10);
  const int rpm = parse_int_argument(args, 7, "RPM", sdp::default_requests_per_minute);
  // The query, the probe included, is checked before the rate.
  auto query = program::must("Sina news query failed: ",
                             sdp::SinaNewsQuery::create(args[1], args[4], args[2], args[3], page, page_size));
  const sdp::SinaDisclosureClient disclosures = client(rpm);
  const std::uint64_t retrieved_at = retrieval_time();
  auto evidence = program::must("Sina news retrieval failed: ",
                                co_await disclosures.fetch_news_page(std::move(query), retrieved_at));
  program::print_document(json::to_json(evidence), layout);
}

// bundle SYMBOL START END [ANNOUNCEMENT_PAGES] [NEWS_PAGE_SIZE] [RPM]
boost::asio::awaitable<void> run_bundle(const Args& args) {
  if (args.size() < 4 || args.size() > 7) program::fatal_usage(usage);
  const int announcement_pages = parse_int_argument(args, 4, "ANNOUNCEMENT_PAGES", 1);
  const int news_page_size = parse_int_argument(args, 5, "NEWS_PAGE_SIZE", 10);
  const int rpm = parse_int_argument(args, 6, "RPM", sdp::default_requests_per_minute);
  const sdp::SinaDisclosureClient disclosures = client(rpm);
  const std::uint64_t retrieved_at = retrieval_time();
  // The news page size is checked when the first news query is built, after
  // the announcement pages.
  auto bundle = program::must("Sina disclosure bundle failed: ",
                              co_await disclosures.fetch_bundle(args[1], args[2], args[3], announcement_pages,
                                                                news_page_size, retrieved_at));
  program::print_document(json::to_json(bundle), layout);
}

}  // namespace

int main(int argc, char** argv) {
  // Before the command is chosen: every command but capability sends HTTPS requests.
  program::init_tls_client_context();
  const Args args = program::arguments(argc, argv);

  return program::run_event_loop([&args]() -> boost::asio::awaitable<std::expected<void, program::Unhandled>> {
    const std::string command = args.empty() ? std::string() : args[0];
    if (command == "capability") {
      if (args.size() != 1) program::fatal_usage(usage);
      program::print_document(json::to_json(sdp::disclosure_capability()), layout);
    } else if (command == "announcements") {
      co_await run_announcements(args);
    } else if (command == "news") {
      co_await run_news(args);
    } else if (command == "bundle") {
      co_await run_bundle(args);
    } else {
      program::fatal_usage(usage);
    }
    co_return std::expected<void, program::Unhandled>{};
  });
}
