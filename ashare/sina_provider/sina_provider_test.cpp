/*
 * Drives the market-data client from two sides: pure functions are fed literal text and records,
 * and request methods run as coroutines against a local fake server. The pure half covers
 * configuration, batching, quote-list, K-line and spot-page decoding, and the two documents with
 * their JSON form, comparing error texts as well as kinds, so a reworded message fails here. The
 * request half shares one fixture, which publishes the fake server's address in the environment
 * variable KESTRANE_UPSTREAM; a scenario has to be started before a client call. A scenario lists
 * routes, each with replies handed out in order, and the recorded requests then show what was
 * sent, how often and when.
 */
#include "ashare/sina_provider/sina_provider.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tessary/json/json.hpp"
#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/support/async.hpp"
#include "tests/support/hex.hpp"

namespace {

namespace json = tessary::json;
using namespace ashare::sina_provider;
using Kind = SinaProviderError::Kind;

// ---- Client record ----------------------------------------------------------

TEST(SinaClientTest, PacingDelayIsTheCeilingOfAMinuteOverTheRate) {
  // The pairs are chosen so that rounding down would show. 60000 / 7 is 8571.4 and must give 8572,
  // and 60000 / 59 is 1016.9 and must give 1017; rounding down would pause slightly too briefly
  // and exceed the configured rate. Rates 30, 600 and 1 divide exactly and must not gain an extra
  // millisecond.
  struct Case {
    int rpm;
    int delay_ms;
  };
  for (const Case& c : {Case{30, 2000}, Case{600, 100}, Case{7, 8572}, Case{1, 60000}, Case{59, 1017}}) {
    auto client = SinaClient::create(market_centre_endpoint, c.rpm, kline_endpoint_quotes);
    // The fatal form is needed because the next lines dereference the result. The streamed rate
    // identifies the failing case, since the loop stops at the first client that was refused.
    ASSERT_TRUE(client.has_value()) << c.rpm;
    EXPECT_EQ(client->delay_ms, c.delay_ms) << c.rpm;
    EXPECT_EQ(client->requests_per_minute, c.rpm);
  }
}

TEST(SinaClientTest, ConstructorsFixTheBasesAndKeepTheChosenKlineBase) {
  // The rate of 30 matters little here; what is pinned is that the caller supplies the
  // market-centre and K-line bases while the quote-list base is filled in by the constructor. The
  // literals are spelled out instead of reusing the header's constants, so an edited constant is
  // noticed.
  auto money = SinaClient::create(market_centre_endpoint, 30, kline_endpoint_money);
  ASSERT_TRUE(money.has_value());
  EXPECT_EQ(money->endpoint, "https://vip.stock.finance.sina.com.cn");
  EXPECT_EQ(money->quote_endpoint, "https://hq.sinajs.cn");
  // Both K-line settings name the host that serves the K-line path.
  EXPECT_EQ(money->kline_endpoint, "https://quotes.sina.cn");

  auto leased = SinaClient::new_externally_rate_limited(market_centre_endpoint, 30, kline_endpoint_quotes);
  ASSERT_TRUE(leased.has_value());
  // A zero pause is the whole difference from create, which would give 2000 ms for the same rate
  // of 30. The waiting is left to the caller, and adding a pause here would make it wait twice for
  // one request.
  EXPECT_EQ(leased->delay_ms, 0);
  EXPECT_EQ(leased->kline_endpoint, "https://quotes.sina.cn");

  // The delay is the caller's to choose and is kept as given.
  auto odd = SinaClient::new_with_delay(market_centre_endpoint, 30, -5, kline_endpoint_quotes);
  ASSERT_TRUE(odd.has_value());
  // A negative pause is stored as it came, so validation covers the endpoint and the rate but not
  // this number.
  EXPECT_EQ(odd->delay_ms, -5);
}

// The endpoint is compared as exact text: a trailing slash, http instead of https, or an empty
// string is refused. The case with both a trailing slash and rate 0 breaks two rules and must
// report the endpoint, which fixes the order of the checks.
TEST(SinaClientTest, RefusesBadConfigurationEndpointFirst) {
  struct Case {
    std::string endpoint;
    int rpm;
    std::string message;
  };
  // These two texts are the full messages, compared for equality below. The rate text names the
  // inclusive range, and the endpoint text names the one accepted base.
  const std::string rpm = "Sina requests_per_minute must be between 1 and 600";
  const std::string endpoint = "the Sina provider endpoint must be https://vip.stock.finance.sina.com.cn";
  const std::vector<Case> cases = {
      {"https://vip.stock.finance.sina.com.cn", 0, rpm},
      {"https://vip.stock.finance.sina.com.cn", 601, rpm},
      {"https://vip.stock.finance.sina.com.cn", -1, rpm},
      {"https://vip.stock.finance.sina.com.cn", std::numeric_limits<int>::max(), rpm},
      {"https://vip.stock.finance.sina.com.cn", std::numeric_limits<int>::min(), rpm},
      {"https://vip.stock.finance.sina.com.cn/", 30, endpoint},
      {"https://vip.stock.finance.sina.com.cn/", 0, endpoint},
      {"http://vip.stock.finance.sina.com.cn", 30, endpoint},
      {"", 30, endpoint},
  };
  // Both constructors get the same cases because they must refuse alike, although one derives a
  // pause from the rate and the other does not. Rate 0 is the telling value: the pause is 60000
  // divided by the rate, so the range has to be judged before that division.
  for (const Case& c : cases) {
    auto client = SinaClient::create(c.endpoint, c.rpm, kline_endpoint_quotes);
    ASSERT_FALSE(client.has_value()) << c.endpoint << " " << c.rpm;
    EXPECT_EQ(client.error().kind, Kind::InvalidProviderConfiguration);
    EXPECT_EQ(client.error().message(), c.message) << c.endpoint << " " << c.rpm;
    auto leased = SinaClient::new_externally_rate_limited(c.endpoint, c.rpm, kline_endpoint_quotes);
    ASSERT_FALSE(leased.has_value());
    EXPECT_EQ(leased.error().message(), c.message);
  }
  // Both ends of the range belong to it: 1 and 600 pass, and 601 is the first refused value above.
  EXPECT_TRUE(validate_requests_per_minute(1).has_value());
  EXPECT_TRUE(validate_requests_per_minute(600).has_value());
  EXPECT_EQ(validate_requests_per_minute(601).error().message(), rpm);
}

// The check under test belongs to the evidence library, and the client relies on its rule for
// symbols. The full-width zero makes a text of eight characters but ten bytes, so neither counting
// characters nor a Unicode notion of a digit may let it through. The last case is eight bytes long
// yet starts with a space, so length alone does not decide either.
TEST(ValidSymbolTest, AcceptsOnlyLowerCasePrefixAndSixDigits) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"sh600000", true},  {"sz000001", true},  {"bj830799", true},   {"SH600000", false},
      {"Sh600000", false}, {"sh60000a", false}, {"sh6000000", false}, {"sh60000", false},
      {"hk000001", false}, {"", false},         {"sh60000\xEF\xBC\x90", false},  // full-width zero
      {" sh60000", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ashare::evidence::valid_symbol(c.text), c.valid) << c.text;
}

// ---- Batching -----------------------------------------------------------------

std::vector<std::string> numbered_symbols(int count) {
  // Gives distinct, well-formed symbols in rising order, so a batch test can tell by value where a
  // cut fell. Six digits hold for counts up to 400000; beyond that the number would grow to seven
  // digits and the symbols would become invalid.
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string digits = std::to_string(600000 + i);
    out.push_back("sh" + digits);
  }
  return out;
}

TEST(AggregateQuoteBatchesTest, CutsInInputOrderWithAShortLastBatch) {
  // One symbol more than the limit is the smallest input that needs a second batch. Index 300
  // becomes 600000 + 300, so the lone symbol of the second batch must be sh600300; a lost or
  // repeated symbol at the cut would change it.
  auto batches = aggregate_quote_batches(numbered_symbols(301), 300);
  ASSERT_TRUE(batches.has_value());
  ASSERT_EQ(batches->size(), 2u);
  EXPECT_EQ((*batches)[0].size(), 300u);
  ASSERT_EQ((*batches)[1].size(), 1u);
  EXPECT_EQ((*batches)[1][0], "sh600300");

  // Five symbols in batches of two give sizes 2, 2 and 1. The prefixes are mixed on purpose:
  // grouping or sorting by exchange would break the expected lists, which follow the input order.
  auto fives = aggregate_quote_batches({"sh600000", "sz000001", "bj830799", "sh600001", "sz000002"}, 2);
  ASSERT_TRUE(fives.has_value());
  std::vector<std::vector<std::string>> expected = {
      {"sh600000", "sz000001"}, {"bj830799", "sh600001"}, {"sz000002"}};
  EXPECT_EQ(*fives, expected);
}

TEST(AggregateQuoteBatchesTest, RefusesBadInputInTheCheckingOrder) {
  struct Case {
    std::vector<std::string> symbols;
    int batch_size;
    std::string message;
  };
  // Cases that break two rules fix which one is reported. An empty list with size 0 reports the
  // size. The symbols are then judged one after another for form and repetition together: SZ000001
  // at index 1 is met before the repeat at index 2, while in the next case the repeat at index 2
  // is met before the malformed entry at index 3. The last case uses batch size 1, so a bad symbol
  // in a later batch still refuses the whole list.
  const std::vector<Case> cases = {
      {{}, 0, "Sina aggregate quote batch size must be between 1 and 300"},
      {{"sh600000"}, 301, "Sina aggregate quote batch size must be between 1 and 300"},
      {{}, 10, "Sina aggregate quote symbols must not be empty"},
      {{"sh600000", "SZ000001", "sh600000"}, 10, "Sina symbol must use sh, sz, or bj plus six digits"},
      {{"sh600000", "sz000001", "sh600000", "bad"}, 10, "duplicate Sina symbol sh600000"},
      {{"sh600000", ""}, 1, "Sina symbol must use sh, sz, or bj plus six digits"},
  };
  for (const Case& c : cases) {
    auto batches = aggregate_quote_batches(c.symbols, c.batch_size);
    ASSERT_FALSE(batches.has_value()) << c.message;
    EXPECT_EQ(batches.error().kind, Kind::InvalidProviderRequest);
    EXPECT_EQ(batches.error().message(), c.message);
  }
}

