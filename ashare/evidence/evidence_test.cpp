/*
 * Pins down the shared evidence vocabulary: errors that compare by kind and text, blocks with a
 * fixed run of JSON keys, the accepted forms of codes and dates, and two ways of reading decimals.
 * Block tests turn a value into compact JSON and compare the whole text, so a renamed, moved or
 * dropped key fails. Two of them also decode that text and compare the result with the original
 * value. Form and decimal tests walk tables that put the expected answer beside each input and
 * print the input on failure. No state is shared between tests, so they can run in any order.
 */
#include "ashare/evidence/evidence.hpp"

#include <gtest/gtest.h>

#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ashare::evidence {
namespace {

// ---- Errors -----------------------------------------------------------------------

enum class SampleErrorKind { First, Second };
using SampleError = Error<SampleErrorKind>;

// Stays an aggregate with no members of its own, so the braces in second() fill the base's kind
// and text directly.
struct NamedError : Error<SampleErrorKind> {
  static NamedError second(std::string text) { return {Kind::Second, std::move(text)}; }
};

TEST(EvidenceError, CarriesItsKindAndTextAndComparesByBoth) {
  // Checked at compile time: Kind must be the very enum passed as the template argument, not a
  // wrapper around it.
  static_assert(std::is_same_v<SampleError::Kind, SampleErrorKind>);
  const SampleError error{SampleError::Kind::Second, "Sample input is invalid"};
  EXPECT_EQ(error.message(), "Sample input is invalid");
  // Equal addresses show that message() returns a reference to the stored text and makes no copy.
  EXPECT_EQ(&error.message(), &error.text);
  // A default error takes the enumerator with value zero, so the order of the enumerators decides
  // what it means.
  EXPECT_EQ(SampleError{}.kind, SampleErrorKind::First);
  EXPECT_EQ(error, (SampleError{SampleErrorKind::Second, "Sample input is invalid"}));
  // Each inequality changes one part only, so a comparison that ignored the kind or the text would
  // fail here.
  EXPECT_NE(error, (SampleError{SampleErrorKind::First, "Sample input is invalid"}));
  EXPECT_NE(error, (SampleError{SampleErrorKind::Second, "other"}));

  // A package error with named constructors is the same shape.
  const NamedError named = NamedError::second("named");
  EXPECT_EQ(named.kind, NamedError::Kind::Second);
  EXPECT_EQ(named.message(), "named");
  // Compares through the base's equality, since the derived type adds no state.
  EXPECT_EQ(named, NamedError::second("named"));
}

// ---- Blocks -------------------------------------------------------------------------

namespace json = tessary::json;

// Goes through to_json and the compact writer, so expected texts hold no spaces or line breaks and
// can be compared exactly.
template <class B>
std::string written(const B& block) {
  return json::write_compact(json::to_json(block));
}

// Decodes text into a block that must be default-constructible. A failure is recorded with EXPECT,
// because gtest's ASSERT macros cannot be used in a function that returns a value. After a failed
// parse an empty Value is decoded instead, and after a failed decode B{} is returned, so the
// caller's comparison still runs.
template <class B>
B read_back(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  json::Decoded<B> back = json::from_json<B>(parsed ? *parsed : json::Value(), "");
  EXPECT_TRUE(back.has_value()) << text;
  return back ? *back : B{};
}

// With definition_uri empty the key must be missing altogether, not written as null. The retrieval
// time appears as a quoted string, and both forms must survive the round trip.
TEST(EvidenceBlocks, ProvenanceWritesItsKeysInOrderWithTheDefinitionOnlyWhereCited) {
  Provenance p{"sina-finance-permissioned", "permissioned-external", "https://vip.stock.finance.sina.com.cn/x",
               std::nullopt, "Sina Finance", "permissioned", "2024-12-20", 1734940800123, "normalized-rows",
               "sha256:ab"};
  const std::string sina = written(p);
  EXPECT_EQ(sina,
            R"({"provider_id":"sina-finance-permissioned","source_class":"permissioned-external",)"
            R"("source_uri":"https://vip.stock.finance.sina.com.cn/x","attribution":"Sina Finance",)"
            R"("permission_status":"permissioned","source_effective_session":"2024-12-20",)"
            R"("retrieved_at_unix_ms":"1734940800123","digest_scope":"normalized-rows","source_digest":"sha256:ab"})");
  EXPECT_EQ(read_back<Provenance>(sina), p);

  p.definition_uri = "https://www.csindex.com.cn/d";
  const std::string cited = written(p);
  // The searched text includes the neighbouring keys, so it proves the position as well as the
  // presence: definition_uri sits between source_uri and attribution.
  EXPECT_NE(cited.find(R"("source_uri":"https://vip.stock.finance.sina.com.cn/x",)"
                       R"("definition_uri":"https://www.csindex.com.cn/d","attribution")"),
            std::string::npos)
      << cited;
  EXPECT_EQ(read_back<Provenance>(cited), p);
}

// A record that lays blocks inline, as the evidence records do.
struct SampleRecord {
  std::string contract;
  Retrieval retrieval;
  RawPayload payload;
  Readiness readiness;

  // The order of the entries here is the order of the keys in the output. An included block adds
  // its keys at the record's own level, without a nested object.
  static constexpr auto json_description() {
    using R = SampleRecord;
    return json::describe("SampleRecord", json::field("contract", &R::contract), json::include(&R::retrieval),
                          json::include(&R::payload), json::include(&R::readiness));
  }
  friend bool operator==(const SampleRecord&, const SampleRecord&) = default;
};

TEST(EvidenceBlocks, EachBlockWritesItsRunOfKeys) {
  // The time is written as text but the request rate as a plain number.
  EXPECT_EQ(written(Retrieval{1734940800123, 30}),
            R"({"retrieved_at_unix_ms":"1734940800123","requests_per_minute":30})");
  EXPECT_EQ(written(RawPayload{"{\"a\":1}", "sha256:ab"}),
            R"({"raw_payload":"{\"a\":1}","source_digest":"sha256:ab"})");
  EXPECT_EQ(written(EncodedPayload{"base64", 3, "YWJj", "sha256:ab"}),
            R"({"payload_encoding":"base64","payload_size_bytes":3,"raw_payload_base64":"YWJj",)"
            R"("source_digest":"sha256:ab"})");
  EXPECT_EQ(written(Readiness{false, {"a", "b"}}), R"({"investment_ready":false,"readiness_blockers":["a","b"]})");
  // An empty blocker list is still written, as [], so a reader can count on the key being there.
  EXPECT_EQ(written(EligibilityReadiness{false, false, {}}),
            R"({"investment_ready":false,"recommendation_eligible":false,"readiness_blockers":[]})");
  EXPECT_EQ(written(PolicyReadiness{false, false, false, {"a"}}),
            R"({"policy_data_complete":false,"investment_ready":false,"recommendation_eligible":false,)"
            R"("readiness_blockers":["a"]})");
  // A default policy block claims nothing: both flags start out false.
  EXPECT_EQ(written(PolicyEligibility{}), R"({"follows_policy":false,"recommendation_eligible":false})");
  EXPECT_EQ(written(Completeness{false, {"directional-market-breadth"}}),
            R"({"component_complete":false,"missing_components":["directional-market-breadth"]})");

  // Even a small time such as 42 is written in quotes, so the form does not depend on the size of
  // the value.
  const SampleRecord record{"kestrane.sample.v1", {42, 6}, {"text", "sha256:cd"}, {false, {"x"}}};
  const std::string text = written(record);
  EXPECT_EQ(text,
            R"({"contract":"kestrane.sample.v1","retrieved_at_unix_ms":"42","requests_per_minute":6,)"
            R"("raw_payload":"text","source_digest":"sha256:cd","investment_ready":false,"readiness_blockers":["x"]})");
  EXPECT_EQ(read_back<SampleRecord>(text), record);
}

// ---- A-share forms ----------------------------------------------------------------

TEST(EvidenceForms, CodesAndSymbols) {
  EXPECT_TRUE(is_ascii_digit('0'));
  EXPECT_TRUE(is_ascii_digit('9'));
  EXPECT_FALSE(is_ascii_digit('a'));
  // The characters '/' and ':' stand directly before '0' and after '9' in ASCII, so these two
  // lines catch a range that is off by one at either end.
  EXPECT_FALSE(is_ascii_digit('/'));
  EXPECT_FALSE(is_ascii_digit(':'));
  // Empty text passes because no character breaks the rule, so a caller that needs digits must
  // check the length too.
  EXPECT_TRUE(all_ascii_digits(""));
  EXPECT_TRUE(all_ascii_digits("20240305"));
  EXPECT_FALSE(all_ascii_digits("2024-03-05"));
  EXPECT_FALSE(all_ascii_digits("\xEF\xBC\x91"));  // a full-width digit

  struct Case {
    std::string_view text;
    bool code;
    bool symbol;
  };
  // A code is six ASCII digits and nothing else; a symbol is a lower-case sh, sz or bj followed by
  // six digits. No row is both. The full-width digit is split from the zeros after it because a
  // hex escape would otherwise swallow them.
  const Case cases[] = {
      {"600000", true, false},     {"000001", true, false},   {"60000", false, false},
      {"6000001", false, false},   {"60000a", false, false},  {" 600000", false, false},
      {"sh600000", false, true},   {"sz000001", false, true}, {"bj830799", false, true},
      {"SH600000", false, false},  {"hk600000", false, false}, {"sh60000", false, false},
      {"sh6000001", false, false}, {"sh60000x", false, false}, {"sh600000 ", false, false},
      {"sh\xEF\xBC\x91" "00000", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_security_code(c.text), c.code) << c.text;
    EXPECT_EQ(valid_symbol(c.text), c.symbol) << c.text;
  }
}

TEST(EvidenceForms, BoardsByPrefix) {
  // Both this symbol and the next start with sh6 but land on different boards, so the first digit
  // alone cannot decide.
  EXPECT_EQ(symbol_board("sh688001"), "star");
  EXPECT_EQ(symbol_board("sh600000"), "main");
  EXPECT_EQ(symbol_board("sz000001"), "main");
  EXPECT_EQ(symbol_board("sz300750"), "chinext");
  EXPECT_EQ(symbol_board("bj830799"), "bse");
  // A well-formed symbol may still have no board, so callers must handle nullopt even after
  // valid_symbol has passed.
  EXPECT_EQ(symbol_board("sh900901"), std::nullopt);
  EXPECT_EQ(symbol_board("sz200011"), std::nullopt);
  // A bare prefix is not enough to name a board.
  EXPECT_EQ(symbol_board("sh6"), std::nullopt);
  EXPECT_EQ(symbol_board(""), std::nullopt);
}

// The form demands digits around the hyphens, while the shape only asks for ten UTF-16 units with
// hyphens in place. The emoji takes two units: followed by 24-03-05 it makes ten and passes,
// followed by 024-03-05 it makes eleven and fails.
TEST(EvidenceForms, SessionDatesByFormAndByShape) {
  struct Case {
    std::string_view text;
    bool form;
    bool shaped;
  };
  const Case cases[] = {
      {"2024-03-05", true, true},
      {"2024-13-45", true, true},  // no calendar check
      {"0000-00-00", true, true},
      {"abcd-ef-gh", false, true},
      {"2024-3-05", false, false},
      {"2024-03-05 ", false, false},
      {"2024.03.05", false, false},
      {"20240305", false, false},
      {"", false, false},
      // Ten UTF-16 code units with "-" at 4 and 7.
      {"二〇二四-〇三-〇五", false, true},
      {"\xF0\x9F\x98\x80" "24-03-05", false, true},
      {"\xF0\x9F\x98\x80" "024-03-05", false, false},
      // Ten bytes, but nine characters: "-" stands at byte 4 and 7 only.
      {"\xC3\xA9" "12-34-567", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_date_form(c.text), c.form) << c.text;
    EXPECT_EQ(session_shaped(c.text), c.shaped) << c.text;
  }
}

TEST(EvidenceForms, CompactDates) {
  EXPECT_TRUE(compact_date_form("20240305"));
  EXPECT_TRUE(compact_date_form("20241399"));  // no calendar check
  EXPECT_EQ(session_from_compact("20240305"), "2024-03-05");
  // Both functions must refuse the same inputs, so a conversion never yields a half-built date.
  for (std::string_view bad : {"", "2024035", "202403050", "2024-03-05", "2024030a", " 20240305", "２0240305"}) {
    EXPECT_FALSE(compact_date_form(bad)) << bad;
    EXPECT_EQ(session_from_compact(bad), std::nullopt) << bad;
  }
}

// ---- Decimal text -----------------------------------------------------------------

TEST(EvidenceDecimals, QuoteFormReadsSeparatorsSpelledValuesAndSaturates) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view text;
    std::optional<double> value;
  };
  // A single underscore between digits is dropped, so 1_000.2_5 reads as 1000.25, but a leading,
  // trailing or doubled one is refused. Values out of range saturate: 1e400 becomes infinity and
  // 1e-400 becomes zero.
  const Case cases[] = {
      {"10.50", 10.5},   {"-12.860", -12.86}, {"+7", 7.0},       {"1.", 1.0},         {".5", 0.5},
      {"-.5", -0.5},     {"1E+2", 100.0},     {"2.5e-3", 0.0025}, {"1_000", 1000.0},  {"1_000.2_5", 1000.25},
      {"1e1_0", 1e10},   {"1e400", inf},      {"-1e400", -inf},  {"1e-400", 0.0},     {"inf", inf},
      {"-Infinity", -inf}, {"+INF", inf},
      // Nothing trimmed, and nothing else taken.
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"", std::nullopt},  {"-", std::nullopt},
      {".", std::nullopt},  {"1e", std::nullopt}, {"1__0", std::nullopt}, {"_1", std::nullopt},
      {"1_", std::nullopt}, {"1,000", std::nullopt}, {"0x10", std::nullopt}, {"+-1", std::nullopt},
      {"1.2.3", std::nullopt}, {"infinit", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_decimal(c.text), c.value) << '"' << c.text << '"';
  // NaN equals nothing, not even itself, so it cannot sit in the table above.
  EXPECT_TRUE(std::isnan(read_decimal("nan").value()));
  EXPECT_TRUE(std::signbit(read_decimal("-NaN").value()));
  // Negative zero compares equal to zero, so only signbit can show that the sign survived the
  // underflow.
  EXPECT_TRUE(std::signbit(read_decimal("-1e-400").value()));
}

// Blanks at the ends are trimmed here, unlike in read_decimal, and infinity and NaN are refused
// whichever reader is used.
TEST(EvidenceDecimals, FiniteDecimalsTrimAndRefuseWhatNoDoubleHolds) {
  struct Case {
    std::string_view text;
    std::optional<double> quote;
    std::optional<double> plain;
  };
  const Case cases[] = {
      {" \t12.5\r\n", 12.5, 12.5},
      {"-2.5E-1", -0.25, -0.25},
      {"1_000", 1000.0, std::nullopt},
      // Below the smallest double: zero in the quote form, nothing in the plain one.
      {"1e-400", 0.0, std::nullopt},
      {"1e999", std::nullopt, std::nullopt},
      {"inf", std::nullopt, std::nullopt},
      {"-Infinity", std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"1 2", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(finite_decimal(c.text), c.quote) << '"' << c.text << '"';
    // The second argument swaps the reader; without it the quote form applies, which is why 1_000
    // passes on the line above and not here.
    EXPECT_EQ(finite_decimal(c.text, plain_decimal), c.plain) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace ashare::evidence
