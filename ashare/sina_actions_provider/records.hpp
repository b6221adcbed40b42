// The described records of the Sina corporate-actions evidence: the raw page,
// the decoded pages, the bundle of one symbol that the enrichment import stores
// and the policy filter and the learning programs read, and the provider's
// capability. They carry no client, so a reader of a stored bundle names its
// keys through them without the Sina transport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "tessary/json/record.hpp"

namespace ashare::sina_actions_provider {

// ---- Page records -----------------------------------------------------------
//
// Each record's description is its JSON form (json::to_json, json::from_json):
// optional members are left out when empty, times in milliseconds are decimal
// text.

// One page exactly as fetched, bound to its bytes by digest.
struct SinaRawEvidence {
  std::string source_uri;
  std::string media_type;
  // Stays empty when no effective time is known. The empty optional is left out of the JSON and
  // compares unequal to one that holds an empty string, so absence should not be written as "".
  std::optional<std::string> source_effective_at;
  // Milliseconds since the Unix epoch. The zero initialiser gives a record built without a fetch
  // time a defined value rather than an indeterminate one.
  std::uint64_t retrieved_at_unix_ms = 0;
  // Always "base64"; the digest is "sha256:" + 64 lowercase hex digits of the body.
  evidence::EncodedPayload payload;

  // The description pairs each stored key with a pointer to the member that holds it. A new member
  // joins operator== by itself but not this list, so one that is added and not described here
  // would be lost when the record is written and read back.
  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaRawEvidence;
    // The time goes out as text because a uint64 can exceed 2^53, beyond which a JSON reader that
    // uses doubles loses exact integers: 1700000000000 is written as "1700000000000". The payload
    // goes through include and gets no key name here.
    return json::describe("SinaRawEvidence", json::field("source_uri", &R::source_uri),
                          json::field("media_type", &R::media_type),
                          json::field("source_effective_at", &R::source_effective_at),
                          json::field("retrieved_at_unix_ms", &R::retrieved_at_unix_ms, json::decimal_text),
                          json::include(&R::payload));
  }
  // Compares every member, the fetch time included, so the same page bytes fetched at two
  // different moments give unequal records. To ask whether the content is the same, compare the
  // payload alone.
  friend bool operator==(const SinaRawEvidence&, const SinaRawEvidence&) = default;
};

// One step of an adjustment series: a session date and the factor stated for it. Both stay as
// text, so no digits are lost to floating-point rounding.
struct SinaAdjustmentFactorRow {
  // Year, month and day run from the largest unit to the smallest with fixed widths, so plain
  // string comparison gives date order: "2023-12-29" sorts before "2024-01-02".
  std::string effective_session;  // "YYYY-MM-DD"
  std::string factor;             // cleaned number text, above zero

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaAdjustmentFactorRow;
    return json::describe("SinaAdjustmentFactorRow", json::field("effective_session", &R::effective_session),
                          json::field("factor", &R::factor));
  }
  // Equality is on the text, not the number: factors "1.5" and "1.50" make two rows differ though
  // their values are equal.
  friend bool operator==(const SinaAdjustmentFactorRow&, const SinaAdjustmentFactorRow&) = default;
};

// One type serves both factor series, so nothing in the type system tells them apart. The
// adjustment_state text does, as does the bundle member that holds the record.
struct SinaAdjustmentFactorEvidence {
  std::string adjustment_state;  // "qfq" or "hfq"
  // Strict order means that no session appears twice, and each row is older than the one before
  // it, for example "2024-06-14" and then "2023-06-15". Code that appends or merges rows has to
  // keep this, and a scan from the front meets the latest session first.
  std::vector<SinaAdjustmentFactorRow> rows;  // newest first, strictly, at least one
  // The page is carried along with the rows decoded from it, so a reader can decode the same bytes
  // again without another fetch.
  SinaRawEvidence source;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaAdjustmentFactorEvidence;
    return json::describe("SinaAdjustmentFactorEvidence", json::field("adjustment_state", &R::adjustment_state),
                          json::field("rows", &R::rows), json::field("source", &R::source));
  }
  friend bool operator==(const SinaAdjustmentFactorEvidence&, const SinaAdjustmentFactorEvidence&) = default;
};