// ---- Quote-list decoding --------------------------------------------------------

// 浦发银行 in GBK: bytes that are not UTF-8.
const std::string gbk_name = "\xC6\xD6\xB7\xA2\xD2\xF8\xD0\xD0";

// The 31 market fields of a quote-list line: open, previous close, close, high,
// low, bid, ask, volume, amount, twenty order-book fields, date, time.
std::vector<std::string> market_fields() {
  // The nine leading values take indexes 0 to 8, the twenty order-book values 9 to 28, the date 29
  // and the time 30. Tests address fields by these indexes, for example 2 for the close and 7 for
  // the volume, so inserting a value here would silently shift what they change.
  std::vector<std::string> f = {"9.800", "9.790", "9.850", "9.900", "9.700", "9.840", "9.850", "12345600", "121212121.000"};
  for (int i = 0; i < 20; ++i) f.push_back(std::to_string(100 + i));
  f.push_back("2024-01-02");
  f.push_back("15:00:00");
  return f;
}

// A line in Sina's form, without its line end; `tail` follows field 30.
std::string quote_line(const std::string& symbol, const std::vector<std::string>& fields,
                       const std::string& tail = ",00,\";", const std::string& name = gbk_name) {
  // The security name comes first inside the quotes, and a comma precedes each market field, so
  // field 0 follows the first comma. The default tail begins with a comma, which gives the time in
  // field 30 the separator the decoder needs to accept it as complete.
  std::string line = "var hq_str_" + symbol + "=\"" + name;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    line += ",";
    line += fields[i];
  }
  return line + tail;
}

// Starts from a valid line and changes one field, so a refusal can be put down to that field
// alone. The index must lie in 0 to 30, because operator[] does not check it.
std::vector<std::string> with_field(std::size_t index, const std::string& value) {
  std::vector<std::string> f = market_fields();
  f[index] = value;
  return f;
}

TEST(DecodeAggregateQuotesTest, TakesTheMarketFieldsAndSkipsTheGbkName) {
  auto quotes = decode_sina_aggregate_quotes(quote_line("sh600000", market_fields()) + "\n");
  ASSERT_TRUE(quotes.has_value()) << quotes.error().message();
  ASSERT_EQ(quotes->size(), 1u);
  // On the line the date and time come last, while the record holds them second and third. The
  // expected value follows the member order of the record, and the five prices are kept distinct
  // so that two swapped fields cannot compare equal.
  SinaAggregatedQuote expected{"sh600000", "2024-01-02", "15:00:00", "9.800", "9.790",
                               "9.850",    "9.900",      "9.700",    "12345600", "121212121.000"};
  EXPECT_EQ((*quotes)[0], expected);
  // The compact text is compared in full, because hashing depends on its bytes: a reordered key, a
  // number in place of a text or added whitespace would alter hashes of stored data even though
  // the record itself still compares equal.
  EXPECT_EQ(json::write_compact(json::to_json((*quotes)[0])),
            "{\"symbol\":\"sh600000\",\"session\":\"2024-01-02\",\"quote_time\":\"15:00:00\",\"open\":\"9.800\","
            "\"previous_close\":\"9.790\",\"close\":\"9.850\",\"high\":\"9.900\",\"low\":\"9.700\","
            "\"volume\":\"12345600\",\"amount\":\"121212121.000\"}");
}

TEST(DecodeAggregateQuotesTest, BodyShapes) {
  const std::string a = quote_line("sh600000", market_fields());
  const std::string b = quote_line("sz000001", market_fields());
  const std::string empty_assignment = "var hq_str_bj830799=\"\";";
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> symbols;  // expected, when the body decodes
    std::string message;               // expected error otherwise
  };
  // An empty assignment and an empty line are different things: the first is skipped, the second
  // is an error. A final line feed ends the last line and does not begin another, so an empty body
  // has no lines and reports no quotes, while a lone line feed has one empty line and reports the
  // missing assignment. A bad line after a good one discards the good quote too, as the result is
  // either the whole list or an error.
  const std::vector<Case> cases = {
      {"two lines", a + "\n" + b + "\n", {"sh600000", "sz000001"}, ""},
      {"no final line feed", a + "\n" + b, {"sh600000", "sz000001"}, ""},
      {"CR LF line ends", a + "\r\n" + b + "\r\n", {"sh600000", "sz000001"}, ""},
      {"empty assignment skipped", a + "\n" + empty_assignment + "\n" + b + "\n", {"sh600000", "sz000001"}, ""},
      {"only an empty assignment", empty_assignment + "\n", {}, "Sina returned no aggregate quotes"},
      {"empty body", "", {}, "Sina returned no aggregate quotes"},
      {"blank line between quotes", a + "\n\n" + b + "\n", {}, "Sina aggregate quote line has no assignment"},
      {"CR-only line between quotes", a + "\r\n\r\n" + b + "\r\n", {}, "Sina aggregate quote line has no assignment"},
      {"lone line feed", "\n", {}, "Sina aggregate quote line has no assignment"},
      {"failure after a good line", a + "\n" + "garbage\n", {}, "Sina aggregate quote line has no assignment"},
  };
  for (const Case& c : cases) {
    auto quotes = decode_sina_aggregate_quotes(c.body);
    // An empty message marks a case that must succeed; the other tables of this kind in the file
    // use the same convention. A new failure case therefore needs its text filled in, or it would
    // be run as a success.
    if (c.message.empty()) {
      ASSERT_TRUE(quotes.has_value()) << c.name << ": " << quotes.error().message();
      std::vector<std::string> symbols;
      for (const auto& q : *quotes) symbols.push_back(q.symbol);
      EXPECT_EQ(symbols, c.symbols) << c.name;
      // The time is the last market field taken, so it would show first if a carriage return or
      // the closing characters of the line leaked into a value.
      for (const auto& q : *quotes) EXPECT_EQ(q.quote_time, "15:00:00") << c.name;
    } else {
      ASSERT_FALSE(quotes.has_value()) << c.name;
      EXPECT_EQ(quotes.error().kind, Kind::InvalidProviderResponse) << c.name;
      EXPECT_EQ(quotes.error().message(), c.message) << c.name;
    }
  }
}

TEST(DecodeAggregateQuotesTest, LineFailures) {
  std::vector<std::string> short_fields = market_fields();
  // Keeping twenty fields leaves indexes 0 to 19, so the date at 29 and the time at 30 are gone
  // while the prices and the volume are intact. The line must be refused as incomplete instead of
  // yielding a quote without a session.
  short_fields.resize(20);
  struct Case {
    std::string name;
    std::string line;
    std::string message;
  };
  // The cases separate four refusals. Too few fields, or a time with nothing after it, is
  // incomplete; a value that is empty or just whitespace is blank; bytes that are not UTF-8 are
  // refused even in field 12, which no quote member holds; and the key must end in a valid symbol.
  // The word non-ASCII belongs to the message alone: what the check refuses is malformed UTF-8.
  const std::vector<Case> cases = {
      {"too few fields", quote_line("sh600000", short_fields), "Sina aggregate quote for sh600000 is incomplete"},
      {"no separator after the time", quote_line("sh600000", market_fields(), ""),
       "Sina aggregate quote for sh600000 is incomplete"},
      {"empty volume", quote_line("sh600000", with_field(7, "")),
       "Sina aggregate quote for sh600000 contains blank market fields"},
      {"volume of spaces", quote_line("sh600000", with_field(7, "  ")),
       "Sina aggregate quote for sh600000 contains blank market fields"},
      {"blank date", quote_line("sh600000", with_field(29, "\t")),
       "Sina aggregate quote for sh600000 contains blank market fields"},
      {"empty open", quote_line("sh600000", with_field(0, "")),
       "Sina aggregate quote for sh600000 contains blank market fields"},
      {"non-UTF-8 close", quote_line("sh600000", with_field(2, "9.8\xB5")),
       "Sina aggregate response contains non-ASCII market fields"},
      {"non-UTF-8 order-book field", quote_line("sh600000", with_field(12, "\xFF")),
       "Sina aggregate response contains non-ASCII market fields"},
      {"short key", "hq=\"x,1,2\";", "Sina aggregate quote symbol is missing"},
      {"upper-case symbol", quote_line("SH600000", market_fields()),
       "Sina aggregate quote symbol is invalid: SH600000"},
      {"non-UTF-8 key", "var hq_str_sh60000\xB5=\"x,1\";", "Sina aggregate response contains non-ASCII market fields"},
  };
  for (const Case& c : cases) {
    // Each line is decoded as a body of its own, with a line feed added, so the message comes from
    // that line and not from a neighbour.
    auto quotes = decode_sina_aggregate_quotes(c.line + "\n");
    ASSERT_FALSE(quotes.has_value()) << c.name;
    EXPECT_EQ(quotes.error().kind, Kind::InvalidProviderResponse) << c.name;
    EXPECT_EQ(quotes.error().message(), c.message) << c.name;
  }
}

TEST(DecodeAggregateQuotesTest, AcceptedOddities) {
  struct Case {
    std::string name;
    std::string line;
    SinaAggregatedQuote expected;
  };
  // The expected quote for lines whose stored fields are untouched. The cases below vary parts
  // outside the ten stored values, so they must all give this record, except for the one whose
  // open price carries a leading space.
  SinaAggregatedQuote base{"sh600000", "2024-01-02", "15:00:00", "9.800", "9.790",
                           "9.850",    "9.900",      "9.700",    "12345600", "121212121.000"};
  SinaAggregatedQuote spaced = base;
  spaced.open = " 9.800";
  // Shows what the decoder deliberately does not judge. The bid at index 5 may be empty because it
  // is not stored, whereas an empty volume is refused. Bytes after field 30 may be malformed
  // because reading stops there. In the last case the text before the symbol is not the usual one,
  // and the symbol is still found at the end of the key; the inline function joins the fields with
  // a comma after each, so the time keeps its separator.
  const std::vector<Case> cases = {
      {"empty bid and order book", quote_line("sh600000", with_field(5, "")), base},
      // The closing quote is a separator, so field 30 may end the value.
      {"time ends the quoted value", quote_line("sh600000", market_fields(), "\";"), base},
      {"values are kept untrimmed", quote_line("sh600000", with_field(0, " 9.800")), spaced},
      {"UTF-8 name", quote_line("sh600000", market_fields(), ",00,\";", "\xE6\xB5\xA6\xE5\x8F\x91"), base},
      {"bytes beyond field 30 are not read", quote_line("sh600000", market_fields(), ",\xFF\xFE,\";"), base},
      {"key prefix is not examined", "x\xE6\xB5\xA6sh600000=\"" + gbk_name + "," + [] {
         std::string s;
         for (const auto& f : market_fields()) s += f + ",";
         return s;
       }() + "\";",
       base},
  };
  for (const Case& c : cases) {
    // The carriage return and line feed are added here, so these lines also pass through the
    // two-character line ending, unlike the failure cases, which end in a plain line feed.
    auto quotes = decode_sina_aggregate_quotes(c.line + "\r\n");
    ASSERT_TRUE(quotes.has_value()) << c.name << ": " << quotes.error().message();
    ASSERT_EQ(quotes->size(), 1u) << c.name;
    EXPECT_EQ((*quotes)[0], c.expected) << c.name;
  }
}

