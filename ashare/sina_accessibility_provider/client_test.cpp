// The accessibility client against the fake upstream: request order, paths,
// headers, node paging and its stop rules, quote batches, failure lines and
// receipts. The clients here pause 0 ms (or a few ms where pacing is checked);
// the 2 s pause of a real client is checked end to end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "ashare/sina_accessibility_provider/sina_accessibility_provider.hpp"
#include "tessary/json/json.hpp"
#include "tessary/text/text.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/fake_upstream/upstream_test.hpp"
#include "tests/support/async.hpp"

namespace {

namespace json = tessary::json;
using namespace ashare::sina_accessibility_provider;
using tests::fake_upstream::bytes_response;
using tests::fake_upstream::FakeUpstream;
using tests::fake_upstream::get_route;
using tests::fake_upstream::RecordedRequest;
using tests::support::run;
using Kind = SinaAccessibilityError::Kind;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The fake upstream sees the real host as the first path segment, so a target is "/" + host +
// path. The path comes from the provider's own market_center_path, so these tests pin the host,
// node and page of a request but not the spelling of the query, which would change on both sides
// at once.
std::string node_target(std::string_view host, std::string_view node, int page) {
  return "/" + std::string(host) + market_center_path(node, page);
}
// Short form for the host that a client of the default Program deliverable reads its nodes from.
std::string node_target(std::string_view node, int page) {
  return node_target("vip.stock.finance.sina.com.cn", node, page);
}

// `count` rows of one node, codes first_code, first_code + step, ...
std::string rows(std::string_view prefix, int first_code, int count, int step = 1) {
  // The rows carry just the members that page reading accepts. add_spot_facts in the normalisation
  // also wants settlement, open, high, low, volume and amount, so a row built here gives its
  // symbol a receipt and a row-presence fact but no name or price facts.
  json::Array out;
  for (int i = 0; i < count; ++i) {
    // Six digits and the terminator fit in 8 bytes. The zero padding matters: code 1 must become
    // "000001" to match a symbol such as sz000001. With first_code 1000 and step 2, row 99 is 1000
    // + 99 * 2 = 1198, written "001198".
    char code[8];
    std::snprintf(code, sizeof code, "%06d", first_code + i * step);
    json::Value row;
    row.set("symbol", std::string(prefix) + code);
    row.set("code", std::string(code));
    row.set("name", "Row " + std::to_string(i));
    row.set("trade", "10.010");
    row.set("ticktime", "15:00:00");
    out.push_back(std::move(row));
  }
  return json::write_compact(json::Value(std::move(out)));
}

// One quote-list line in GBK ("浦发" as the name), complete and non-blank.
std::string quote_line(std::string_view symbol, std::string_view session = "2025-01-02") {
  // The name bytes C6 D6 B7 A2 are not valid UTF-8, so a client that decoded the list as UTF-8, as
  // it does for node pages, would fail on this line.
  std::string line = "var hq_str_" + std::string(symbol) +
                     "=\"\xC6\xD6\xB7\xA2,8.262,8.196,8.245,8.310,8.243,8.245,8.245,"
                     "65170123,539380523.010";
  // Ten volume and price pairs follow the ten leading fields, and the session, the time and "00"
  // close the line: 10 + 20 + 3 = 33 fields. A line cut short is refused as incomplete, so the
  // count has to be kept when this text is edited.
  for (int i = 0; i < 10; ++i) line += ",100,8.245";
  return line + "," + std::string(session) + ",15:00:01,00\";";
}

std::string list_target(const std::vector<std::string>& symbols) {
  // Symbols are joined by plain commas in the order given, without sorting or escaping. A
  // comparison with a recorded target therefore also checks that the client kept the caller's
  // order.
  std::string out = "/hq.sinajs.cn/list=";
  for (std::size_t i = 0; i < symbols.size(); ++i) out += (i ? "," : "") + symbols[i];
  return out;
}

// Host is left out because it belongs to the connection and not to the headers under test. The
// others stay in their recorded order, so comparing the result with a fixed list also catches an
// added, missing or reordered header.
Headers without_host(const RecordedRequest& request) {
  Headers out;
  for (const auto& header : request.headers) {
    if (header.first != "Host") out.push_back(header);
  }
  return out;
}

// Keeps the order of the recording, so one comparison checks which requests were sent, how many,
// and in what sequence.
std::vector<std::string> targets_of(const std::vector<RecordedRequest>& sent) {
  std::vector<std::string> out;
  for (const auto& r : sent) out.push_back(r.target);
  return out;
}

// Keeps the order of raw_payloads, which is also the order in which the receipts enter the batch
// digest.
std::vector<std::string> receipts_of(const SinaAccessibilityEvidenceBatchV1& batch) {
  std::vector<std::string> out;
  for (const auto& p : batch.raw_payloads) out.push_back(p.receipt_id);
  return out;
}

// Gives each test a client whose pause is set by the test. The upstream itself, its routes and the
// recorded requests come from the base fixture through start() and requests().
class AccessibilityClientTest : public tests::fake_upstream::UpstreamTest {
 protected:
  static SinaAccessibilityClient client(
      int maximum_pages = 40, int delay_ms = 0,
      SinaAccessibilityDeliverable deliverable = SinaAccessibilityDeliverable::Program) {
    // At 30 requests a minute create() sets a pause of 60000 / 30 = 2000 ms, so delay_ms is
    // overwritten afterwards to keep the tests fast. value() throws if create() refuses, so
    // maximum_pages has to stay between 1 and 100 here.
    SinaAccessibilityClient out = SinaAccessibilityClient::create(30, maximum_pages, deliverable).value();
    out.delay_ms = delay_ms;
    return out;
  }
};

// ---- The client record ----------------------------------------------------------

TEST(AccessibilityClient, CreateChecksTheSettingsAndFillsTheBases) {
  struct Case {
    int rpm;
    int delay_ms;
  };
  // The pause is rounded up: 60000 / 7 is 8571.4 and the client waits 8572 ms. With 8571 ms seven
  // pauses would take 59997 ms, a little under the minute, and the rate could exceed the one asked
  // for.
  for (const Case& c : {Case{30, 2000}, Case{1, 60000}, Case{7, 8572}}) {
    auto made = SinaAccessibilityClient::create(c.rpm, 40);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->delay_ms, c.delay_ms);
    EXPECT_EQ(made->market_center_base, "https://vip.stock.finance.sina.com.cn");
    EXPECT_EQ(made->quote_list_base, "https://hq.sinajs.cn");
    EXPECT_EQ(made->maximum_pages, 40);
    EXPECT_EQ(made->request_timeout, std::chrono::milliseconds(30000));
  }
  // The deliverable changes the host of the node pages alone; the quote list keeps its host.
  auto import = SinaAccessibilityClient::create(12, 60, SinaAccessibilityDeliverable::EnrichmentImport);
  ASSERT_TRUE(import.has_value());
  EXPECT_EQ(import->market_center_base, "https://money.finance.sina.com.cn");
  EXPECT_EQ(import->quote_list_base, "https://hq.sinajs.cn");

