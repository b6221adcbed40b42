/*
 * Pins down the systematic run from the policy document on disk to the bytes of the JSON result.
 * The tests start from one valid input, run_input, and change a field or two, so a differing
 * outcome can be traced to that edit. Reader tests push the edited document through text and the
 * decoder, validation tests edit the decoded struct, and the run tests check ranking, watchlist,
 * blockers and output together. Expected messages, key orders and blocker orders are spelled out
 * in full because consumers see them. A change to the policy files needs matching constants in the
 * header before these tests pass.
 */
#include "ashare/systematic_run/systematic_run.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"

namespace ashare::systematic_run {
namespace {

namespace json = tessary::json;
using systematic::FactorSecurityInput;
using systematic::MetricSpec;

// NaN compares false with everything, which is how it slips past a range check that infinity
// fails.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

// Returns the exact bytes of a file under the source root. A file that can't be opened records a
// failure but still returns an empty string, because gtest's fatal assertions need a function
// returning void; callers check for emptiness themselves.
std::string read_source_file(const std::string& relative) {
  // Binary mode prevents line-ending translation, which would alter the digest on some platforms.
  std::ifstream in(std::string(KESTRANE_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << relative;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(InstalledPolicy, DocumentsMatchTheirDigests) {
  const std::string policy = read_source_file("tolvane/policies/trading-policy-v2.json");
  const std::string narrative = read_source_file("tolvane/policies/trading-policy-v2.md");
  // Stops here when a file is missing or empty, instead of going on to a misleading digest
  // mismatch that asks for the constant to be updated.
  ASSERT_FALSE(policy.empty());
  ASSERT_FALSE(narrative.empty());
  EXPECT_EQ(digest::sha256_hex_bytes(policy), installed_policy_sha256)
      << "trading-policy-v2.json changed: update installed_policy_sha256";
  EXPECT_EQ(digest::sha256_hex_bytes(narrative), installed_policy_narrative_sha256)
      << "trading-policy-v2.md changed: update installed_policy_narrative_sha256";

  // The document states the identity the constants bind to.
  auto doc = json::parse(policy);
  // Fatal, because the lines below dereference the parsed document.
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->find("id")->as_string(), required_trading_policy_id);
  EXPECT_EQ(doc->find("version")->as_string(), required_trading_policy_version);
  // The objective's id is nested one level down in the document but flat, as objective_id, in the
  // binding.
  EXPECT_EQ(doc->find("objective")->find("id")->as_string(), required_objective_id);
  EXPECT_EQ(doc->find("research_only")->as_bool(), true);
}

// Builds a security with no missing metric and mild risk values, so the catalyst score is what
// separates one test security from another.
FactorSecurityInput security(std::string symbol, std::string sector, double catalyst) {
  FactorSecurityInput s;
  s.symbol = std::move(symbol);
  s.sector = std::move(sector);
  s.float_market_cap_cny = 50e9;
  // Walks the table's member pointers, so a metric added to the table is filled in here without an
  // edit.
  for (const MetricSpec& spec : systematic::metric_table) s.metrics.*spec.field = 1.0;
  s.catalyst_score = catalyst;
  s.risk.pledged_share_ratio = 0.1;
  s.risk.realized_volatility_60d = 0.2;
  s.risk.next_session_accessible = true;
  return s;
}

// A lone-in-its-contexts security scores 52 + catalyst / 5, so catalyst 100
// passes the gate with 72 and 50 fails it with 62.
SystematicRunInput run_input() {
  // Close above average (3100 against 3000) and breadth of 0.6 give a risk-on regime, and both
  // evidence flags are set. What still blocks readiness is therefore not caused by this input.
  SystematicRunInput in;
  in.target_session = "2026-07-24";
  in.evidence_mode = "licensed";
  in.point_in_time_evidence_complete = true;
  in.named_review_complete = true;
  in.policy = installed_policy_binding();
  in.benchmark_close = 3100;
  in.benchmark_average_60d = 3000;
  in.breadth_ratio = 0.6;
  in.securities = {security("sh600001", "Tech", 100), security("sz000002", "Bank", 50)};
  // Moves the second security well away from the first one's 50e9. With the sectors differing too,
  // neither is scored relative to the other, which the 52-point base relies on.
  in.securities[1].float_market_cap_cny = 600e9;
  return in;
}

// The same input as a JSON tree, so that a test can drop keys or plant wrong types, which the
// struct itself couldn't express.
json::Value run_input_json() {
  const SystematicRunInput in = run_input();
  json::Value out{json::Object{}};
  out.set("target_session", json::Value(in.target_session));
  out.set("evidence_mode", json::Value(in.evidence_mode));
  out.set("point_in_time_evidence_complete", json::Value(in.point_in_time_evidence_complete));
  out.set("named_review_complete", json::Value(in.named_review_complete));
  out.set("policy", json::to_json(in.policy));
  out.set("benchmark_close", json::Value(in.benchmark_close));
  out.set("benchmark_average_60d", json::Value(in.benchmark_average_60d));
  out.set("breadth_ratio", json::Value(in.breadth_ratio));
  json::Value securities{json::Array{}};
  for (const FactorSecurityInput& s : in.securities) securities.push_back(json::to_json(s));
  out.set("securities", std::move(securities));
  return out;
}

// Does nothing if the key isn't there, so a misspelt key in a case shows up as a read that
// unexpectedly succeeds.
void remove(json::Value& object, std::string_view key) {
  object.as_object().erase_if([&](const json::Member& m) { return m.name == key; });
}

// Reads the edited document, as text, the way the pack tool receives it.
[[nodiscard]] json::Decoded<SystematicRunInput> read_edited(void (*edit)(json::Value&)) {
  json::Value v = run_input_json();
  edit(v);
  // Going through text matters for values that a tree and a document may hold differently, such as
  // the number 1e400.
  auto parsed = json::parse(json::write_compact(v));
  EXPECT_TRUE(parsed.has_value());
  // The empty string is the path of the root; nested failures extend it, as in "/securities/1".
  return json::from_json<SystematicRunInput>(*parsed, "");
}

// Checks which failure is reported when a document has one or several. A wrong type in a present
// field wins over an absent key, and among absent keys the one that sorts last wins, whatever
// their order in the struct.
TEST(SystematicRunInputReader, FailuresInPrecedenceOrder) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(json::Value&);
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"null input", [](json::Value& v) { v = json::Value(); }, "", "Expected object to deserialize SystematicRunInput"},
      {"securities absent", [](json::Value& v) { remove(v, "securities"); }, "", "Missing field securities"},
      {"securities and session absent",
       [](json::Value& v) {
         // Both keys are gone, and target_session is reported since "t" sorts after "s".
         remove(v, "securities");
         remove(v, "target_session");
       },
       "", "Missing field target_session"},
      {"average and close absent",
       [](json::Value& v) {
         // The names share the prefix "benchmark_", so the next letter decides: "c" of close sorts
         // after "a" of average.
         remove(v, "benchmark_average_60d");
         remove(v, "benchmark_close");
       },
       "", "Missing field benchmark_close"},
      {"policy and point-in-time absent",
       [](json::Value& v) {
         // "policy" and "point_in_time_evidence_complete" first differ at the third letter, where
         // "l" sorts after "i".
         remove(v, "point_in_time_evidence_complete");
         remove(v, "policy");
       },
       "", "Missing field policy"},
      {"wrong type before absent key",
       [](json::Value& v) {
         // The absent key alone would give "Missing field target_session"; the badly typed
         // breadth_ratio is reported in its place.
         remove(v, "target_session");
         *v.find("breadth_ratio") = json::Value("half");
       },
       "/breadth_ratio", "Double::from_json: expected number"},
      {"securities not an array", [](json::Value& v) { *v.find("securities") = json::Value(json::Object{}); },
       "/securities", "Array::from_json: expected array"},
      {"first failing security", [](json::Value& v) { remove(v.find("securities")->as_array()[1], "sector"); },
       "/securities/1", "Missing field sector"},
      {"missing metric of a security",
       [](json::Value& v) { remove(*v.find("securities")->as_array()[0].find("metrics"), "roe_ttm"); },
       "/securities/0/metrics", "Missing field roe_ttm"},
      {"policy not an object", [](json::Value& v) { *v.find("policy") = json::Value("v2"); }, "/policy",
       "Expected object to deserialize TradingPolicyBinding"},
      {"binding keys absent",
       [](json::Value& v) {
         // The rule holds inside nested objects too: of the three, maximum_horizon_sessions sorts
         // last, and the path names the object that lacks the key.
         remove(*v.find("policy"), "id");
         remove(*v.find("policy"), "guaranteed");
         remove(*v.find("policy"), "maximum_horizon_sessions");
       },
       "/policy", "Missing field maximum_horizon_sessions"},
      {"binding version absent",
       [](json::Value& v) {
         remove(*v.find("policy"), "version");
         remove(*v.find("policy"), "target_period_quarters");
       },
       "/policy", "Missing field version"},
      {"binding int overflow", [](json::Value& v) { *v.find("policy")->find("target_period_quarters") = json::Value(2147483648.0); },
       "/policy/target_period_quarters", "Int::from_json: overflow"},
      {"binding int as text", [](json::Value& v) { *v.find("policy")->find("minimum_horizon_sessions") = json::Value("40"); },
       "/policy/minimum_horizon_sessions", "Int::from_json: expected number"},
      {"binding int non-finite",
       [](json::Value& v) { *v.find("policy")->find("maximum_horizon_sessions") = json::Value("Infinity"); },
       "/policy/maximum_horizon_sessions", "Int::from_json: expected number"},
      {"binding int too large for a double",
       [](json::Value& v) { *v.find("policy")->find("maximum_horizon_sessions") = *json::parse("1e400"); },
       "/policy/maximum_horizon_sessions", "Int::from_json: expected number"},
      {"binding flag null", [](json::Value& v) { *v.find("policy")->find("research_only") = json::Value(); },
       "/policy/research_only", "Bool::from_json: expected boolean"},
  };
  for (const Case& c : cases) {
    const auto read = read_edited(c.edit);
    // Fatal, since error() may not be called on a read that succeeded.
    ASSERT_FALSE(read.has_value()) << c.what;
    // Path and message are compared together, so the right message at the wrong place still fails.
    EXPECT_EQ(read.error(), (json::DecodeError{c.path, c.message})) << c.what;
  }
}

// Shows that integer fields accept fractional numbers and cut them towards zero, that the lowest
// 32-bit value is still in range, and that a double may arrive as the text "NaN".
TEST(SystematicRunInputReader, IntegersTruncateAndEchoAsRead) {
  const auto read = read_edited([](json::Value& v) {
    *v.find("policy")->find("minimum_horizon_sessions") = json::Value(40.9);
    *v.find("policy")->find("target_multiple") = json::Value(10.0);
    *v.find("policy")->find("target_period_quarters") = json::Value(-2147483648.0);
    *v.find("breadth_ratio") = json::Value("NaN");
  });
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->policy.minimum_horizon_sessions, 40);
  // The lowest value an int32 can hold reads without overflow, while 2147483648, one above the
  // highest, is refused in the test before.
  EXPECT_EQ(read->policy.target_period_quarters, -2147483648);
  EXPECT_TRUE(std::isnan(read->breadth_ratio));
  ASSERT_EQ(read->securities.size(), 2u);