// One dividend row; the per-ten values are per ten shares as the page states.
struct SinaDividendAction {
  std::string announcement_date;
  // With "3" here and "2" in the capitalisation member, a holder of 10 shares receives 5 more and
  // ends with 15.
  std::string bonus_shares_per_ten;
  std::string capitalisation_shares_per_ten;
  // A value of "5" is 0.5 for each share before tax, so divide by ten before applying it to a
  // per-share price.
  std::string cash_dividend_pre_tax_per_ten;
  std::string implementation_status;
  // These dates are optional because a row may lack them. Test each one before use, since the
  // presence of one says nothing about the others.
  std::optional<std::string> ex_right_date;
  std::optional<std::string> record_date;
  std::optional<std::string> bonus_listing_date;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaDividendAction;
    return json::describe("SinaDividendAction", json::field("announcement_date", &R::announcement_date),
                          json::field("bonus_shares_per_ten", &R::bonus_shares_per_ten),
                          json::field("capitalisation_shares_per_ten", &R::capitalisation_shares_per_ten),
                          json::field("cash_dividend_pre_tax_per_ten", &R::cash_dividend_pre_tax_per_ten),
                          json::field("implementation_status", &R::implementation_status),
                          json::field("ex_right_date", &R::ex_right_date),
                          json::field("record_date", &R::record_date),
                          json::field("bonus_listing_date", &R::bonus_listing_date));
  }
  friend bool operator==(const SinaDividendAction&, const SinaDividendAction&) = default;
};

// One rights issue, in which holders may buy new shares at a set price, unlike the dividend rows,
// where shares or cash are handed out. It therefore carries a price, a payment window and the
// proceeds.
struct SinaRightsIssueAction {
  std::string announcement_date;
  // Counted per ten shares held: "3" lets a holder of 1000 shares subscribe for 300.
  std::string rights_shares_per_ten;
  std::string rights_price;
  std::string base_shares;
  std::optional<std::string> ex_right_date;
  std::optional<std::string> record_date;
  // The start and end of the payment window are separate optionals, so a record can hold one
  // without the other.
  std::optional<std::string> payment_start_date;
  std::optional<std::string> payment_end_date;
  std::optional<std::string> listing_date;
  std::string proceeds;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaRightsIssueAction;
    return json::describe("SinaRightsIssueAction", json::field("announcement_date", &R::announcement_date),
                          json::field("rights_shares_per_ten", &R::rights_shares_per_ten),
                          json::field("rights_price", &R::rights_price), json::field("base_shares", &R::base_shares),
                          json::field("ex_right_date", &R::ex_right_date), json::field("record_date", &R::record_date),
                          json::field("payment_start_date", &R::payment_start_date),
                          json::field("payment_end_date", &R::payment_end_date),
                          json::field("listing_date", &R::listing_date), json::field("proceeds", &R::proceeds));
  }
  friend bool operator==(const SinaRightsIssueAction&, const SinaRightsIssueAction&) = default;
};

// Both lists come from one page, which is why they share a single source.
struct SinaCorporateActionEvidence {
  std::vector<SinaDividendAction> dividends;
  // Either list can still be empty on its own, so check the one you need before taking its first
  // element.
  std::vector<SinaRightsIssueAction> rights_issues;  // at least one of the two lists is non-empty
  SinaRawEvidence source;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaCorporateActionEvidence;
    return json::describe("SinaCorporateActionEvidence", json::field("dividends", &R::dividends),
                          json::field("rights_issues", &R::rights_issues), json::field("source", &R::source));
  }
  friend bool operator==(const SinaCorporateActionEvidence&, const SinaCorporateActionEvidence&) = default;
};

// One date column of a share-structure table, in ten thousand shares.
struct SinaShareChange {
  std::string effective_date;
  std::optional<std::string> announcement_date;
  // This is a fixed marker, not the reason itself. The page's own wording has to be read from the
  // raw bytes in the source of the enclosing record.
  std::string reason;  // always "source-text-gbk-retained"
  // A value of "1234.5" is 12,345,000 shares. An empty optional means that no figure is held,
  // which is not the same as zero.
  std::optional<std::string> total_shares_ten_thousand;
  std::optional<std::string> circulating_a_shares_ten_thousand;
  std::optional<std::string> restricted_a_shares_ten_thousand;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaShareChange;
    return json::describe("SinaShareChange", json::field("effective_date", &R::effective_date),
                          json::field("announcement_date", &R::announcement_date), json::field("reason", &R::reason),
                          json::field("total_shares_ten_thousand", &R::total_shares_ten_thousand),
                          json::field("circulating_a_shares_ten_thousand", &R::circulating_a_shares_ten_thousand),
                          json::field("restricted_a_shares_ten_thousand", &R::restricted_a_shares_ten_thousand));
  }
  friend bool operator==(const SinaShareChange&, const SinaShareChange&) = default;
};

