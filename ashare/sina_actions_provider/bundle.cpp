// The evidence bundle of one symbol and the capability declaration.
#include <algorithm>
#include <string>

#include "ashare/sina_actions_provider/sina_actions_provider.hpp"
#include "ashare/sina_provider/sina_provider.hpp"

namespace ashare::sina_actions_provider {

// ---- Shared values ------------------------------------------------------------------

const std::vector<std::string>& base_readiness_blockers() {
  // Built on the first call and then shared by reference, so a caller that wants to extend the
  // list works on a copy, as the bundle builder does. The order of the entries carries through to
  // the JSON output.
  static const std::vector<std::string> blockers = {
      "single-provider-evidence-requires-independent-review",
      "structured-pledging-source-unavailable",
      "raw-price-series-not-included",
      "corporate-action-status-and-share-change-reason-retained-as-gbk-raw",
      "policy-coverage-incomplete",
  };
  return blockers;
}

// ---- Capability -----------------------------------------------------------------------

SinaActionsCapability sina_actions_capability() {
  // Reads no page and takes no input, so the answer is the same whatever a fetch brought back. A
  // bundle may still lack a category that is declared true here.
  SinaActionsCapability out;
  out.contract = std::string(capability_contract);
  out.provider_id = std::string(provider_id);
  out.source_class = std::string(source_class);
  out.default_requests_per_minute = default_requests_per_minute;
  out.maximum_requests_per_minute = maximum_requests_per_minute;
  out.adjustment_factors = true;
  out.dividends_and_bonus_shares = true;
  out.rights_issues = true;
  out.share_structure_changes = true;
  out.restricted_share_unlocks = true;
  // Goes together with the pledging entry in the base blockers and with the fixed unavailable
  // coverage entry that the bundle builder adds. Change the three together.
  out.structured_pledging = false;
  out.permission_status = std::string(permission_status);
  out.readiness.investment_ready = false;
  out.readiness.recommendation_eligible = false;
  out.readiness.readiness_blockers = base_readiness_blockers();
  return out;
}

// ---- Bundle -----------------------------------------------------------------------------

namespace {

// Readers of the bundle skip this placeholder date, and so does the conflict
// check.
constexpr std::string_view placeholder_date = "1900-01-01";

bool contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

// Takes the strings by value and moves them into the entry, so a caller that uses one text for two
// entries passes it as a copy.
SinaEvidenceCoverage coverage(std::string category, std::string state, std::string detail,
                              std::optional<std::string> source_uri) {
  return SinaEvidenceCoverage{std::move(category), std::move(state), std::move(detail), std::move(source_uri)};
}

// The first entry of the category wins, so the order of the list matters when a category occurs
// twice. A category without an entry still gets a readable text instead of an empty detail.
std::string failure_detail(const FailureList& failures, std::string_view category) {
  for (const AcquisitionFailure& failure : failures)
    if (failure.category == category) return failure.text;
  return "source unavailable";
}

// An absent stream and a stream without rows both give an empty list. The placeholder date and
// repeated dates stay in; leaving the placeholder out is up to the conflict check.
std::vector<std::string> factor_dates(const std::optional<SinaAdjustmentFactorEvidence>& factors) {
  std::vector<std::string> out;
  if (!factors) return out;
  out.reserve(factors->rows.size());
  for (const SinaAdjustmentFactorRow& row : factors->rows) out.push_back(row.effective_session);
  return out;
}

// Lists dividend dates before rights-issue dates, in row order and each date once. Without the
// duplicate check, a dividend and a rights issue on the same day would be reported as two equal
// conflicts.
std::vector<std::string> action_dates(const std::optional<SinaCorporateActionEvidence>& actions) {
  std::vector<std::string> out;
  if (!actions) return out;
  auto add = [&out](const std::optional<std::string>& date) {
    if (date && !contains(out, *date)) out.push_back(*date);
  };
  for (const SinaDividendAction& dividend : actions->dividends) add(dividend.ex_right_date);
  for (const SinaRightsIssueAction& issue : actions->rights_issues) add(issue.ex_right_date);
  return out;
}

// Compares dates as exact strings, so the sources have to write a day the same way. An absent
// stream counts as empty: with hfq missing, each qfq date but the placeholder becomes a conflict.
// The result holds qfq-only dates first, then hfq-only dates, then action dates.
std::vector<SinaEvidenceConflict> reconcile_conflicts(const std::optional<SinaAdjustmentFactorEvidence>& qfq,
                                                      const std::optional<SinaAdjustmentFactorEvidence>& hfq,
                                                      const std::optional<SinaCorporateActionEvidence>& actions) {
  // The streams hold a few dozen dates at most, so linear look-ups are fine
  // and keep the order of the rows.
  const std::vector<std::string> qfq_dates = factor_dates(qfq);
  const std::vector<std::string> hfq_dates = factor_dates(hfq);
  std::vector<SinaEvidenceConflict> out;
  for (const std::string& date : qfq_dates) {
    if (date != placeholder_date && !contains(hfq_dates, date)) {
      out.push_back({"qfq-date-missing-from-hfq", date,
                     "The Sina qfq stream contains an effective date absent from the hfq stream."});
    }
  }
  for (const std::string& date : hfq_dates) {
    if (date != placeholder_date && !contains(qfq_dates, date)) {
      out.push_back({"hfq-date-missing-from-qfq", date,
                     "The Sina hfq stream contains an effective date absent from the qfq stream."});
    }
  }
  for (const std::string& date : action_dates(actions)) {
    // A date that misses from both streams still gives one entry, which does not say which stream
    // lacks it. The placeholder gets no exemption here.
    if (!contains(qfq_dates, date) || !contains(hfq_dates, date)) {
      out.push_back({"action-date-missing-adjustment-factor", date,
                     "A reported ex-right date is absent from one or both Sina adjustment-factor streams."});
    }
  }
  return out;
}

// Refuses just a bad symbol or a zero time. A page that is absent or cannot be decoded does not
// fail the call; it shows up as coverage, raw evidence, conflicts and blockers inside the bundle.
SinaActionsResult<SinaActionsEvidenceBundle> build_sina_actions_bundle(std::string_view symbol,
                                                                     std::uint64_t retrieved_at_unix_ms,
                                                                     int requests_per_minute,
                                                                     const SinaActionsPages& pages,
                                                                     const FailureList& failures) {
  // Checked ahead of the time, so a call with both wrong is told about the symbol.
  if (!evidence::valid_symbol(symbol)) {
    return std::unexpected(SinaActionsError::invalid_request("Sina symbol must use sh, sz, or bj plus six digits"));
  }
  if (retrieved_at_unix_ms == 0) {
    return std::unexpected(SinaActionsError::invalid_request("Sina retrieval time must be positive"));
  }

  // The caller's list is const, and the parsers need one they can add their own messages to. The
  // coverage details below are looked up in this copy, so it has to be filled by all five parsers
  // first.
  FailureList all_failures = failures;
  const std::uint64_t at = retrieved_at_unix_ms;
  // Each result is empty when its page is absent or not decodable, and one bad page does not keep
  // the others from being parsed.
  auto qfq = parse_factor_optional(pages.qfq, "qfq", at, all_failures);
  auto hfq = parse_factor_optional(pages.hfq, "hfq", at, all_failures);
  auto actions = parse_actions_optional(pages.share_bonus, at, all_failures);
  auto structure = parse_structure_optional(pages.share_structure, at, all_failures);
  auto unlocks = parse_unlocks_optional(pages.unlocks, symbol, at, all_failures);

  SinaActionsEvidenceBundle bundle;
  bundle.contract = std::string(bundle_contract);
  bundle.provider_id = std::string(provider_id);
  bundle.symbol = std::string(symbol);
  bundle.retrieval = {at, requests_per_minute};
  // Holds for the bundle as a whole; the factor streams carry an adjustment state of their own.
  bundle.adjustment_state = "unknown";

  auto keep_unparsed = [&](const std::optional<FetchedPage>& page, bool decoded) {
    // Keeps a page that was fetched but not decoded. An absent page has nothing to keep, and a
    // decoded one is already represented by the source in its own evidence. No effective date is
    // passed, as none could be read.
    if (page && !decoded) bundle.unparsed_raw_sources.push_back(raw_evidence(*page, std::nullopt, at));
  };
  keep_unparsed(pages.qfq, qfq.has_value());
  keep_unparsed(pages.hfq, hfq.has_value());
  keep_unparsed(pages.share_bonus, actions.has_value());
  keep_unparsed(pages.share_structure, structure.has_value());
  keep_unparsed(pages.unlocks, unlocks.has_value());

  // Separates a page that decoded to zero rows from one that gave no result: 0 rows is
  // "observed-empty", which does not count as unavailable further down.
  auto observed = [](std::size_t count) { return count > 0 ? "observed" : "observed-empty"; };
  std::vector<SinaEvidenceCoverage>& cover = bundle.coverage;
  // The category needs both streams. With just one decoded it is unavailable, although that stream
  // is still stored in the bundle.
  if (qfq && hfq) {
    cover.push_back(coverage("adjustment-factors", "observed", "Both qfq and hfq factor event streams were decoded.",
                             qfq->source.source_uri));
  } else {
    // Reports the qfq failure when qfq is missing, also if both are; hfq is named just when qfq
    // was decoded.
    cover.push_back(coverage("adjustment-factors", "unavailable",
                             failure_detail(all_failures, qfq ? category_hfq : category_qfq)));
  }
  // One page feeds two categories, so they are either both observed or both unavailable with the
  // same detail.
  if (actions) {
    cover.push_back(coverage("dividends-bonus-shares", observed(actions->dividends.size()),
                             std::to_string(actions->dividends.size()) + " dividend/bonus rows retained.",
                             actions->source.source_uri));
    cover.push_back(coverage("rights-issues", observed(actions->rights_issues.size()),
                             std::to_string(actions->rights_issues.size()) + " rights-issue rows retained.",
                             actions->source.source_uri));
  } else {
    std::string detail = failure_detail(all_failures, category_corporate_actions);
    cover.push_back(coverage("dividends-bonus-shares", "unavailable", detail));
    cover.push_back(coverage("rights-issues", "unavailable", detail));
  }
  // There is no empty state here, because the parser reports a history without observations as a
  // failure.
  if (structure) {
    cover.push_back(coverage("share-structure-changes", "observed",
                             std::to_string(structure->changes.size()) +
                                 " dated share-structure observations retained; GBK reason text remains raw.",
                             structure->source.source_uri));
  } else {
    cover.push_back(
        coverage("share-structure-changes", "unavailable", failure_detail(all_failures, category_share_structure)));
  }
  if (unlocks) {
    cover.push_back(coverage("restricted-share-unlocks", observed(unlocks->rows.size()),
                             std::to_string(unlocks->rows.size()) + " restricted-share unlock rows retained.",
                             unlocks->source.source_uri));
  } else {
    cover.push_back(
        coverage("restricted-share-unlocks", "unavailable", failure_detail(all_failures, category_unlocks)));
  }
  cover.push_back(coverage("structured-equity-pledging", "unavailable",
                           "No bounded structured Sina pledge dataset was verified; news text was not converted into "
                           "facts."));

  // Has to run before the moves at the end, which take the rows out of these optionals.
  bundle.conflicts = reconcile_conflicts(qfq, hfq, actions);
  // Derived from the finished coverage list, so it keeps that order and includes the pledging
  // entry pushed just above.
  for (const SinaEvidenceCoverage& entry : cover)
    if (entry.state == "unavailable") bundle.unavailable_categories.push_back(entry.category);

  std::vector<std::string>& blockers = bundle.readiness.readiness_blockers;
  // Assigns a copy, so the conditional blockers added next do not end up in the shared base list.
  blockers = base_readiness_blockers();
  if (!bundle.conflicts.empty()) blockers.emplace_back("corporate-action-adjustment-conflicts-require-review");
  // "structured-equity-pledging" is always unavailable; only another one counts.
  if (bundle.unavailable_categories.size() > 1) blockers.emplace_back("one-or-more-sina-categories-unavailable");

  bundle.qfq_factors = std::move(qfq);
  bundle.hfq_factors = std::move(hfq);
  bundle.corporate_actions = std::move(actions);
  bundle.share_structure = std::move(structure);
  bundle.restricted_share_unlocks = std::move(unlocks);
  // Fixed to false however complete the pages are; a bundle without conflicts does not change it.
  bundle.readiness.investment_ready = false;
  bundle.readiness.recommendation_eligible = false;
  return bundle;
}

}  // namespace ashare::sina_actions_provider