TEST(DecodeAggregateQuotesTest, LineHelpersWorkOnByteRangesOfTheBody) {
  // The text before and after the wanted line is no valid quote line. Reading outside the given
  // range would therefore fail or change the result.
  std::string body = "junk\n" + quote_line("sz000001", market_fields()) + "\nmore";
  // The prefix "junk" and its line feed take five bytes, so the quote line starts at offset 5. The
  // end is the offset of the next line feed, which is itself excluded from the range. Both are
  // positions in the whole body, not lengths.
  std::size_t start = 5;
  std::size_t end = body.find('\n', start);
  auto quote = decode_aggregate_line(body, start, end);
  ASSERT_TRUE(quote.has_value());
  ASSERT_TRUE(quote->has_value());
  EXPECT_EQ((*quote)->symbol, "sz000001");

  // The text is five bytes long, so the range covers all of it. The key is far too short to hold a
  // symbol, yet there is no error: the empty assignment is recognised before the key is examined.
  // The outer result tells failure, the inner optional tells a skipped line.
  auto none = decode_aggregate_line("a=\"\";", 0, 5);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Offsets count bytes. The range 1 to 6 takes b, c and a whole three-byte character and passes
  // although it is not ASCII; the range 1 to 5 ends after the second byte of that character and is
  // refused.
  EXPECT_EQ(ascii_slice("abc\xE6\xB5\xA6", 1, 6).value(), "bc\xE6\xB5\xA6");
  EXPECT_EQ(ascii_slice("abc\xE6\xB5\xA6", 1, 5).error().message(),
            "Sina aggregate response contains non-ASCII market fields");
}

// ---- Daily history -------------------------------------------------------------

TEST(DailyHistoryTest, KlinePathAsSent) {
  // The complete text is pinned, parameter order included, because the request tests register
  // their routes by exact target and the server is asked with this very string.
  EXPECT_EQ(kline_path("sh600000", 120),
            "/cn/api/json_v2.php/CN_MarketDataService.getKLineData?symbol=sh600000&scale=240&ma=no&datalen=120");
}

TEST(DailyHistoryTest, DecodesBarsAsReceived) {
  // The first bar has an additional numeric member and the second has its members in another
  // order, so decoding goes by name and ignores what it does not know. The day 20240103AB is no
  // date but has ten characters, which is enough here, and the leading space of the open price
  // must survive.
  auto bars = decode_sina_daily_history(
      "[{\"day\":\"2024-01-02\",\"open\":\" 9.80\",\"high\":\"9.90\",\"low\":\"9.70\",\"close\":\"9.85\","
      "\"volume\":\"1000\",\"ma_price5\":1.0},"
      "{\"volume\":\"2000\",\"day\":\"20240103AB\",\"open\":\"9.85\",\"high\":\"9.95\",\"low\":\"9.80\","
      "\"close\":\"9.90\"}]");
  ASSERT_TRUE(bars.has_value()) << bars.error().message();
  std::vector<SinaDailyBar> expected = {{"2024-01-02", " 9.80", "9.90", "9.70", "9.85", "1000"},
                                        {"20240103AB", "9.85", "9.95", "9.80", "9.90", "2000"}};
  EXPECT_EQ(*bars, expected);
}

TEST(DailyHistoryTest, DecodeFailures) {
  const std::string good = "{\"day\":\"2024-01-02\",\"open\":\"1\",\"high\":\"1\",\"low\":\"1\",\"close\":\"1\",\"volume\":\"1\"}";
  // Both arguments are raw JSON text, not values. A caller has to supply the inner quotes for a
  // text, which is what allows the same helper to build a numeric volume or an empty one.
  auto bar_with = [](const std::string& day, const std::string& volume) {
    return "{\"day\":" + day + ",\"open\":\"1\",\"high\":\"1\",\"low\":\"1\",\"close\":\"1\",\"volume\":" + volume +
           "}";
  };
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // Three stages can fail: parsing, the shape of the array and the content of a bar. JSON null
  // counts as a wrong shape here, unlike on a spot page, where it stands for a page without rows.
  // The day is judged by its length, so 2024-1-2 with eight characters is incomplete. In the last
  // case the first bar is merely incomplete and the second has a numeric volume; the shape error
  // wins because shapes are checked for the whole array first.
  const std::vector<Case> cases = {
      {"html", "<html>busy</html>", "Sina daily history is not valid JSON"},
      {"empty text", "", "Sina daily history is not valid JSON"},
      {"empty array", "[]", "Sina returned no daily history"},
      {"null", "null", "Sina daily history contains an invalid bar"},
      {"object", good, "Sina daily history contains an invalid bar"},
      {"numeric volume", "[" + bar_with("\"2024-01-02\"", "1000") + "]", "Sina daily history contains an invalid bar"},
      {"missing volume", "[{\"day\":\"2024-01-02\",\"open\":\"1\",\"high\":\"1\",\"low\":\"1\",\"close\":\"1\"}]",
       "Sina daily history contains an invalid bar"},
      {"null element", "[" + good + ",null]", "Sina daily history contains an invalid bar"},
      {"empty volume", "[" + bar_with("\"2024-01-02\"", "\"\"") + "]", "Sina daily history bar is incomplete"},
      {"volume of spaces", "[" + bar_with("\"2024-01-02\"", "\"  \"") + "]", "Sina daily history bar is incomplete"},
      {"eight-character day", "[" + good + "," + bar_with("\"2024-1-2\"", "\"5\"") + "]",
       "Sina daily history bar is incomplete"},
      // The array's shape is checked before any bar's content.
      {"incomplete bar before an invalid one",
       "[" + bar_with("\"2024-1-2\"", "\"5\"") + "," + bar_with("\"2024-01-03\"", "5") + "]",
       "Sina daily history contains an invalid bar"},
  };
  for (const Case& c : cases) {
    auto bars = decode_sina_daily_history(c.text);
    ASSERT_FALSE(bars.has_value()) << c.name;
    EXPECT_EQ(bars.error().kind, Kind::InvalidProviderResponse) << c.name;
    EXPECT_EQ(bars.error().message(), c.message) << c.name;
  }
}

TEST(DailyHistoryTest, DocumentOfOneBar) {
  // With a single bar the first and last sessions coincide, so both session members must show the
  // same day. The open price keeps its leading space through the builder as well.
  auto doc = daily_history_snapshot("sh600000", 1704182400123ULL, 30,
                                    {{"2024-01-02", " 9.80", "9.90", "9.70", "9.85", "1000"}});
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // Fixes the written form of the document, key order included. The retrieval time is a quoted
  // decimal text while the rate stays a number, and the readiness members stand directly in the
  // object after the bars instead of in an object of their own.
  EXPECT_EQ(json::write_compact(json::to_json(*doc)),
            "{\"contract\":\"kestrane.sina-daily-history.v1\",\"provider_id\":\"sina-finance-permissioned\","
            "\"source_class\":\"permissioned-external\",\"symbol\":\"sh600000\",\"start_session\":\"2024-01-02\","
            "\"end_session\":\"2024-01-02\",\"retrieved_at_unix_ms\":\"1704182400123\","
            "\"attribution\":\"Data source: Sina Finance public web page\",\"requests_per_minute\":30,"
            "\"adjusted\":false,\"bars\":[{\"day\":\"2024-01-02\",\"open\":\" 9.80\",\"high\":\"9.90\","
            "\"low\":\"9.70\",\"close\":\"9.85\",\"volume\":\"1000\"}],\"investment_ready\":false,"
            "\"readiness_blockers\":[\"undocumented-web-endpoint\",\"delayed-spot-snapshot\","
            "\"adjusted-price-history-unavailable\",\"audited-fundamentals-unavailable\","
            "\"announcements-unavailable\",\"accessibility-and-corporate-actions-unavailable\"]}");
}

TEST(DailyHistoryTest, DocumentTakesSessionsFromTheEndsUnsortedAndReadsBack) {
  // The days are out of order on purpose. The earliest one is in the middle, so a builder that
  // searched for the smallest day or sorted the bars would give 2024-01-02 as the start.
  std::vector<SinaDailyBar> bars = {{"2024-01-03", "1", "1", "1", "1", "1"},
                                    {"2024-01-02", "2", "2", "2", "2", "2"},
                                    {"2024-01-04", "3", "3", "3", "3", "3"}};
  // The time is the largest 64-bit unsigned value, far beyond the integers a double holds exactly,
  // so the round trip below succeeds only if the decimal text is read as an integer. The rate 600
  // is the upper end of the accepted range.
  auto doc = daily_history_snapshot("bj830799", 18446744073709551615ULL, 600, bars);
  ASSERT_TRUE(doc.has_value());
  // The sessions are copied from the first and last bar as they stand. A caller has to pass the
  // bars oldest first if the two members are to span the history correctly.
  EXPECT_EQ(doc->start_session, "2024-01-03");
  EXPECT_EQ(doc->end_session, "2024-01-04");
  auto text = json::write_compact(json::to_json(*doc));
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed.has_value());
  auto back = json::from_json<SinaDailyHistorySnapshot>(*parsed, "");
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, *doc);
}