  const std::string rpm = "Sina accessibility requests_per_minute must be between 1 and 30";
  const std::string pages = "Sina accessibility maximum_pages must be between 1 and 100";
  // The pair 31 and 0 breaks both limits and must give the rate message, which fixes the order of
  // the two checks. The other pairs sit just outside each range: 0 and 31 for the rate, 0 and 101
  // for the pages.
  for (auto [r, p, message] : {std::tuple{0, 40, rpm}, std::tuple{31, 40, rpm}, std::tuple{31, 0, rpm},
                               std::tuple{30, 0, pages}, std::tuple{30, 101, pages}}) {
    auto refused = SinaAccessibilityClient::create(r, p);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::InvalidAccessibilityConfiguration);
    EXPECT_EQ(refused.error().message(), message);
  }
}

// ---- The batch ------------------------------------------------------------------

TEST_F(AccessibilityClientTest, ReadsTheNodesInOrderThenTheQuoteListWithTheirHeaders) {
  const std::string sh_page = rows("sh", 600000, 1);
  const std::string sz_page = rows("sz", 1, 1);
  // The reply lists sh600000 first and sz000001 last, the reverse of the request, so the evidence
  // can only come out right if quotes are matched by symbol and not by position.
  const std::string list = quote_line("sh600000") + "\nvar hq_str_bj830799=\"\";\n" + quote_line("sz000001") + "\n";
  // Deliberately not in node order: nodes are read as sh_a, sz_a, bj_a, whatever the order of the
  // symbols, while the quote list and the evidence follow the order given here.
  const std::vector<std::string> symbols = {"sz000001", "bj830799", "sh600000"};
  start({get_route(node_target("sh_a", 1), {bytes_response(200, sh_page)}),
         get_route(node_target("sz_a", 1), {bytes_response(200, sz_page)}),
         get_route(node_target("bj_a", 1), {bytes_response(200, "[]")}),
         get_route(list_target(symbols), {bytes_response(200, list)})});

  // The first 40 is the page limit and the second the pause in milliseconds, which the timing
  // check below relies on.
  auto batch = run(client(40, 40).fetch_batch(symbols, "2025-01-02"));
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  EXPECT_TRUE(batch->acquisition_failures.empty());

  auto sent = requests();
  EXPECT_EQ(targets_of(sent), (std::vector<std::string>{node_target("sh_a", 1), node_target("sz_a", 1),
                                                        node_target("bj_a", 1), list_target(symbols)}));
  const Headers page_headers = {{"Accept", "application/json"},
                                {"Referer", "https://vip.stock.finance.sina.com.cn/mkt/"},
                                {"User-Agent", "kestrane-sina-accessibility/0.1 permissioned-research"}};
  const Headers list_headers = {{"Accept", "*/*"},
                                {"Referer", "https://finance.sina.com.cn/"},
                                {"User-Agent", "kestrane-sina-accessibility/0.1 permissioned-research"}};
  ASSERT_EQ(sent.size(), 4u);
  // The three node pages share one set of headers; the quote list, sent last, has its own Accept
  // and Referer.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(without_host(sent[i]), page_headers);
  EXPECT_EQ(without_host(sent[3]), list_headers);
  // A fresh connection for every request, and the pause before each one.
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_NE(sent[i].connection, sent[i - 1].connection);
    // Only a lower bound is checked, since a loaded machine can stretch the gap but never shorten
    // the pause.
    EXPECT_GE(sent[i].time_unix_ms - sent[i - 1].time_unix_ms, 40);
  }

  // Payloads are listed as pages first and quote batches after them. The bj_a page is kept
  // although it holds no rows, because an empty answer is still an answer that was received.
  EXPECT_EQ(receipts_of(*batch),
            (std::vector<std::string>{"sina-market-center-sh_a-page-1", "sina-market-center-sz_a-page-1",
                                      "sina-market-center-bj_a-page-1", "sina-aggregate-batch-1"}));
  // The source address names the real host, not the local upstream that served the bytes, so a
  // receipt reads the same under test as in a real run.
  EXPECT_EQ(batch->raw_payloads[0].source_uri, "https://vip.stock.finance.sina.com.cn" + market_center_path("sh_a", 1));
  EXPECT_EQ(batch->raw_payloads[0].raw_payload, sh_page);
  EXPECT_EQ(batch->raw_payloads[3].source_uri, "https://hq.sinajs.cn/list=sz000001,bj830799,sh600000");
  // The quote list is kept as the Base64 of its exact (GBK) bytes.
  EXPECT_EQ(batch->raw_payloads[3].raw_payload, tessary::text::base64_encode(list));
  EXPECT_GT(batch->raw_payloads[3].retrieved_at_unix_ms, 0u);
  // The batch is stamped no earlier than its last payload, so its time covers everything it
  // contains.
  EXPECT_GE(batch->retrieval.retrieved_at_unix_ms, batch->raw_payloads[3].retrieved_at_unix_ms);

  ASSERT_EQ(batch->evidence.size(), 3u);
  EXPECT_EQ(batch->evidence[0].symbol, "sz000001");
  // A symbol lists only the receipts that it was found in: its node page first, then the quote
  // batch. The sh_a and bj_a pages do not appear here.
  EXPECT_EQ(batch->evidence[0].raw_receipt_ids,
            (std::vector<std::string>{"sina-market-center-sz_a-page-1", "sina-aggregate-batch-1"}));
  EXPECT_TRUE(batch->evidence[1].raw_receipt_ids.empty());  // no row, an empty assignment
  EXPECT_EQ(batch->evidence[2].symbol, "sh600000");
  EXPECT_EQ(batch->requested_symbols, symbols);
}