// The changes keep the page's order and no date order is promised, so sort by effective_date
// before relying on a sequence.
struct SinaShareStructureEvidence {
  std::vector<SinaShareChange> changes;  // page order, at least one
  // Tells a reader that the reason text exists only in the raw page: take source.payload, undo the
  // base64 and read the bytes as GBK.
  std::string reason_encoding;           // always "gbk-raw-only"
  SinaRawEvidence source;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaShareStructureEvidence;
    return json::describe("SinaShareStructureEvidence", json::field("changes", &R::changes),
                          json::field("reason_encoding", &R::reason_encoding), json::field("source", &R::source));
  }
  friend bool operator==(const SinaShareStructureEvidence&, const SinaShareStructureEvidence&) = default;
};

// One release of restricted shares. The two amounts use different units, so they can't be divided
// by each other without scaling first.
struct SinaRestrictedUnlock {
  std::string unlock_date;
  // Ten thousand shares is the unit, so "500" is 5,000,000 shares.
  std::string unlocked_shares_ten_thousand;
  // The unit is a hundred million, so "2.5" is 250,000,000. With the "500" above, that makes 50
  // per share.
  std::string unlocked_market_value_hundred_million;
  std::string listing_batch;
  std::optional<std::string> announcement_date;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaRestrictedUnlock;
    return json::describe(
        "SinaRestrictedUnlock", json::field("unlock_date", &R::unlock_date),
        json::field("unlocked_shares_ten_thousand", &R::unlocked_shares_ten_thousand),
        json::field("unlocked_market_value_hundred_million", &R::unlocked_market_value_hundred_million),
        json::field("listing_batch", &R::listing_batch), json::field("announcement_date", &R::announcement_date));
  }
  friend bool operator==(const SinaRestrictedUnlock&, const SinaRestrictedUnlock&) = default;
};

struct SinaUnlockEvidence {
  // An empty list here is a valid result. It differs from an empty restricted_share_unlocks in the
  // bundle, where there is no decoded unlock page at all.
  std::vector<SinaRestrictedUnlock> rows;  // page order, possibly empty
  SinaRawEvidence source;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaUnlockEvidence;
    return json::describe("SinaUnlockEvidence", json::field("rows", &R::rows), json::field("source", &R::source));
  }
  friend bool operator==(const SinaUnlockEvidence&, const SinaUnlockEvidence&) = default;
};

// ---- Bundle -----------------------------------------------------------------

struct SinaEvidenceCoverage {
  // Names what the entry reports on; state and detail then say how that category turned out.
  std::string category;
  // Compare the whole text. A test for the prefix "observed" would also accept "observed-empty".
  std::string state;  // "observed", "observed-empty" or "unavailable"
  std::string detail;
  std::optional<std::string> source_uri;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaEvidenceCoverage;
    return json::describe("SinaEvidenceCoverage", json::field("category", &R::category),
                          json::field("state", &R::state), json::field("detail", &R::detail),
                          json::field("source_uri", &R::source_uri));
  }
  friend bool operator==(const SinaEvidenceCoverage&, const SinaEvidenceCoverage&) = default;
};

// Records a disagreement as data beside the evidence, tied to a date, so the bundle can carry it
// without dropping or altering the records concerned.
struct SinaEvidenceConflict {
  std::string kind;
  std::string effective_date;
  std::string detail;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaEvidenceConflict;
    return json::describe("SinaEvidenceConflict", json::field("kind", &R::kind),
                          json::field("effective_date", &R::effective_date), json::field("detail", &R::detail));
  }
  friend bool operator==(const SinaEvidenceConflict&, const SinaEvidenceConflict&) = default;
};