TEST(DailyHistoryTest, BuilderChecksInOrder) {
  struct Case {
    std::string symbol;
    int rpm;
    bool bars;
    Kind kind;
    std::string message;
  };
  // The first case breaks the rules for symbol, rate and bars at once and must report the symbol;
  // the second breaks the last two and must report the rate. The kind changes with the rule: a bad
  // symbol is a bad request, a bad rate is bad configuration, and missing bars count as a bad
  // response because they would come from the source.
  const std::vector<Case> cases = {
      {"sh60000", 0, false, Kind::InvalidProviderRequest, "Sina symbol must use sh, sz, or bj plus six digits"},
      {"sh600000", 0, false, Kind::InvalidProviderConfiguration, "Sina requests_per_minute must be between 1 and 600"},
      {"sh600000", 601, true, Kind::InvalidProviderConfiguration,
       "Sina requests_per_minute must be between 1 and 600"},
      {"sh600000", 30, false, Kind::InvalidProviderResponse, "Sina daily history must contain bars"},
  };
  for (const Case& c : cases) {
    std::vector<SinaDailyBar> bars;
    if (c.bars) bars.push_back({"2024-01-02", "1", "1", "1", "1", "1"});
    auto doc = daily_history_snapshot(c.symbol, 1, c.rpm, bars);
    ASSERT_FALSE(doc.has_value()) << c.message;
    EXPECT_EQ(doc.error().kind, c.kind);
    EXPECT_EQ(doc.error().message(), c.message);
  }
}

TEST(DailyHistoryTest, ReaderRefusesWrongTypes) {
  auto doc = daily_history_snapshot("sh600000", 5, 30, {{"2024-01-02", "1", "1", "1", "1", "1"}});
  ASSERT_TRUE(doc.has_value());
  struct Case {
    std::string key;
    json::Value value;  // replaces the member; null removes it
    // This flag alone decides between removing and replacing. With it false a null value is
    // written into the member, as for "adjusted", where the reader must complain about the type
    // and not about a missing field.
    bool remove;
    json::DecodeError error;
  };
  // Each error has a path and a text. A wrong type is reported at the member itself, or at the
  // array element by its index, such as /bars/0. A missing member has no place of its own, so it
  // is reported at the enclosing object, whose path is empty here. Replacing the text time by the
  // number 5 must fail, since this member is accepted as a decimal text only.
  const std::vector<Case> cases = {
      {"retrieved_at_unix_ms", json::Value(5), false,
       {"/retrieved_at_unix_ms", "UInt64::from_json: expected number in string representation"}},
      {"requests_per_minute", json::Value("30"), false, {"/requests_per_minute", "Int::from_json: expected number"}},
      {"adjusted", json::Value(), false, {"/adjusted", "Bool::from_json: expected boolean"}},
      {"bars", json::Value(json::Array{json::Value(1)}), false,
       {"/bars/0", "Expected object to deserialize SinaDailyBar"}},
      {"readiness_blockers", json::Value(json::Array{json::Value(false)}), false,
       {"/readiness_blockers/0", "String::from_json: expected string"}},
      {"end_session", json::Value(), true, {"", "Missing field end_session"}},
  };
  for (const Case& c : cases) {
    // A fresh valid document is built for each case, so a change made for one case cannot reach
    // the next.
    json::Value value = json::to_json(*doc);
    json::Object& members = value.as_object();
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it->name != c.key) continue;
      if (c.remove) {
        members.erase(it);
      } else {
        it->value = c.value;
      }
      // Leaving the loop here is required, not just quicker: after an erase the iterator is no
      // longer valid, and the loop's increment would use it.
      break;
    }
    auto back = json::from_json<SinaDailyHistorySnapshot>(value, "");
    ASSERT_FALSE(back.has_value()) << c.key;
    EXPECT_EQ(back.error(), c.error) << c.key;
  }
  // An array in place of the object is refused by name before any member is looked for, so the
  // text names the record and not a missing field.
  EXPECT_EQ(json::from_json<SinaDailyHistorySnapshot>(json::Value(json::Array{}), "").error().message,
            "Expected object to deserialize SinaDailyHistorySnapshot");
}

// ---- Spot snapshot ---------------------------------------------------------------

TEST(QuotePagePathTest, PagesOneToOneHundred) {
  EXPECT_EQ(quote_page_path(1).value(),
            "/quotes_service/api/json_v2.php/Market_Center.getHQNodeData?page=1&num=100&sort=symbol&asc=1"
            "&node=hs_a&symbol=&_s_r_a=page");
  EXPECT_EQ(quote_page_path(100).value(),
            "/quotes_service/api/json_v2.php/Market_Center.getHQNodeData?page=100&num=100&sort=symbol&asc=1"
            "&node=hs_a&symbol=&_s_r_a=page");
  // The page number is checked before a path is built: 0 and 101 lie directly outside the range,
  // and -1 covers a negative number.
  for (int page : {0, 101, -1}) {
    auto path = quote_page_path(page);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().kind, Kind::InvalidProviderRequest);
    EXPECT_EQ(path.error().message(), "Sina quote page must be between 1 and 100");
  }
}

// A row with the five required texts plus a text and a number that the row check does not ask
// about. The numeric volume matters: rows are to be kept as received, so it must stay a number.
const char* const good_row =
    "{\"symbol\":\"sh600000\",\"code\":\"600000\",\"name\":\"\xE6\xB5\xA6\xE5\x8F\x91\xE9\x93\xB6\xE8\xA1\x8C\","
    "\"trade\":\"9.850\",\"settlement\":\"9.790\",\"ticktime\":\"15:00:00\",\"volume\":12345600}";

TEST(DecodeQuotePageTest, Pages) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t rows;     // when it decodes
    std::string message;  // otherwise
  };
  // Leaves the trade and the time to the caller, who passes them as raw JSON members. The other
  // three identity texts are valid, so a refusal comes from what was passed.
  auto row_with = [](const std::string& member) {
    return "[{\"symbol\":\"sh600000\",\"code\":\"600000\",\"name\":\"x\"," + member + "}]";
  };
  // The trade may be empty but has to be a text, so "" passes while null and 12.3 do not. In the
  // second-row case the symbol is blank and other members are missing; the missing members are
  // reported, because types are checked before blankness. One bad row refuses the page, even after
  // a good one.
  const std::vector<Case> cases = {
      {"two rows", std::string("[") + good_row + "," + good_row + "]", 2, ""},
      {"empty page", " [ ]\n", 0, ""},
      {"empty trade", row_with("\"trade\":\"\",\"ticktime\":\"15:00:00\""), 1, ""},
      {"html", "<html><body>busy</body></html>", 0, "Sina response is not valid JSON"},
      {"trailing text", "[] x", 0, "Sina response is not valid JSON"},
      {"object", good_row, 0, "Sina response is not a quote array"},
      // The market centre's answer for a page past the last one.
      {"null", " null\n", 0, ""},
      {"false", "false", 0, "Sina response is not a quote array"},
      {"text", "\"null\"", 0, "Sina response is not a quote array"},
      {"row not an object", "[1]", 0, "Sina quote row is missing required fields"},
      {"numeric trade", row_with("\"trade\":12.3,\"ticktime\":\"15:00:00\""), 0,
       "Sina quote row is missing required fields"},
      {"missing ticktime", row_with("\"trade\":\"1\""), 0, "Sina quote row is missing required fields"},
      {"null trade", row_with("\"trade\":null,\"ticktime\":\"15:00:00\""), 0,
       "Sina quote row is missing required fields"},
      {"ticktime a space", row_with("\"trade\":\"1\",\"ticktime\":\" \""), 0,
       "Sina quote row contains a blank identity"},
      {"second row bad", std::string("[") + good_row + ",{\"symbol\":\"\"}]", 0,
       "Sina quote row is missing required fields"},
      {"blank code", "[{\"symbol\":\"sh600000\",\"code\":\"\\t\",\"name\":\"x\",\"trade\":\"1\",\"ticktime\":\"t\"}]",
       0, "Sina quote row contains a blank identity"},
  };
  for (const Case& c : cases) {
    auto rows = decode_sina_quote_page(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(rows.has_value()) << c.name << ": " << rows.error().message();
      EXPECT_EQ(rows->size(), c.rows) << c.name;
    } else {
      ASSERT_FALSE(rows.has_value()) << c.name;
      EXPECT_EQ(rows.error().kind, Kind::InvalidProviderResponse) << c.name;
      EXPECT_EQ(rows.error().message(), c.message) << c.name;
    }
  }
}

TEST(DecodeQuotePageTest, RowsKeepEveryMemberInOrder) {
  auto rows = decode_sina_quote_page(std::string("[") + good_row + "]");
  ASSERT_TRUE(rows.has_value());
  // Writing the decoded rows back must reproduce the input byte for byte, including the members
  // the check ignores. A decoder that copied just the known members, or sorted them, would fail
  // here.
  EXPECT_EQ(json::write_compact(json::Value(*rows)), std::string("[") + good_row + "]");
}

TEST(ValidTradeDateTest, EightAsciiDigitsWithoutCalendarCheck) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Only the form is judged, so month 13 with day 99 passes. The two exotic digits test how length
  // and digits are counted: the full-width two makes eight characters from ten bytes, and the
  // mathematical zero makes seven characters that would count as eight in UTF-16 units. Both must
  // be refused because the eight bytes have to be ASCII digits.
  const std::vector<Case> cases = {
      {"20240102", true},     {"20241399", true},   {"00000000", true},
      {"2024-01-02", false},  {"2024010", false},   {"202401023", false},
      {"2024010a", false},    {"", false},          {"2024010\xEF\xBC\x92", false},  // full-width two
      {"202401\xF0\x9D\x9F\x8E", false},  // mathematical bold zero, a surrogate pair
  };
  for (const Case& c : cases) EXPECT_EQ(ashare::evidence::compact_date_form(c.text), c.valid) << c.text;
}

// ---- Permissioned snapshot --------------------------------------------------------