  // 40.9 reads as 40 and passes; the binding is echoed as read.
  SystematicRunInput in = *read;
  // The lowest integer was there only to test reading; the binding has to match again before the
  // run can go ahead.
  in.policy.target_period_quarters = 1;
  const auto result = run_systematic_research(in);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // find returns a pointer, and [0] dereferences it. The temporary document lives to the end of
  // this full expression, so the pointer stays valid while it is written out.
  EXPECT_EQ(json::write_compact(json::to_json(*result).find("trading_policy")[0]),
            "{\"id\":\"kestrane-a-share-trading-policy\",\"version\":\"2.0.0\",\"sha256\":\"" +
                std::string(installed_policy_sha256) +
                "\",\"objective_id\":\"quarterly-extreme-upside\",\"target_multiple\":10,\"target_period_quarters\":1,"
                "\"minimum_horizon_sessions\":40,\"maximum_horizon_sessions\":65,\"guaranteed\":false,"
                "\"research_only\":true}");
  // NaN breadth passes validation and counts as not at least half.
  EXPECT_FALSE(result->regime.breadth_at_least_half);

  // A negative fraction tells truncation from rounding down: -40.9 becomes -40, where a floor
  // would give -41.
  const auto negative = read_edited([](json::Value& v) { *v.find("policy")->find("minimum_horizon_sessions") = json::Value(-40.9); });
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->policy.minimum_horizon_sessions, -40);
}