TEST_F(AccessibilityClientTest, TheEnrichmentImportReadsNodesFromTheFinanceDataHost) {
  start({get_route(node_target("money.finance.sina.com.cn", "sz_a", 1), {bytes_response(200, rows("sz", 1, 1))}),
         get_route(list_target({"sz000001"}), {bytes_response(200, quote_line("sz000001") + "\n")})});
  // One sz symbol means that only the sz_a node is read, so two requests are expected below: one
  // page and one list. The page has a single row and so ends the node.
  auto batch =
      run(client(60, 0, SinaAccessibilityDeliverable::EnrichmentImport).fetch_batch({"sz000001"}, "2025-01-02"));
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  EXPECT_TRUE(batch->acquisition_failures.empty());
  EXPECT_EQ(batch->raw_payloads[0].source_uri, "https://money.finance.sina.com.cn" + market_center_path("sz_a", 1));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  // The Referer names the market-centre page whichever host serves the nodes.
  EXPECT_EQ(*sent[0].header("Referer"), "https://vip.stock.finance.sina.com.cn/mkt/");
}

TEST_F(AccessibilityClientTest, ABadRequestSendsNothing) {
  // No routes are needed, because each refusal has to come before the first request; the empty
  // recording at the end proves it.
  start({});
  // One case for each rule: a repeated symbol, a month without its leading zero, and an empty
  // list. A refusal fails the whole call, unlike a failed download, which becomes a line in
  // acquisition_failures.
  for (auto [symbols, session, message] :
       {std::tuple{std::vector<std::string>{"sh600000", "sh600000"}, "2025-01-02",
                   "Sina accessibility batch contains duplicate symbol sh600000"},
        std::tuple{std::vector<std::string>{"sh600000"}, "2025-1-02",
                   "Sina accessibility effective_at must use YYYY-MM-DD"},
        std::tuple{std::vector<std::string>{}, "2025-01-02",
                   "Sina accessibility batch must contain between 1 and 300 symbols"}}) {
    auto refused = run(client().fetch_batch(symbols, session));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::InvalidAccessibilityRequest);
    EXPECT_EQ(refused.error().message(), message);
  }
  // The fields of a client can be changed after create() has checked them, so fetch_batch checks
  // the rate again. The error kind tells a bad setting from a bad request.
  auto out_of_range = client();
  out_of_range.requests_per_minute = 31;
  auto refused = run(out_of_range.fetch_batch({"sh600000"}, "2025-01-02"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::InvalidAccessibilityConfiguration);
  EXPECT_TRUE(requests().empty());
}