json::Array spot_rows(int count) {
  // Builds rows that pass the row check with as little as possible: the trade is empty, which is
  // permitted, and the volume is a number, which must be carried through unchanged.
  json::Array rows;
  for (int i = 0; i < count; ++i) {
    json::Value row;
    row.set("symbol", "sh" + std::to_string(600000 + i));
    row.set("code", std::to_string(600000 + i));
    row.set("name", "n");
    row.set("trade", "");
    // This is the fifth member set, index 4. The builder test below reaches it by that position to
    // blank it, so the order of these calls is part of what that test depends on.
    row.set("ticktime", "15:00:00");
    row.set("volume", 12);
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(PermissionedSnapshotTest, WritesTheElevenKeysInOrder) {
  auto doc = permissioned_snapshot("20240102", 1704182400123ULL, 30, spot_rows(1));
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // Unlike the daily history, this document also states the minimum delay, and it does so although
  // the builder is not given one: the value 15 comes from the source's declaration. The row is
  // written with its number and its empty trade unchanged.
  EXPECT_EQ(json::write_compact(json::to_json(*doc)),
            "{\"contract\":\"kestrane.sina-permissioned-snapshot.v1\",\"provider_id\":\"sina-finance-permissioned\","
            "\"source_class\":\"permissioned-external\",\"source_effective_session\":\"20240102\","
            "\"retrieved_at_unix_ms\":\"1704182400123\",\"attribution\":\"Data source: Sina Finance public web page\","
            "\"minimum_delay_minutes\":15,\"requests_per_minute\":30,\"rows\":[{\"symbol\":\"sh600000\","
            "\"code\":\"600000\",\"name\":\"n\",\"trade\":\"\",\"ticktime\":\"15:00:00\",\"volume\":12}],"
            "\"investment_ready\":false,\"readiness_blockers\":[\"undocumented-web-endpoint\","
            "\"delayed-spot-snapshot\",\"adjusted-price-history-unavailable\",\"audited-fundamentals-unavailable\","
            "\"announcements-unavailable\",\"accessibility-and-corporate-actions-unavailable\"]}");
}

TEST(PermissionedSnapshotTest, BuilderChecksInOrder) {
  // Two good rows come before the bad one, so the refusal shows that checking goes on past the
  // first row.
  json::Array bad_rows = spot_rows(3);
  bad_rows[2].as_object()[4].value = json::Value(" ");  // ticktime
  struct Case {
    std::string name;
    std::string trade_date;
    int rpm;
    json::Array rows;
    Kind kind;
    std::string message;
  };
  // The first case has a bad date, a bad rate and no rows, the second a bad rate and no rows; the
  // expected texts show that date, rate and rows are checked in that order. The last two cases
  // show that the builder repeats the row check of the page decoder and passes its messages on
  // unchanged, so rows from another origin are held to the same rule.
  const std::vector<Case> cases = {
      {"hyphenated date", "2024-01-02", 0, {}, Kind::InvalidProviderRequest, "trade_date must use YYYYMMDD"},
      {"zero rate", "20240102", 0, {}, Kind::InvalidProviderConfiguration,
       "Sina requests_per_minute must be between 1 and 600"},
      {"no rows", "20240102", 30, {}, Kind::InvalidProviderResponse, "Sina snapshot must contain quote rows"},
      {"bad third row", "20240102", 30, bad_rows, Kind::InvalidProviderResponse,
       "Sina quote row contains a blank identity"},
      {"row not an object", "20240102", 30, json::Array{json::Value(1)}, Kind::InvalidProviderResponse,
       "Sina quote row is missing required fields"},
  };
  for (const Case& c : cases) {
    auto doc = permissioned_snapshot(c.trade_date, 1, c.rpm, c.rows);
    ASSERT_FALSE(doc.has_value()) << c.name;
    EXPECT_EQ(doc.error().kind, c.kind) << c.name;
    EXPECT_EQ(doc.error().message(), c.message) << c.name;
  }
}

TEST(PermissionedSnapshotTest, WrittenDocumentReadsBackEqual) {
  // With 2500 rows the document is larger than a handful of pages would give, and equality below
  // covers each row. The symbols differ from row to row, so lost or reordered rows cannot go
  // unnoticed.
  auto doc = permissioned_snapshot("20240102", 1704182400123ULL, 7, spot_rows(2500));
  ASSERT_TRUE(doc.has_value());
  auto parsed = json::parse(json::write_compact(json::to_json(*doc)));
  ASSERT_TRUE(parsed.has_value());
  auto back = json::from_json<SinaPermissionedSnapshot>(*parsed, "");
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, *doc);
}

TEST(PermissionedSnapshotTest, ReaderTakesMembersByNameAndChecksOnlyTypes) {
  // Reordered members, an extra member, a fractional rate, another delay and
  // rows that would fail the builder.
  auto parsed = json::parse(
      "{\"rows\":[1,\"x\"],\"extra\":{\"a\":1},\"readiness_blockers\":[],\"investment_ready\":true,"
      "\"requests_per_minute\":30.9,\"minimum_delay_minutes\":5,\"attribution\":\"a\","
      "\"retrieved_at_unix_ms\":\"42\",\"source_effective_session\":\"2024-01-02\",\"source_class\":\"s\","
      "\"provider_id\":\"p\",\"contract\":\"c\"}");
  ASSERT_TRUE(parsed.has_value());
  auto doc = json::from_json<SinaPermissionedSnapshot>(*parsed, "");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ(doc->contract, "c");
  EXPECT_EQ(doc->source_effective_session, "2024-01-02");
  EXPECT_EQ(doc->retrieved_at_unix_ms, 42u);
  // The fractional 30.9 becomes 30: the fraction is cut off, not rounded and not refused. Code
  // that needs a valid rate has to check the value after reading.
  EXPECT_EQ(doc->requests_per_minute, 30);
  EXPECT_EQ(doc->minimum_delay_minutes, 5);
  // The reader accepts readiness with an empty list of blockers, although the builder's documents
  // say the opposite. A document that was read back is therefore no proof of how it was built, and
  // its values need a check of their own.
  EXPECT_TRUE(doc->readiness.investment_ready);
  EXPECT_EQ(doc->rows.size(), 2u);
  EXPECT_TRUE(doc->readiness.readiness_blockers.empty());
}

TEST(PermissionedSnapshotTest, ReaderMessages) {
  // Holds the members that most cases leave valid. The list of blockers must stay last and keep
  // this exact ending, because one case below cuts the final five characters, the list with its
  // single entry, and puts a list with a number in their place.
  const std::string rest =
      "\"provider_id\":\"p\",\"source_class\":\"s\",\"source_effective_session\":\"20240102\","
      "\"attribution\":\"a\",\"minimum_delay_minutes\":15,\"requests_per_minute\":30,"
      "\"investment_ready\":false,\"readiness_blockers\":[\"b\"]";
  struct Case {
    std::string name;
    std::string text;
    std::string path;
    std::string message;
    bool message_is_prefix;  // the parser's own wording follows
  };
  // The rate 2147483648 is one more than the largest 32-bit int and must be reported as an
  // overflow, not wrapped. That case and the flag case also lack members, and still the present
  // wrong one is reported, so present members are judged before absent ones. The paths start with
  // /doc because the caller passes that as the location of the document.
  const std::vector<Case> cases = {
      {"array", "[]", "/doc", "Expected object to deserialize SinaPermissionedSnapshot", false},
      {"numeric time", "{\"contract\":\"c\",\"retrieved_at_unix_ms\":1,\"rows\":[]," + rest + "}",
       "/doc/retrieved_at_unix_ms", "UInt64::from_json: expected number in string representation", false},
      {"signed time", "{\"contract\":\"c\",\"retrieved_at_unix_ms\":\"-1\",\"rows\":[]," + rest + "}",
       "/doc/retrieved_at_unix_ms", "UInt64::from_json: parsing failure ", true},
      {"rows not an array", "{\"contract\":\"c\",\"retrieved_at_unix_ms\":\"1\",\"rows\":{}," + rest + "}",
       "/doc/rows", "Array::from_json: expected array", false},
      {"rate too large", "{\"requests_per_minute\":2147483648,\"contract\":\"c\"}", "/doc/requests_per_minute",
       "Int::from_json: overflow", false},
      {"missing rows", "{\"contract\":\"c\",\"retrieved_at_unix_ms\":\"1\"," + rest + "}", "/doc",
       "Missing field rows", false},
      // A present member of a wrong type is reported before a missing one.
      {"wrong type before missing", "{\"contract\":5,\"retrieved_at_unix_ms\":\"1\"," + rest + "}",
       "/doc/contract", "String::from_json: expected string", false},
      {"blocker not a string",
       "{\"contract\":\"c\",\"retrieved_at_unix_ms\":\"1\",\"rows\":[]," + rest.substr(0, rest.size() - 5) + "[7]}",
       "/doc/readiness_blockers/0", "String::from_json: expected string", false},
      {"flag as text",
       "{\"contract\":\"c\",\"retrieved_at_unix_ms\":\"1\",\"rows\":[],\"investment_ready\":\"false\"}",
       "/doc/investment_ready", "Bool::from_json: expected boolean", false},
  };
  for (const Case& c : cases) {
    auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.name;
    auto doc = json::from_json<SinaPermissionedSnapshot>(*parsed, "/doc");
    ASSERT_FALSE(doc.has_value()) << c.name;
    EXPECT_EQ(doc.error().path, c.path) << c.name;
    // For a text that does not parse as an unsigned number, only the beginning of the message is
    // fixed by this module's expectations; the remainder is the number parser's own wording.
    if (c.message_is_prefix) {
      EXPECT_TRUE(doc.error().message.starts_with(c.message)) << c.name << ": " << doc.error().message;
    } else {
      EXPECT_EQ(doc.error().message, c.message) << c.name;
    }
  }
}

// ---- Requests against the fake upstream -----------------------------------------------

using tests::fake_upstream::FakeUpstream;
using tests::fake_upstream::get_route;
using tests::fake_upstream::RecordedRequest;

using tests::support::run;

// Every test here points the transport at a local fake upstream, so nothing
// can reach a real host even when a route is missing.
class SinaRequestTest : public ::testing::Test {
 protected:
  // Returns nothing because the fatal assertion leaves the enclosing function with a plain return,
  // which a function with a result would not allow.
  void start(const json::Value& scenario) {
    auto started = FakeUpstream::start(json::write_compact(scenario));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    // Replaces an upstream from an earlier call, so a test may start several scenarios in a loop.
    // The recorded requests then belong to the newest one, which is why such loops count from zero
    // each time. The address is published after this, when the new server exists.
    upstream_.emplace(std::move(*started));
    ::setenv("KESTRANE_UPSTREAM", upstream_->base_url().c_str(), 1);
  }
  // Wraps the routes into the scenario object that the fake server reads. Routes not listed here
  // are left unanswered by the test, so a mistyped target shows up as a failed request.
  void start_routes(json::Array routes) {
    json::Value scenario;
    scenario.set("routes", json::Value(std::move(routes)));
    start(scenario);
  }
  // The environment belongs to the whole process, so the address would otherwise outlive the
  // server and redirect later tests to a port where nothing answers. Google Test calls this after
  // a failed assertion too.
  void TearDown() override { ::unsetenv("KESTRANE_UPSTREAM"); }

  // A non-fatal check is used because the function returns a value. If the record cannot be
  // fetched the test is marked as failed and gets an empty list, so tests that index into the list
  // check its size first.
  std::vector<RecordedRequest> requests() {
    auto got = upstream_->requests();
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::vector<RecordedRequest>{};
  }

  // Keeps the received order and drops the Host entry alone. Comparing the result with a full list
  // therefore fixes the order of the headers and also shows that no other header was sent.
  static std::vector<std::pair<std::string, std::string>> headers_without_host(const RecordedRequest& request) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& header : request.headers) {
      if (header.first != "Host") out.push_back(header);
    }
    return out;
  }

  // The default pause of 0 keeps the tests quick, and the rate of 30 has no effect on timing
  // because the pause is given explicitly. A refused configuration makes value() throw, which
  // fails the test at once.
  static SinaClient client(int delay_ms = 0, std::string_view kline = kline_endpoint_quotes) {
    return SinaClient::new_with_delay(market_centre_endpoint, 30, delay_ms, kline).value();
  }

  // Optional so that a test can stop the server by resetting it and then observe what a refused
  // connection looks like.
  std::optional<FakeUpstream> upstream_;
};