// Runs each case through validation and through the full run, which have to agree on acceptance
// and on the message. Cases that break two rules at once fix the order in which the rules are
// checked.
TEST(ValidateRunInput, EveryRuleInOrder) {
  const std::string binding = "trading policy binding does not match the installed Kestrane policy";
  const std::string session = "target_session must use YYYY-MM-DD";
  const std::string mode = "evidence_mode must be fixture or licensed";
  const std::string breadth = "breadth_ratio must be between 0 and 1";
  const std::string empty = "the screening universe must not be empty";
  struct Case {
    const char* what;
    void (*edit)(SystematicRunInput&);
    // The text doubles as the switch between the two branches of the loop below.
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {"installed binding", [](SystematicRunInput&) {}, ""},
      {"id", [](SystematicRunInput& in) { in.policy.id += "-x"; }, binding},
      {"version", [](SystematicRunInput& in) { in.policy.version = "2.0.1"; }, binding},
      {"sha256 upper case",
       [](SystematicRunInput& in) {
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF.
         for (char& ch : in.policy.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       binding},
      {"objective", [](SystematicRunInput& in) { in.policy.objective_id = "Quarterly-extreme-upside"; }, binding},
      {"target 10.5", [](SystematicRunInput& in) { in.policy.target_multiple = 10.5; }, binding},
      {"target NaN", [](SystematicRunInput& in) { in.policy.target_multiple = nan_value; }, binding},
      {"target infinite", [](SystematicRunInput& in) { in.policy.target_multiple = inf_value; }, binding},
      {"period", [](SystematicRunInput& in) { in.policy.target_period_quarters = 2; }, binding},
      {"minimum horizon", [](SystematicRunInput& in) { in.policy.minimum_horizon_sessions = 41; }, binding},
      {"maximum horizon", [](SystematicRunInput& in) { in.policy.maximum_horizon_sessions = 64; }, binding},
      {"guaranteed", [](SystematicRunInput& in) { in.policy.guaranteed = true; }, binding},
      {"not research only", [](SystematicRunInput& in) { in.policy.research_only = false; }, binding},
      {"binding before session",
       [](SystematicRunInput& in) {
         // Both the version and the session are bad here; only the binding message may come out.
         in.policy.version = "1.0.0";
         in.target_session = "today";
       },
       binding},
      {"session of nine units", [](SystematicRunInput& in) { in.target_session = "2026-07-2"; }, session},
      {"session of eleven units", [](SystematicRunInput& in) { in.target_session = "2026-07-241"; }, session},
      {"ten letters", [](SystematicRunInput& in) { in.target_session = "abcdefghij"; }, ""},
      // Ten UTF-16 code units in twelve UTF-8 bytes.
      {"ten code units", [](SystematicRunInput& in) { in.target_session = "2026-07-\U0001F600"; }, ""},
      {"ten bytes, nine units", [](SystematicRunInput& in) { in.target_session = "2026-07-\u00e9"; }, session},
      {"mode", [](SystematicRunInput& in) { in.evidence_mode = "Fixture"; }, mode},
      {"mode fixture", [](SystematicRunInput& in) { in.evidence_mode = "fixture"; }, ""},
      {"session before mode",
       [](SystematicRunInput& in) {
         // An empty session fails the length rule before the equally empty mode is looked at.
         in.target_session = "";
         in.evidence_mode = "";
       },
       session},
      {"breadth 0", [](SystematicRunInput& in) { in.breadth_ratio = 0; }, ""},
      {"breadth 1", [](SystematicRunInput& in) { in.breadth_ratio = 1; }, ""},
      {"breadth NaN", [](SystematicRunInput& in) { in.breadth_ratio = nan_value; }, ""},
      {"breadth -0.01", [](SystematicRunInput& in) { in.breadth_ratio = -0.01; }, breadth},
      {"breadth 1.01", [](SystematicRunInput& in) { in.breadth_ratio = 1.01; }, breadth},
      {"breadth infinite", [](SystematicRunInput& in) { in.breadth_ratio = inf_value; }, breadth},
      {"breadth -infinite", [](SystematicRunInput& in) { in.breadth_ratio = -inf_value; }, breadth},
      {"empty universe", [](SystematicRunInput& in) { in.securities.clear(); }, empty},
      {"breadth before universe",
       [](SystematicRunInput& in) {
         // Breadth of 2 is reported although there is nothing to screen, so the universe rule
         // comes last.
         in.securities.clear();
         in.breadth_ratio = 2;
       },
       breadth},
  };
  for (const Case& c : cases) {
    // A fresh input for each case keeps one edit from leaking into the next.
    SystematicRunInput in = run_input();
    c.edit(in);
    const auto valid = validate_run_input(in);
    const auto run = run_systematic_research(in);
    if (c.message.empty()) {
      // gtest evaluates the streamed text only when the expectation fails, so error() isn't called
      // on a valid result.
      EXPECT_TRUE(valid.has_value()) << c.what << ": " << valid.error().message();
      EXPECT_TRUE(run.has_value()) << c.what;
    } else {
      ASSERT_FALSE(valid.has_value()) << c.what;
      EXPECT_EQ(valid.error().message(), c.message) << c.what;
      EXPECT_EQ(valid.error().kind, SystematicRunPolicyError::Kind::InvalidSystematicRun);
      // The run has to refuse with the same message, which shows that it doesn't skip or reword
      // validation.
      ASSERT_FALSE(run.has_value()) << c.what;
      EXPECT_EQ(run.error().message(), c.message) << c.what;
    }
  }
}

// Keeps the members in document order, so comparing the list checks the order of the keys as well
// as their presence.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> keys;
  for (const json::Member& m : v.as_object()) keys.emplace_back(m.name);
  return keys;
}

// The best case: good regime, complete evidence and one passing security. Even so the outcome is
// monitor-only, held back by the owner risk parameters.
TEST(SystematicRun, MonitorOnlyWithEveryEvidenceInPlace) {
  const auto result = run_systematic_research(run_input());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->regime.state, systematic::RegimeState::RiskOn);
  ASSERT_EQ(result->ranked.size(), 2u);
  EXPECT_EQ(result->ranked[0].security.symbol, "sh600001");
  // 52 + 100 / 5 = 72, and for the second security 52 + 50 / 5 = 62.
  EXPECT_EQ(result->ranked[0].score.composite, 72.0);
  EXPECT_EQ(result->ranked[1].score.composite, 62.0);
  // The 62-point security stays in the ranking but doesn't reach the watchlist, so ranked may be
  // longer than watchlist.
  ASSERT_EQ(result->watchlist.size(), 1u);
  ASSERT_TRUE(result->focus_candidate.has_value());
  EXPECT_EQ(*result->focus_candidate, (systematic::WatchlistCandidate{"sh600001", "Tech", 1, true}));
  EXPECT_EQ(result->readiness.readiness_blockers, std::vector<std::string>{"owner-risk-parameters-incomplete"});
  EXPECT_EQ(result->policy_rules_missing, std::vector<std::string>{"owner-risk-parameters"});
  EXPECT_EQ(result->decision_class, "monitor-only");
  // A candidate can qualify as an idea while investment readiness is still blocked; the two are
  // separate statements.
  EXPECT_FALSE(result->no_qualified_idea);

  const json::Value doc = json::to_json(*result);
  // The readiness members appear as investment_ready and readiness_blockers between the top-level
  // keys, not under a key of their own.
  EXPECT_EQ(keys_of(doc),
            (std::vector<std::string>{"contract", "score_policy_version", "trading_policy", "target_session",
                                      "evidence_mode", "regime", "ranked", "watchlist", "focus_candidate",
                                      "no_qualified_idea", "investment_ready", "readiness_blockers", "decision_class",
                                      "follows_policy", "policy_evaluation", "policy_rules_applied",
                                      "policy_rules_missing", "unknown_metric_handling", "recommendation_eligible",
                                      "authority"}));
  EXPECT_EQ(json::write_compact(*doc.find("focus_candidate")),
            "{\"symbol\":\"sh600001\",\"sector\":\"Tech\",\"rank\":1,\"passes_score_gate\":true}");
  EXPECT_EQ(keys_of(doc.find("ranked")->as_array()[0]), (std::vector<std::string>{"security", "score", "rank"}));
  // Everything after the lists is fixed text.
  std::string tail = json::write_compact(doc);
  // The comma and quotes in the search text make it match the key itself and not a part of some
  // other text.
  tail = tail.substr(tail.find(",\"no_qualified_idea\""));
  EXPECT_EQ(tail,
            ",\"no_qualified_idea\":false,\"investment_ready\":false,\"readiness_blockers\":[\"owner-risk-parameters-"
            "incomplete\"],\"decision_class\":\"monitor-only\",\"follows_policy\":false,\"policy_evaluation\":"
            "\"partial\",\"policy_rules_applied\":[\"exact-policy-binding\",\"deterministic-100-point-score\","
            "\"minimum-final-score-70\",\"minimum-catalyst-score-12\",\"market-regime-capacity\",\"watchlist-size-and-"
            "sector-caps\"],\"policy_rules_missing\":[\"owner-risk-parameters\"],\"unknown_metric_handling\":"
            "\"unknown-or-unverified-inputs-block-qualification\",\"recommendation_eligible\":false,\"authority\":"
            "\"advisory-only\"}");
  std::string head = json::write_compact(doc);
  // rfind with position 0 can match only at the start, so a result of 0 means that the text has
  // this prefix.
  EXPECT_EQ(head.rfind("{\"contract\":\"kestrane.systematic-run-result.v4\",\"score_policy_version\":"
                       "\"kestrane-systematic-v1@2.1.0\",",
                       0),
            0u);
}