// The bundle's JSON form is a stored format: the enrichment import writes it
// as one file per symbol, and the policy filter and the learning programs read
// those files.
struct SinaActionsEvidenceBundle {
  // The keys given in json_description are what stored files depend on. Renaming a C++ member is
  // harmless while its key text stays the same, but changing a key breaks the match with files
  // already written.
  std::string contract;
  std::string provider_id;
  std::string symbol;
  evidence::Retrieval retrieval;
  // This is a separate value from the adjustment_state inside qfq_factors and hfq_factors, which
  // sits one level deeper under the same key. Read the nested one to learn which series a factor
  // belongs to.
  std::string adjustment_state;  // always "unknown"
  // Each decoded section is optional on its own and has its own raw source, so one missing page
  // leaves the others usable. An empty section has no key in the JSON, and readers must test for
  // it.
  std::optional<SinaAdjustmentFactorEvidence> qfq_factors;
  std::optional<SinaAdjustmentFactorEvidence> hfq_factors;
  std::optional<SinaCorporateActionEvidence> corporate_actions;
  std::optional<SinaShareStructureEvidence> share_structure;
  std::optional<SinaUnlockEvidence> restricted_share_unlocks;
  // Raw pages held without a decoded record beside them. Pages that were decoded are found in the
  // source member of their section instead.
  std::vector<SinaRawEvidence> unparsed_raw_sources;
  // There are six entries but five optional sections above, so the entries don't pair one to one
  // with the sections. The vector type enforces neither the count nor the order; the code that
  // fills it has to.
  std::vector<SinaEvidenceCoverage> coverage;  // six entries, fixed order
  std::vector<SinaEvidenceConflict> conflicts;
  std::vector<std::string> unavailable_categories;
  evidence::EligibilityReadiness readiness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaActionsEvidenceBundle;
    // The retrieval and readiness records go in through include and are given no key here, unlike
    // the sections, which each have one.
    return json::describe(
        "SinaActionsEvidenceBundle", json::field("contract", &R::contract), json::field("provider_id", &R::provider_id),
        json::field("symbol", &R::symbol), json::include(&R::retrieval),
        json::field("adjustment_state", &R::adjustment_state), json::field("qfq_factors", &R::qfq_factors),
        json::field("hfq_factors", &R::hfq_factors), json::field("corporate_actions", &R::corporate_actions),
        json::field("share_structure", &R::share_structure),
        json::field("restricted_share_unlocks", &R::restricted_share_unlocks),
        json::field("unparsed_raw_sources", &R::unparsed_raw_sources), json::field("coverage", &R::coverage),
        json::field("conflicts", &R::conflicts), json::field("unavailable_categories", &R::unavailable_categories),
        json::include(&R::readiness));
  }
  // Vectors compare element by element in order, so two bundles with the same conflicts in a
  // different order are unequal. Nested fetch times count too, which makes this a test for
  // identical records rather than for equal market facts.
  friend bool operator==(const SinaActionsEvidenceBundle&, const SinaActionsEvidenceBundle&) = default;
};

// ---- Capability -------------------------------------------------------------

struct SinaActionsCapability {
  std::string contract;
  std::string provider_id;
  std::string source_class;
  // Both limits start at zero, so a capability that is not filled in states no request allowance
  // instead of an indeterminate number.
  int default_requests_per_minute = 0;
  int maximum_requests_per_minute = 0;
  // The flags default to false, so a category counts as offered only when it is set on purpose.
  // They are plain bools, not optionals, so the rule that leaves out empty members does not apply
  // to a false one.
  bool adjustment_factors = false;
  bool dividends_and_bonus_shares = false;
  bool rights_issues = false;
  bool share_structure_changes = false;
  bool restricted_share_unlocks = false;
  bool structured_pledging = false;
  std::string permission_status;
  evidence::EligibilityReadiness readiness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaActionsCapability;
    // A new flag needs its own entry here as well as its member, or readers of the JSON will not
    // see it.
    return json::describe(
        "SinaActionsCapability", json::field("contract", &R::contract), json::field("provider_id", &R::provider_id),
        json::field("source_class", &R::source_class),
        json::field("default_requests_per_minute", &R::default_requests_per_minute),
        json::field("maximum_requests_per_minute", &R::maximum_requests_per_minute),
        json::field("adjustment_factors", &R::adjustment_factors),
        json::field("dividends_and_bonus_shares", &R::dividends_and_bonus_shares),
        json::field("rights_issues", &R::rights_issues),
        json::field("share_structure_changes", &R::share_structure_changes),
        json::field("restricted_share_unlocks", &R::restricted_share_unlocks),
        json::field("structured_pledging", &R::structured_pledging),
        json::field("permission_status", &R::permission_status), json::include(&R::readiness));
  }
  friend bool operator==(const SinaActionsCapability&, const SinaActionsCapability&) = default;
};

}  // namespace ashare::sina_actions_provider