// ---- Node paging ----------------------------------------------------------------

TEST_F(AccessibilityClientTest, NodePagingStopsByItsRules) {
  // Full pages: page n holds sh600000 + 100 (n - 1) .. + 99; page 4 is short.
  json::Array routes;
  // Pages 1 to 3 hold 600000-600099, 600100-600199 and 600200-600299, all full at 100 rows. Page 4
  // adds 600300 to 600306, and its 7 rows mark the end of the node.
  for (int page = 1; page <= 3; ++page) {
    routes.push_back(
        get_route(node_target("sh_a", page), {bytes_response(200, rows("sh", 600000 + (page - 1) * 100, 100))}));
  }
  routes.push_back(get_route(node_target("sh_a", 4), {bytes_response(200, rows("sh", 600300, 7))}));
  // A node whose full first page holds every other code up to sh601198.
  routes.push_back(get_route(node_target("sz_a", 1), {bytes_response(200, rows("sz", 1000, 100, 2))}));
  // 99 rows is one under a full page, the closest case that must still count as short.
  routes.push_back(get_route(node_target("bj_a", 1), {bytes_response(200, rows("bj", 830000, 99))}));
  start(std::move(routes));

  struct Case {
    std::string name;
    std::string node;
    std::vector<std::string> targets;
    int maximum_pages;
    int pages;
  };
  // Traced through the routes: sh600150 lies on page 2 and sh600050 on page 1, so reading stops
  // after 2. Nothing reaches sh609999, so the short page 4 ends that case. sh600250 lies on page
  // 3, which a limit of 2 never asks for. sz001001 is odd and so absent, but the page ends at
  // sz001198, the greatest target, and as codes rise from page to page no later one could hold it.
  const Case cases[] = {
      {"every target seen on page 2", "sh_a", {"sh600150", "sh600050"}, 40, 2},
      {"the greatest target beyond every page", "sh_a", {"sh609999"}, 40, 4},
      {"the page limit ends the node without failing it", "sh_a", {"sh600250"}, 2, 2},
      {"a full page whose last row is the greatest target", "sz_a", {"sz001001", "sz001198"}, 40, 1},
      {"a short page ends the node", "bj_a", {"bj839999"}, 40, 1},
  };
  // The recording keeps growing across the cases, so this offset marks where the requests of the
  // current case begin.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    // Errors are not expected in any case: reaching the page limit or missing a target still
    // returns the pages that were read.
    auto pages = run(client(c.maximum_pages).fetch_node_pages(c.node, c.targets));
    ASSERT_TRUE(pages.has_value()) << c.name << ": " << pages.error().message();
    ASSERT_EQ(pages->size(), static_cast<std::size_t>(c.pages)) << c.name;
    for (int i = 0; i < c.pages; ++i) {
      EXPECT_EQ((*pages)[i].page, i + 1);
      EXPECT_EQ((*pages)[i].node, c.node);
      EXPECT_EQ((*pages)[i].raw_payload.receipt_id, market_center_receipt_id(c.node, i + 1));
    }
    auto sent = requests();
    // The number of requests is checked as well as the number of pages returned, so a page fetched
    // and then thrown away would also fail the case.
    ASSERT_EQ(sent.size(), seen + c.pages) << c.name;
    for (int i = 0; i < c.pages; ++i) EXPECT_EQ(sent[seen + i].target, node_target(c.node, i + 1)) << c.name;
    seen = sent.size();
  }
  // No targets, no request.
  auto none = run(client().fetch_node_pages("sh_a", {}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(requests().size(), seen);
}

TEST_F(AccessibilityClientTest, ANullPagePastTheLastEndsTheNode) {
  // A node of exactly 100 rows: the market centre answers page 2 with null.
  start({get_route(node_target("sh_a", 1), {bytes_response(200, rows("sh", 600000, 100))}),
         get_route(node_target("sh_a", 2), {bytes_response(200, "null")}),
         get_route(node_target("sz_a", 1), {bytes_response(200, "null")})});
  // The first page is full and ends at sh600099, below the target sh609999, so the client has no
  // reason to stop and must ask for page 2.
  auto pages = run(client().fetch_node_pages("sh_a", {"sh609999"}));
  ASSERT_TRUE(pages.has_value()) << pages.error().message();
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_EQ((*pages)[0].rows.size(), 100u);
  EXPECT_TRUE((*pages)[1].rows.empty());
  // The null page is returned like any other, with its exact text and the digest of that text, so
  // the evidence shows how the end of the node was learned.
  EXPECT_EQ((*pages)[1].raw_payload.raw_payload, "null");
  EXPECT_EQ((*pages)[1].raw_payload.source_digest, ashare::digest::sha256_digest("null"));

  // A null answer to page 1 is a node with no rows and not a failure; it still yields one page.
  auto empty = run(client().fetch_node_pages("sz_a", {"sz000001"}));
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_TRUE((*empty)[0].rows.empty());
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(AccessibilityClientTest, AFailedNodeDropsItsPagesAndTheRunGoesOn) {
  // The target sz000350 lies beyond sz000199, the last row of page 2, so the client goes on to
  // page 3 and meets the HTTP 500 there.
  start({get_route(node_target("sz_a", 1), {bytes_response(200, rows("sz", 0, 100))}),
         get_route(node_target("sz_a", 2), {bytes_response(200, rows("sz", 100, 100))}),
         get_route(node_target("sz_a", 3), {bytes_response(500, "[]")}),
         get_route(node_target("bj_a", 1), {bytes_response(200, rows("bj", 830799, 1))}),
         get_route(list_target({"sz000350", "bj830799"}),
                   {bytes_response(200, quote_line("sz000350") + "\n" + quote_line("bj830799") + "\n")})});
  auto batch = run(client().fetch_batch({"sz000350", "bj830799"}, "2025-01-02"));
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  // A failure line is the node, "-market-center: " and the error text. It appears once for the
  // node, however many of its pages had been read.
  EXPECT_EQ(batch->acquisition_failures,
            std::vector<std::string>{"sz_a-market-center: Sina market-center endpoint returned HTTP 500"});
  EXPECT_EQ(receipts_of(*batch),
            (std::vector<std::string>{"sina-market-center-bj_a-page-1", "sina-aggregate-batch-1"}));
  // Three sz_a pages, one bj_a page and one quote list make five, so the failed page was not asked
  // for again and the failure did not stop the later requests.
  EXPECT_EQ(requests().size(), 5u);
  // The failed node's symbol keeps its quote but not the rows of pages 1 and 2.
  EXPECT_EQ(batch->evidence[0].raw_receipt_ids, std::vector<std::string>{"sina-aggregate-batch-1"});
  // The digest covers the failure line after the two payload lines, so a run that lost a node
  // cannot share a digest with a run that kept the same payloads without failing.
  EXPECT_EQ(batch->batch_digest, ashare::digest::sha256_digest(
                                     "sina-market-center-bj_a-page-1=" + batch->raw_payloads[0].source_digest +
                                     "\nsina-aggregate-batch-1=" + batch->raw_payloads[1].source_digest +
                                     "\nfailure=sz_a-market-center: Sina market-center endpoint returned HTTP 500"));
}

// ---- Quote batches --------------------------------------------------------------

TEST_F(AccessibilityClientTest, QuoteListsGoInBatchesOf100AndAFailedBatchIsOneLine) {
  // 250 symbols split into lists of 100, 100 and 50: two full batches and a shorter last one.
  std::vector<std::string> symbols;
  for (int i = 0; i < 250; ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "%06d", i);
    symbols.push_back(std::string("sz") + code);
  }
  // The second route answers every list request, as their targets all begin with this text, and
  // hands out its three replies in turn. The order of the replies therefore decides that batch 2
  // is the one to fail.
  start({get_route(node_target("sz_a", 1), {bytes_response(200, "[]")}),
         get_route("/hq.sinajs.cn/list=",
                   {bytes_response(200, quote_line("sz000042") + "\n"), bytes_response(404, "gone"),
                    bytes_response(200, "var hq_str_sz000249=\"\";\n")},
                   true)});
  auto batch = run(client().fetch_batch(symbols, "2025-01-02"));
  ASSERT_TRUE(batch.has_value()) << batch.error().message();

  auto sent = requests();
  // One empty node page and three quote lists. The 404 of the second list does not keep the third
  // from being sent.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].target, list_target(std::vector<std::string>(symbols.begin(), symbols.begin() + 100)));
  EXPECT_EQ(sent[2].target, list_target(std::vector<std::string>(symbols.begin() + 100, symbols.begin() + 200)));
  EXPECT_EQ(sent[3].target, list_target(std::vector<std::string>(symbols.begin() + 200, symbols.end())));
  // Batches are numbered from 1, and a failed one keeps its number: the receipts below go from
  // batch 1 to batch 3 with no renumbering.
  EXPECT_EQ(batch->acquisition_failures,
            std::vector<std::string>{"aggregate-batch-2: Sina aggregate endpoint returned HTTP 404"});
  EXPECT_EQ(receipts_of(*batch), (std::vector<std::string>{"sina-market-center-sz_a-page-1", "sina-aggregate-batch-1",
                                                           "sina-aggregate-batch-3"}));
  // Batch 3 held only an empty assignment: kept, with no quote; the empty node
  // page shows no row either.
  EXPECT_TRUE(batch->evidence[249].raw_receipt_ids.empty());
  EXPECT_EQ(batch->evidence[42].raw_receipt_ids, std::vector<std::string>{"sina-aggregate-batch-1"});
}

TEST_F(AccessibilityClientTest, QuoteListBodies) {
  const std::string gbk = quote_line("sh600000") + "\n";
  // The five replies are used in turn by the five cases below, so the two lists must stay in the
  // same order.
  start({get_route("/hq.sinajs.cn/list=sh600000",
                   {bytes_response(200, ""), bytes_response(200, "var hq_str_sh600000=\"\";\n"),
                    bytes_response(200, "\nvar hq_str_sh600000=\"\";\n"),
                    bytes_response(200, "var hq_str_sh600000=\"a,1,2\";\n"), bytes_response(200, gbk)})});
  struct Case {
    std::string name;
    std::string message;  // empty when the batch is kept
    std::size_t quotes;
  };
  // An empty body and an empty assignment are valid answers without quotes. A line feed at the end
  // of the body is accepted, but one at the start makes an empty first line, which has no
  // assignment. One bad line refuses the whole batch.
  const Case cases[] = {
      {"an empty body", "", 0},
      {"only empty assignments", "", 0},
      {"a leading line feed", "Sina aggregate response is invalid: Sina aggregate quote line has no assignment", 0},
      {"an incomplete line", "Sina aggregate response is invalid: Sina aggregate quote for sh600000 is incomplete", 0},
      {"a GBK quote", "", 1},
  };
  for (const Case& c : cases) {
    // The batch number is chosen by the caller and only names the receipt; 7 shows that it is
    // passed through and not counted by the client.
    auto batch = run(client().fetch_aggregate_batch({"sh600000"}, 7));
    if (!c.message.empty()) {
      ASSERT_FALSE(batch.has_value()) << c.name;
      EXPECT_EQ(batch.error().kind, Kind::InvalidAccessibilityResponse) << c.name;
      EXPECT_EQ(batch.error().message(), c.message) << c.name;
      continue;
    }
    ASSERT_TRUE(batch.has_value()) << c.name << ": " << batch.error().message();
    EXPECT_EQ(batch->quotes.size(), c.quotes) << c.name;
    EXPECT_EQ(batch->symbols, std::vector<std::string>{"sh600000"});
    EXPECT_EQ(batch->raw_payload.receipt_id, "sina-aggregate-batch-7");
    // The digest is taken over the stored text, which for a quote list is the Base64 form and not
    // the GBK bytes. Anyone checking a receipt must hash raw_payload as it stands.
    EXPECT_EQ(batch->raw_payload.source_digest, ashare::digest::sha256_digest(batch->raw_payload.raw_payload));
  }
}

// ---- Failures of one request ----------------------------------------------------

TEST_F(AccessibilityClientTest, MarketCenterPageFailures) {
  const std::string target = node_target("sh_a", 1);
  // This reply tells the fake upstream to close the connection instead of answering, which gives a
  // failure of the request itself and not of its response.
  json::Value closed;
  closed.set("close", true);
  // Seven replies are used in order: six for the cases and the closed connection for the call
  // after the loop. The second joins a 500 status with the byte FF, which is never valid in UTF-8,
  // to show which of the two faults is reported.
  start({get_route(target,
                   {bytes_response(500, "[]"), bytes_response(500, "[\xFF]"), bytes_response(200, "<html>busy</html>"),
                    bytes_response(200, "{\"symbol\":\"sh600000\"}"), bytes_response(200, R"([{"symbol":"sh600000"}])"),
                    bytes_response(200, "\xEF\xBB\xBF[]"), closed})});
  struct Case {
    Kind kind;
    std::string message;
  };
  // The kind separates the two groups: AccessibilityRequestFailed for a bad status or an
  // unreadable body, InvalidAccessibilityResponse for a body that was read but does not have the
  // expected shape.
  const Case cases[] = {
      {Kind::AccessibilityRequestFailed, "Sina market-center endpoint returned HTTP 500"},
      // The body is read and decoded before the status is judged.
      {Kind::AccessibilityRequestFailed,
       "failed to read Sina market-center response: response body is not valid UTF-8"},
      {Kind::InvalidAccessibilityResponse, "Sina market-center response is invalid: Sina response is not valid JSON"},
      {Kind::InvalidAccessibilityResponse,
       "Sina market-center response is invalid: Sina response is not a quote array"},
      {Kind::InvalidAccessibilityResponse,
       "Sina market-center response is invalid: Sina quote row is missing required fields"},
      // A byte-order mark is kept as a character, which no JSON text begins with.
      {Kind::InvalidAccessibilityResponse, "Sina market-center response is invalid: Sina response is not valid JSON"},
  };
  for (const Case& c : cases) {
    auto page = run(client().fetch_market_center_page("sh_a", 1));
    ASSERT_FALSE(page.has_value()) << c.message;
    EXPECT_EQ(page.error().kind, c.kind);
    EXPECT_EQ(page.error().message(), c.message);
  }
  auto dropped = run(client().fetch_market_center_page("sh_a", 1));
  ASSERT_FALSE(dropped.has_value());
  // Only the start of the text is compared, since the rest comes from the network layer and may
  // differ between systems.
  EXPECT_TRUE(dropped.error().message().starts_with("Sina market-center request failed: "))
      << dropped.error().message();

  // Nothing listens on the port of a stopped upstream.
  const std::string base = upstream_->base_url();
  upstream_.reset();
  ::setenv("KESTRANE_UPSTREAM", base.c_str(), 1);
  auto refused = run(client().fetch_market_center_page("sh_a", 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("failed to create Sina market-center HTTP client: "))
      << refused.error().message();
  // The quote list has its own wording for the same failure, so both kinds of request are checked
  // against the stopped upstream.
  auto refused_list = run(client().fetch_aggregate_batch({"sh600000"}, 1));
  ASSERT_FALSE(refused_list.has_value());
  EXPECT_TRUE(refused_list.error().message().starts_with("failed to create Sina aggregate HTTP client: "))
      << refused_list.error().message();
}

TEST_F(AccessibilityClientTest, ATimeOutIsItsOwnFailureText) {
  // A delay of 1500 ms against a limit of 200 ms leaves a wide margin, so a slow machine does not
  // change the outcome.
  json::Value slow_page = bytes_response(200, "[]");
  slow_page.set("delay_ms", 1500);
  json::Value slow_list = bytes_response(200, "");
  slow_list.set("delay_ms", 1500);
  start({get_route(node_target("sh_a", 1), {slow_page}), get_route(list_target({"sh600000"}), {slow_list})});
  auto impatient = client();
  // Replaces the 30000 ms set by create(). It has to be changed on the client before the batch is
  // started.
  impatient.request_timeout = std::chrono::milliseconds(200);
  auto batch = run(impatient.fetch_batch({"sh600000"}, "2025-01-02"));
  // Even when every request fails the call succeeds and returns a batch; the losses appear only in
  // acquisition_failures. A caller who checks just for a value would miss them.
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  EXPECT_EQ(batch->acquisition_failures,
            (std::vector<std::string>{"sh_a-market-center: TimeoutError", "aggregate-batch-1: TimeoutError"}));
  EXPECT_TRUE(batch->raw_payloads.empty());
}

}  // namespace