// The opposite extreme: each evidence flag is off, the evidence is a fixture and no security
// passes. The run still succeeds and lists its reasons.
TEST(SystematicRun, NoQualifiedIdeaWithEveryBlocker) {
  SystematicRunInput in = run_input();
  in.evidence_mode = "fixture";
  in.point_in_time_evidence_complete = false;
  in.named_review_complete = false;
  // Brings the first security down to 62 as well, level with the second.
  in.securities[0].catalyst_score = 50;  // nothing passes the gate
  const auto result = run_systematic_research(in);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->watchlist.empty());
  EXPECT_FALSE(result->focus_candidate.has_value());
  EXPECT_TRUE(result->no_qualified_idea);
  EXPECT_EQ(result->decision_class, "no-qualified-idea");
  // The five blockers pair up by position with the five missing rules below, so the two lists have
  // to be changed together.
  EXPECT_EQ(result->readiness.readiness_blockers,
            (std::vector<std::string>{"fixture-evidence", "point-in-time-evidence-incomplete", "named-review-incomplete",
                                      "owner-risk-parameters-incomplete", "no-qualified-candidate"}));
  EXPECT_EQ(result->policy_rules_missing,
            (std::vector<std::string>{"licensed-point-in-time-evidence", "complete-policy-evidence",
                                      "named-independent-review", "owner-risk-parameters",
                                      "qualified-candidate-after-all-gates"}));
  const std::vector<std::string> keys = keys_of(json::to_json(*result));
  // The full document has 20 keys; the absent focus candidate makes it 19 and moves
  // no_qualified_idea up to directly after the watchlist.
  EXPECT_EQ(keys.size(), 19u);
  EXPECT_EQ(keys[7], "watchlist");
  EXPECT_EQ(keys[8], "no_qualified_idea");
}