json::Value reply(int status, std::string body) {
  json::Value out;
  out.set("status", status);
  out.set("body", std::move(body));
  return out;
}

// The scenario is JSON text, which cannot carry bytes that are not valid UTF-8. Bodies with GBK
// names or a stray byte are therefore passed as hexadecimal digits.
json::Value reply_hex(int status, std::string hex) {
  json::Value out;
  out.set("status", status);
  out.set("body_hex", std::move(hex));
  return out;
}

// A reply that drops the connection without a response head. The client sees it as a failed
// transfer with status 0, which is a different stage from a server that cannot be reached.
json::Value closed_connection() {
  json::Value out;
  out.set("close", true);
  return out;
}


using tests::support::hex_of;

// Under the fake upstream the real host becomes the first path segment, so a target shows which
// host a request was meant for. The two symbols stand in the order in which the tests pass them.
const std::string quote_target = "/hq.sinajs.cn/list=sh600000,sz000001";

TEST_F(SinaRequestTest, QuoteListRequestAsSent) {
  // GBK names reach the decoder as raw bytes; the body is never decoded whole.
  std::string body = quote_line("sh600000", market_fields()) + "\n" + quote_line("sz000001", market_fields()) + "\n";
  start_routes({get_route(quote_target, {reply_hex(200, hex_of(body))})});
  auto quotes = run(client().query_aggregate_quote_batch({"sh600000", "sz000001"}));
  ASSERT_TRUE(quotes.has_value()) << quotes.error().message();
  ASSERT_EQ(quotes->size(), 2u);
  EXPECT_EQ((*quotes)[1].symbol, "sz000001");

  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, quote_target);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Accept", "*/*"},
      {"Referer", "https://finance.sina.com.cn/"},
      {"User-Agent", "kestrane/0.15 permissioned-research"},
  };
  EXPECT_EQ(headers_without_host(sent[0]), expected);
}

TEST_F(SinaRequestTest, QuoteListStatusOutside2xxFails) {
  std::string body = quote_line("sh600000", market_fields()) + "\n" + quote_line("sz000001", market_fields()) + "\n";
  // One route with four replies, handed out in order, one for each request. The statuses 299 and
  // 300 sit on either side of the upper limit for success, and the body sent with 404 would
  // decode, so its refusal is due to the status alone.
  start_routes({get_route(quote_target, {reply_hex(404, hex_of(body)), reply_hex(299, hex_of(body)),
                                     reply_hex(300, hex_of(body)), reply(200, "var hq_str_sh600000=\"\";\n")})});
  struct Case {
    std::string name;
    std::string message;  // empty when the quotes come back
  };
  const std::vector<Case> cases = {
      {"404", "Sina aggregate endpoint returned HTTP 404"},
      {"299", ""},
      {"300", "Sina aggregate endpoint returned HTTP 300"},
      {"200 without quotes", "Sina returned no aggregate quotes"},
  };
  // The cases must stay in the order of the replies above, because a case has no other link to its
  // reply than its turn.
  for (const Case& c : cases) {
    auto quotes = run(client().query_aggregate_quote_batch({"sh600000", "sz000001"}));
    if (c.message.empty()) {
      ASSERT_TRUE(quotes.has_value()) << c.name << ": " << quotes.error().message();
      EXPECT_EQ(quotes->size(), 2u);
    } else {
      ASSERT_FALSE(quotes.has_value()) << c.name;
      EXPECT_EQ(quotes.error().message(), c.message) << c.name;
    }
  }
  // As many requests as cases means that a failing status was not tried again.
  EXPECT_EQ(requests().size(), cases.size());
}

TEST_F(SinaRequestTest, QuoteListRefusesBadListsBeforeSending) {
  start_routes({get_route("/hq.sinajs.cn/", {reply(200, "")}, true)});
  struct Case {
    std::vector<std::string> symbols;
    std::string message;
  };
  // The list of 301 symbols gets this method's own text, not the batch-size text of
  // aggregate_quote_batches. The other three messages are the same as when batches are cut, so a
  // caller sees one wording for a bad symbol on either path.
  const std::vector<Case> cases = {
      {numbered_symbols(301), "query_aggregate_quote_batch accepts at most 300 symbols"},
      {{}, "Sina aggregate quote symbols must not be empty"},
      {{"sh600000", ""}, "Sina symbol must use sh, sz, or bj plus six digits"},
      {{"sh600000", "sh600000"}, "duplicate Sina symbol sh600000"},
  };
  for (const Case& c : cases) {
    auto quotes = run(client().query_aggregate_quote_batch(c.symbols));
    ASSERT_FALSE(quotes.has_value()) << c.message;
    EXPECT_EQ(quotes.error().kind, Kind::InvalidProviderRequest);
    EXPECT_EQ(quotes.error().message(), c.message);
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(SinaRequestTest, QuoteListTransportFailures) {
  start_routes({get_route(quote_target, {closed_connection()})});
  auto dropped = run(client().query_aggregate_quote_batch({"sh600000", "sz000001"}));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind, Kind::ProviderRequestFailed);
  // Only the beginning is compared, since the rest is the transport's text and may differ between
  // systems.
  EXPECT_TRUE(dropped.error().message().starts_with("Sina aggregate request timed out or failed: "))
      << dropped.error().message();

  // Nothing listens on the port of a stopped upstream.
  std::string base = upstream_->base_url();
  // Destroys the server so that its port is closed. The address was copied first, because it can
  // no longer be asked for afterwards.
  upstream_.reset();
  ::setenv("KESTRANE_UPSTREAM", base.c_str(), 1);
  auto refused = run(client().query_aggregate_quote_batch({"sh600000"}));
  ASSERT_FALSE(refused.has_value());
  // The kind is the same as for the dropped connection; just the text tells the two apart. A
  // refused connection counts as failing to create the client because no request had been sent.
  EXPECT_EQ(refused.error().kind, Kind::ProviderRequestFailed);
  EXPECT_TRUE(refused.error().message().starts_with("failed to create Sina aggregate HTTP client: "))
      << refused.error().message();
}

// ---- K-line ------------------------------------------------------------------------

const std::string kline_bars =
    "[{\"day\":\"2024-01-02\",\"open\":\"9.80\",\"high\":\"9.90\",\"low\":\"9.70\",\"close\":\"9.85\","
    "\"volume\":\"1000\"},{\"day\":\"2024-01-03\",\"open\":\"9.85\",\"high\":\"9.95\",\"low\":\"9.80\","
    "\"close\":\"9.90\",\"volume\":\"2000\"}]";

TEST_F(SinaRequestTest, DailyHistoryRequestAsSentOnEitherKlineBase) {
  const std::string path = "/cn/api/json_v2.php/CN_MarketDataService.getKLineData?symbol=sh600000&scale=240&ma=no&datalen=2";
  // A single reply serves both requests below, as the last reply of a route is repeated. Both
  // K-line settings name the same host, so one route is enough; if they came to differ, the second
  // query would find no route.
  start_routes({get_route("/quotes.sina.cn" + path, {reply(200, kline_bars)})});
  auto bars = run(client(0, kline_endpoint_quotes).query_daily_history("sh600000", 2));
  ASSERT_TRUE(bars.has_value()) << bars.error().message();
  ASSERT_EQ(bars->size(), 2u);
  EXPECT_EQ((*bars)[1].volume, "2000");
  auto money = run(client(0, kline_endpoint_money).query_daily_history("sh600000", 2));
  ASSERT_TRUE(money.has_value()) << money.error().message();

  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/quotes.sina.cn" + path);
  EXPECT_EQ(sent[1].target, "/quotes.sina.cn" + path);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Accept", "application/json"},
      {"Referer", "https://finance.sina.com.cn/"},
      {"User-Agent", "kestrane/0.15 permissioned-research"},
  };
  EXPECT_EQ(headers_without_host(sent[0]), expected);
}

TEST_F(SinaRequestTest, DailyHistoryFailures) {
  const std::string target =
      "/quotes.sina.cn/cn/api/json_v2.php/CN_MarketDataService.getKLineData?symbol=sz000001&scale=240&ma=no&datalen=";
  // The number of sessions ends up in the target, so the tests use 3 to 7 simply to pick a reply.
  start_routes({
      get_route(target + "3", {reply(503, "{\"busy\":true}")}),
      get_route(target + "4", {reply_hex(200, hex_of("[\xB5]"))}),
      // The body is read and decoded before the status is judged.
      get_route(target + "5", {reply_hex(503, hex_of("\xB5"))}),
      get_route(target + "6", {reply(200, "[]")}),
      get_route(target + "7", {closed_connection()}),
  });
  struct Case {
    std::string symbol;
    int sessions;
    Kind kind;
    std::string message;
    bool message_is_prefix;
  };
  // The limits 2 and 1023 are inclusive, and 1 and 1024 are the nearest refused values. A body
  // that cannot be read as UTF-8 gives the same text under status 200 and 503, whereas a readable
  // body under 503 reports the status. An empty array is a bad response and not a failed request,
  // because the transfer itself succeeded.
  const std::vector<Case> cases = {
      {"sz000001", 1, Kind::InvalidProviderRequest, "Sina daily history sessions must be between 2 and 1023", false},
      {"sz000001", 1024, Kind::InvalidProviderRequest, "Sina daily history sessions must be between 2 and 1023", false},
      {"SZ000001", 3, Kind::InvalidProviderRequest, "Sina symbol must use sh, sz, or bj plus six digits", false},
      {"sz000001", 3, Kind::ProviderRequestFailed, "Sina daily endpoint returned HTTP 503", false},
      {"sz000001", 4, Kind::ProviderRequestFailed, "failed to read Sina daily response: response body is not valid UTF-8",
       false},
      {"sz000001", 5, Kind::ProviderRequestFailed, "failed to read Sina daily response: response body is not valid UTF-8",
       false},
      {"sz000001", 6, Kind::InvalidProviderResponse, "Sina returned no daily history", false},
      {"sz000001", 7, Kind::ProviderRequestFailed, "Sina daily request failed: ", true},
  };
  for (const Case& c : cases) {
    auto bars = run(client().query_daily_history(c.symbol, c.sessions));
    ASSERT_FALSE(bars.has_value()) << c.sessions;
    EXPECT_EQ(bars.error().kind, c.kind) << c.sessions;
    if (c.message_is_prefix) {
      EXPECT_TRUE(bars.error().message().starts_with(c.message)) << bars.error().message();
    } else {
      EXPECT_EQ(bars.error().message(), c.message) << c.sessions;
    }
  }
  // The three refused arguments sent nothing.
  EXPECT_EQ(requests().size(), 5u);
}

// ---- Spot pages ----------------------------------------------------------------------

std::string page_target(int page) {
  // Uses the same path builder as the client, so this fixes the host and the page number; the
  // literal form of the path is pinned in its own test. A page outside 1 to 100 makes value()
  // throw.
  return "/vip.stock.finance.sina.com.cn" + quote_page_path(page).value();
}

// A page body of `count` rows whose symbols continue from `first`.
std::string page_body(int count, int first = 0) {
  // With a count of 100 and a start of 100 the symbols run from sh600100 to sh600199, so
  // consecutive pages join without gaps and a row's position in the result tells which page it
  // came from.
  json::Array rows;
  for (int i = 0; i < count; ++i) {
    json::Value row;
    row.set("symbol", "sh" + std::to_string(600000 + first + i));
    row.set("code", std::to_string(600000 + first + i));
    row.set("name", "\xE6\xB5\xA6\xE5\x8F\x91");
    row.set("trade", "9.85");
    row.set("ticktime", "15:00:00");
    rows.push_back(std::move(row));
  }
  return json::write_compact(json::Value(std::move(rows)));
}

// The row must have a text member named symbol: the result of find is dereferenced without a
// check, which holds for the rows built here.
std::string row_symbol(const json::Value& row) { return std::string(row.find("symbol")->as_string()); }

TEST_F(SinaRequestTest, SpotReadsPagesUntilAShortOne) {
  start_routes({get_route(page_target(1), {reply(200, page_body(100, 0))}),
                get_route(page_target(2), {reply(200, page_body(100, 100))}),
                get_route(page_target(3), {reply(200, page_body(37, 200))})});
  // The pause of 20 ms is long enough to measure below and short enough not to slow the test.
  auto rows = run(client(20).query_a_share_spot());
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // 100 + 100 + 37 rows. The third page has fewer than 100, so it ends the walk, and there is no
  // route for a fourth. The positions 100 and 236 are checked to show that pages are appended in
  // order.
  ASSERT_EQ(rows->size(), 237u);
  EXPECT_EQ(row_symbol((*rows)[0]), "sh600000");
  EXPECT_EQ(row_symbol((*rows)[100]), "sh600100");
  EXPECT_EQ(row_symbol((*rows)[236]), "sh600236");

  auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sent[i].target, page_target(i + 1));
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Accept", "application/json"},
      {"Referer", "https://vip.stock.finance.sina.com.cn/mkt/"},
      {"User-Agent", "kestrane/0.15 permissioned-research"},
  };
  EXPECT_EQ(headers_without_host(sent[0]), expected);
  // Each connection serves one request.
  EXPECT_NE(sent[0].connection, sent[1].connection);
  EXPECT_NE(sent[1].connection, sent[2].connection);
  // The pacing delay comes before every request.
  EXPECT_GE(sent[1].time_unix_ms - sent[0].time_unix_ms, 20);
  EXPECT_GE(sent[2].time_unix_ms - sent[1].time_unix_ms, 20);
}

TEST_F(SinaRequestTest, SpotTakesANullPagePastTheLastAsTheEnd) {
  // The market centre answers the page after an exact multiple of 100 rows
  // with the body null; an empty array ends the walk the same way.
  for (const char* end : {"null", "[]"}) {
    // Page 1 is full, so the walk cannot know that the rows are finished and has to ask for page
    // 2. The scenario is restarted for each ending, which also resets the request count.
    start_routes({get_route(page_target(1), {reply(200, page_body(100, 0))}),
                  get_route(page_target(2), {reply(200, end)})});
    auto walk = run(client().walk_a_share_spot());
    ASSERT_TRUE(walk.has_value()) << end << ": " << walk.error().message();
    EXPECT_EQ(walk->rows.size(), 100u) << end;
    // The walk ended on a page without rows, well before page 100, so the result is complete and
    // the flag must stay false.
    EXPECT_FALSE(walk->stopped_at_page_limit) << end;
    EXPECT_EQ(requests().size(), 2u) << end;
  }
  // With no rows at all the acquisition fails as an empty one does.
  start_routes({get_route(page_target(1), {reply(200, "null")})});
  // A null first page passes decoding as a page without rows, so the refusal comes from the walk,
  // which does not accept an empty total. It is not retried, as the single request shows.
  auto none = run(client().query_a_share_spot());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, Kind::InvalidProviderResponse);
  EXPECT_EQ(none.error().message(), "Sina returned no A-share quotes");
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(SinaRequestTest, SpotStopsAfterPageOneHundred) {
  // The last argument makes the target a prefix, so this one route answers each page with the same
  // full body. Without a page limit the walk would not end here, since no short page arrives.
  start_routes({get_route("/vip.stock.finance.sina.com.cn/", {reply(200, page_body(100))}, true)});
  auto rows = run(client().query_a_share_spot());
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // 100 pages of 100 rows. The pages repeat the same symbols, and still the full count is
  // expected, so the walk does not remove duplicates; a caller that needs unique symbols has to
  // see to that.
  EXPECT_EQ(rows->size(), 10000u);
  auto sent = requests();
  ASSERT_EQ(sent.size(), 100u);
  EXPECT_EQ(sent.back().target, page_target(100));
}

TEST_F(SinaRequestTest, SpotWalkTellsWhetherItStoppedAtTheLimitOnAFullPage) {
  // A full last page may hide rows beyond it; a short one ends the node.
  json::Array routes;
  for (int page = 1; page <= 99; ++page) routes.push_back(get_route(page_target(page), {reply(200, page_body(100))}));
  // Page 100 gets two replies, a full one for the first walk and one with 99 rows for the second.
  // Pages 1 to 99 repeat their single reply, so the two walks differ in the last page alone.
  routes.push_back(get_route(page_target(100), {reply(200, page_body(100)), reply(200, page_body(99))}));
  start_routes(std::move(routes));
  auto full = run(client().walk_a_share_spot(SpotPageFetch::SingleAttempt));
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->rows.size(), 10000u);
  // 10000 rows with the flag set means that more may exist; the second walk's 9999 rows with the
  // flag clear means that the end was seen. The row count of the last page decides, not the fact
  // that page 100 was reached.
  EXPECT_TRUE(full->stopped_at_page_limit);
  auto short_last = run(client().walk_a_share_spot(SpotPageFetch::SingleAttempt));
  ASSERT_TRUE(short_last.has_value()) << short_last.error().message();
  EXPECT_EQ(short_last->rows.size(), 9999u);
  EXPECT_FALSE(short_last->stopped_at_page_limit);
}

TEST_F(SinaRequestTest, SpotFailuresThatAreNotRetried) {
  struct Case {
    std::string name;
    json::Value first_page;
    std::string message;
  };
  // These replies arrive intact with status 200, so the fetch itself succeeded and the retrying
  // mode has nothing to repeat. The fault lies in the content and is found by the decoder or the
  // walk afterwards.
  const std::vector<Case> cases = {
      {"empty first page", reply(200, "[]"), "Sina returned no A-share quotes"},
      {"HTML with status 200", reply(200, "<html><body>busy</body></html>"), "Sina response is not valid JSON"},
      {"bad row", reply(200, "[{\"symbol\":\"sh600000\"}]"), "Sina quote row is missing required fields"},
  };
  for (const Case& c : cases) {
    start_routes({get_route(page_target(1), {c.first_page})});
    auto rows = run(client().query_a_share_spot());
    ASSERT_FALSE(rows.has_value()) << c.name;
    EXPECT_EQ(rows.error().kind, Kind::InvalidProviderResponse) << c.name;
    EXPECT_EQ(rows.error().message(), c.message) << c.name;
    // One request per case, although the default mode would permit three attempts.
    EXPECT_EQ(requests().size(), 1u) << c.name;
  }
}

TEST_F(SinaRequestTest, SpotPageFailingTwiceIsRetriedAfterOneAndTwoSeconds) {
  // A status of 500 and a body that is not UTF-8 both count as failed attempts, and the third
  // reply succeeds. Page 2 is then fetched once, so a retry repeats the page and not the walk.
  start_routes({get_route(page_target(1), {reply(500, "oops"), reply_hex(200, hex_of("[\xB5]")), reply(200, page_body(100))}),
                get_route(page_target(2), {reply(200, page_body(5, 100))})});
  auto rows = run(client().query_a_share_spot());
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->size(), 105u);
  auto sent = requests();
  // Three requests for page 1 and one for page 2.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].target, page_target(1));
  EXPECT_EQ(sent[3].target, page_target(2));
  // With the client's own pause at 0, these gaps come from the waits between attempts: at least 1
  // second after the first failure and 2 after the second. The test therefore takes at least 3
  // seconds.
  EXPECT_GE(sent[1].time_unix_ms - sent[0].time_unix_ms, 1000);
  EXPECT_GE(sent[2].time_unix_ms - sent[1].time_unix_ms, 2000);
}

TEST_F(SinaRequestTest, SpotPageFailingThreeTimesEndsTheFetch) {
  // The three replies of page 2 fail in three different ways: unreadable text, a dropped
  // connection and a bad status. This shows that each of them uses up an attempt, and the last one
  // supplies the text expected below.
  start_routes({get_route(page_target(1), {reply(200, page_body(100))}),
                get_route(page_target(2), {reply_hex(200, hex_of("[\xB5]")), closed_connection(), reply(503, "busy")})});
  auto rows = run(client().query_a_share_spot());
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind, Kind::ProviderRequestFailed);
  // Only the last attempt's error is named.
  EXPECT_EQ(rows.error().message(), "Sina quote page 2 failed after 3 attempts: Sina returned HTTP 503");
  // One request for page 1 and three for page 2. The 100 rows of page 1 are not returned, since
  // the result is an error and carries no partial list.
  EXPECT_EQ(requests().size(), 4u);
}

TEST_F(SinaRequestTest, PageFetchRefusesAPageOutOfRangeBeforeSending) {
  start_routes({get_route("/vip.stock.finance.sina.com.cn/", {reply(200, "[]")}, true)});
  // Both modes must refuse the page with the same plain text. In the retrying mode this shows that
  // the range is checked outside the attempts, as the message is not wrapped in the wording about
  // three attempts.
  for (SpotPageFetch mode : {SpotPageFetch::RetryThreeTimes, SpotPageFetch::SingleAttempt}) {
    auto body = run(client().fetch_quote_page_with_retries(101, mode));
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind, Kind::InvalidProviderRequest);
    EXPECT_EQ(body.error().message(), "Sina quote page must be between 1 and 100");
  }
  auto body = run(client().fetch_quote_page_with_retries(7));
  ASSERT_TRUE(body.has_value()) << body.error().message();
  // The page fetch hands back the body as text and does not decode it, so an empty page is a
  // success at this level.
  EXPECT_EQ(*body, "[]");
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, page_target(7));
}

TEST_F(SinaRequestTest, SingleAttemptPageFetchNamesTheFailedStage) {
  start_routes({
      get_route(page_target(1), {reply(503, "busy")}),
      get_route(page_target(2), {reply_hex(200, hex_of("[\xB5]"))}),
      get_route(page_target(3), {closed_connection()}),
  });
  struct Case {
    int page;
    std::string message;
    bool message_is_prefix;
  };
  // In the single-attempt mode the failure's text stands alone, without the page number or a count
  // of attempts that the retrying mode adds. The three pages fail by status, by content and by
  // transfer.
  const std::vector<Case> cases = {
      {1, "Sina returned HTTP 503", false},
      {2, "failed to read Sina response: response body is not valid UTF-8", false},
      {3, "Sina request failed: ", true},
  };
  for (const Case& c : cases) {
    auto body = run(client().fetch_quote_page_with_retries(c.page, SpotPageFetch::SingleAttempt));
    ASSERT_FALSE(body.has_value()) << c.page;
    EXPECT_EQ(body.error().kind, Kind::ProviderRequestFailed);
    if (c.message_is_prefix) {
      EXPECT_TRUE(body.error().message().starts_with(c.message)) << body.error().message();
    } else {
      EXPECT_EQ(body.error().message(), c.message);
    }
  }
  // One attempt each, and the spot fetch ends at its first failed page.
  auto rows = run(client().query_a_share_spot(SpotPageFetch::SingleAttempt));
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(), "Sina returned HTTP 503");
  // Three direct fetches and one from the walk, which asked for page 1 again, got the repeated 503
  // and stopped there without trying page 2.
  EXPECT_EQ(requests().size(), 4u);

  std::string base = upstream_->base_url();
  upstream_.reset();
  ::setenv("KESTRANE_UPSTREAM", base.c_str(), 1);
  auto refused = run(client().fetch_quote_page_with_retries(1, SpotPageFetch::SingleAttempt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("failed to create Sina HTTP client: "))
      << refused.error().message();
}

// ---- The one request routine ----------------------------------------------------------

using Stage = SinaRequestFailure::Stage;

SinaRequest probe_request(std::string path, SinaStatusOrder order = SinaStatusOrder::BodyFirst) {
  SinaRequest request;
  // The home page constant ends with a slash, and the path must begin with one, so the last
  // character is cut off to avoid a double slash in the target.
  request.base = std::string(finance_home_page.substr(0, finance_home_page.size() - 1));
  request.path = std::move(path);
  request.headers = sina_headers("text/html", "https://finance.sina.com.cn/", "kestrane/0.16 probe");
  // A limit of 8 bytes separates the test bodies: "bad body" has exactly 8 and is still read, so
  // the limit itself is permitted, while "far too large" has 13 and is refused.
  request.max_body_bytes = 8;
  request.order = order;
  // A stand-alone check that refuses by the first three characters, so the tests can tell a
  // content refusal from the built-in UTF-8 one by its text. Returning nothing means that the body
  // passes.
  request.content_check = [](std::string_view body) -> std::optional<std::string> {
    if (body.starts_with("bad")) return "body starts badly";
    return std::nullopt;
  };
  return request;
}

TEST_F(SinaRequestTest, TheRequestRoutineSortsEveryOutcomeIntoItsStage) {
  start_routes({
      get_route("/finance.sina.com.cn/ok", {reply(200, "fine")}),
      get_route("/finance.sina.com.cn/bad-200", {reply(200, "bad body")}),
      get_route("/finance.sina.com.cn/bad-404", {reply(404, "bad body")}),
      get_route("/finance.sina.com.cn/large-404", {reply(404, "far too large")}),
      get_route("/finance.sina.com.cn/large-200", {reply(200, "far too large")}),
      get_route("/finance.sina.com.cn/closed", {closed_connection()}),
  });
  struct Case {
    std::string path;
    SinaStatusOrder order;
    Stage stage;
    std::string text;  // a prefix for transport texts
    int status;
  };
  const auto body_first = SinaStatusOrder::BodyFirst;
  const auto status_first = SinaStatusOrder::StatusFirst;
  // The same reply is used under both orders to show the difference. A 404 with an oversized body
  // is TooLarge when the body comes first and Status when the status does, while a 200 with such a
  // body is TooLarge even with the status first. The status is filled in whenever a response head
  // had arrived, also for failures of the body; the dropped connection had none and gives 0.
  const std::vector<Case> cases = {
      {"/bad-200", body_first, Stage::Content, "body starts badly", 200},
      // The body is judged before the status, or the status first.
      {"/bad-404", body_first, Stage::Content, "body starts badly", 404},
      {"/bad-404", status_first, Stage::Status, "", 404},
      {"/large-404", body_first, Stage::TooLarge, "", 404},
      {"/large-404", status_first, Stage::Status, "", 404},
      {"/large-200", status_first, Stage::TooLarge, "", 200},
      {"/closed", body_first, Stage::Request, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = run(sina_request(probe_request(c.path, c.order)));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().stage, c.stage);
    // An empty expected text matches anything here, so for those cases only the stage and the
    // status are compared.
    EXPECT_TRUE(response.error().text.starts_with(c.text)) << response.error().text;
    EXPECT_EQ(response.error().status, c.status);
  }
  auto fine = run(sina_request(probe_request("/ok")));
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->body, "fine");
  const auto sent = requests();
  ASSERT_FALSE(sent.empty());
  // The requests run one after another, so the last recorded one is the successful probe. Its
  // headers must be the three given by the caller, in that order, with no default agent put in by
  // the routine. The extra parentheses keep the commas inside the braces from being read as macro
  // arguments.
  EXPECT_EQ(headers_without_host(sent.back()),
            (std::vector<std::pair<std::string, std::string>>{{"Accept", "text/html"},
                                                              {"Referer", "https://finance.sina.com.cn/"},
                                                              {"User-Agent", "kestrane/0.16 probe"}}));

  std::string base = upstream_->base_url();
  upstream_.reset();
  ::setenv("KESTRANE_UPSTREAM", base.c_str(), 1);
  auto unreachable = run(sina_request(probe_request("/ok")));
  ASSERT_FALSE(unreachable.has_value());
  // With the server gone no connection can be made, so the failure falls into the Client stage and
  // not into Request, which is for a transfer that had begun.
  EXPECT_EQ(unreachable.error().stage, Stage::Client);
}

TEST(SinaRequestFailureTest, EachStageTakesItsPathsPrefix) {
  // The five texts are distinct, and the tail is not empty, so a message built with the wrong
  // prefix, or with the tail added outside the Status stage, would not match.
  const SinaRequestTexts texts = {"failed to create Sina actions client: ", "Sina actions request failed: ",
                                  "failed to read Sina actions response: ", "Sina returned HTTP ", " for page 3"};
  EXPECT_EQ((SinaRequestFailure{Stage::Client, "no route", 0}).message(texts),
            "failed to create Sina actions client: no route");
  EXPECT_EQ((SinaRequestFailure{Stage::Request, "TimeoutError", 0}).message(texts),
            "Sina actions request failed: TimeoutError");
  EXPECT_EQ((SinaRequestFailure{Stage::Read, "cut off", 200}).message(texts),
            "failed to read Sina actions response: cut off");
  // TooLarge and Content borrow the prefix for reading, because to the user they are all a
  // response that could not be used; the text after the prefix tells them apart.
  EXPECT_EQ((SinaRequestFailure{Stage::TooLarge, "response body exceeds the limit of 8 bytes", 200}).message(texts),
            "failed to read Sina actions response: response body exceeds the limit of 8 bytes");
  EXPECT_EQ((SinaRequestFailure{Stage::Content, "response body is not valid UTF-8", 200}).message(texts),
            "failed to read Sina actions response: response body is not valid UTF-8");
  // This is the one stage whose message is built from the number: prefix, 503, then the tail. The
  // failure's text is empty here and has no part in it.
  EXPECT_EQ((SinaRequestFailure{Stage::Status, "", 503}).message(texts), "Sina returned HTTP 503 for page 3");
  // No text means that the body passes. The three bytes form one complete character, while the
  // single byte 0xB5 below is a continuation byte without a start and is refused.
  EXPECT_EQ(utf8_body("\xE6\xB5\xA6"), std::nullopt);
  EXPECT_EQ(utf8_body("\xB5"), "response body is not valid UTF-8");
}

}  // namespace