// A falling benchmark with weak breadth empties the watchlist even though a security scores well
// enough.
TEST(SystematicRun, RiskOffClosesTheWatchlist) {
  SystematicRunInput in = run_input();
  // Both signals have to turn from the standard input: the close drops below the 3000 average and
  // breadth below one half.
  in.benchmark_close = 2900;
  in.breadth_ratio = 0.4;
  const auto result = run_systematic_research(in);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->regime.state, systematic::RegimeState::RiskOff);
  // Proves that the score isn't what emptied the watchlist: the leader still passes its gate with
  // 72.
  EXPECT_TRUE(result->ranked[0].score.passes_score_gate);
  EXPECT_TRUE(result->watchlist.empty());
  EXPECT_EQ(result->decision_class, "no-qualified-idea");
  EXPECT_EQ(result->readiness.readiness_blockers.back(), "no-qualified-candidate");
}

// Calls the two helpers without a run, feeding the output of the first into the second.
TEST(SystematicRun, BlockerHelpers) {
  SystematicRunInput in = run_input();
  in.named_review_complete = false;
  // The candidate flag is passed as true, so no-qualified-candidate stays out and the list holds
  // just the failed review and the owner risk parameters.
  const std::vector<std::string> blockers = readiness_blockers(in, true);
  EXPECT_EQ(blockers, (std::vector<std::string>{"named-review-incomplete", "owner-risk-parameters-incomplete"}));
  EXPECT_EQ(policy_rules_missing(blockers),
            (std::vector<std::string>{"named-independent-review", "owner-risk-parameters"}));
}

}  // namespace
}  // namespace ashare::systematic_run
