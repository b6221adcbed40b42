// The disclosure-and-news bundle and the capability declaration.
#include "ashare/sina_disclosure_provider/detail.hpp"
#include "ashare/sina_disclosure_provider/sina_disclosure_provider.hpp"

namespace ashare::sina_disclosure_provider {

// These are the categories asked for, not those answered; assemble_bundle leaves the complete list
// empty beside them.
const std::vector<std::string>& bundle_requested_categories() {
  static const std::vector<std::string> values = {
      "company-announcements", "company-news", "material-events", "audit",
      "governance",            "enforcement",  "catalysts",       "contradictions",
  };
  return values;
}

// Close to the list of a single announcement page but not the same: the catalyst, contradiction
// and time entries have their own wording, so the two lists cannot be swapped.
const std::vector<std::string>& bundle_unknown_categories() {
  static const std::vector<std::string> values = {
      "material-event-status", "audit-status",          "governance-status",        "enforcement-status",
      "catalyst-verification", "contradiction-resolution", "effective-times",
  };
  return values;
}

const std::vector<std::string>& bundle_readiness_blockers() {
  static const std::vector<std::string> values = {
      "no-category-is-complete-with-primary-verified-claims",
      "announcement-index-is-secondary-and-gbk",
      "announcement-documents-not-acquired",
      "news-search-results-are-unverified-candidates",
      "effective-times-unknown",
      "policy-interpretation-not-performed",
  };
  return values;
}

// Puts already decoded pages together without checking the arguments or failing, so validation
// belongs to the caller. Both page lists are taken by value and moved into the bundle.
SinaDisclosureBundle assemble_bundle(std::string_view symbol, std::string_view start_date,
                                     std::string_view end_date, std::uint64_t retrieved_at_unix_ms,
                                     int requests_per_minute,
                                     std::vector<SinaAnnouncementPageEvidence> announcement_pages,
                                     std::vector<SinaNewsPageEvidence> news_pages, int failed_news_pages) {
  SinaDisclosureBundle bundle;
  bundle.contract = std::string(bundle_contract);
  bundle.provider_id = std::string(provider_id);
  bundle.symbol = std::string(symbol);
  bundle.requested_start_date = std::string(start_date);
  bundle.requested_end_date = std::string(end_date);
  bundle.retrieval = {.retrieved_at_unix_ms = retrieved_at_unix_ms, .requests_per_minute = requests_per_minute};
  // Only the last announcement page is asked, so the pages must come in the order they were
  // fetched. With no pages the result is false, and the empty test also keeps back() from being
  // called on an empty vector.
  bundle.date_window_complete =
      !announcement_pages.empty() && announcement_pages.back().date_window_complete_through_start;
  // One failed news page is enough to make this false, as is one news page with more to follow. An
  // announcement page's own pagination flag is not consulted: reaching the start date suffices.
  // With no news pages and no failures, the window result stands alone.
  bool pagination_complete = bundle.date_window_complete && failed_news_pages == 0;
  for (const SinaNewsPageEvidence& page : news_pages) {
    pagination_complete = pagination_complete && page.pagination_complete;
  }
  bundle.pagination_complete = pagination_complete;
  // The moves come after both flags are computed, since the parameters hold nothing reliable
  // afterwards.
  bundle.announcement_pages = std::move(announcement_pages);
  bundle.news_pages = std::move(news_pages);
  bundle.requested_categories = bundle_requested_categories();
  bundle.complete_categories = {};
  bundle.unknown_categories = bundle_unknown_categories();
  bundle.readiness = {.investment_ready = false, .readiness_blockers = bundle_readiness_blockers()};
  // Added to the bundle's own copy, so the shared list stays at six entries. Three failed pages
  // still add one entry, making seven.
  if (failed_news_pages > 0) bundle.readiness.readiness_blockers.emplace_back(news_failure_blocker);
  return bundle;
}

SinaDisclosureCapability disclosure_capability() {
  SinaDisclosureCapability capability;
  capability.provider_id = std::string(provider_id);
  capability.source_class = std::string(source_class);
  // announcement_path spells out the same path with its query, so a change to one needs the other.
  capability.announcement_index_endpoint = std::string(market_centre_endpoint) + "/corp/view/vCB_AllBulletin.php";
  capability.news_search_endpoint = std::string(sina_disclosure_provider::news_search_endpoint) + "/api/news";
  capability.announcement_payload_encoding = "gbk";
  capability.maximum_requests_per_minute = maximum_requests_per_minute;
  capability.category_queries_are_classifications = false;
  capability.announcement_documents_acquired = false;
  capability.readiness.investment_ready = false;
  // This list belongs to the declaration alone and is worded apart from the page and bundle lists,
  // so editing those does not change it.
  capability.readiness.readiness_blockers = {
      "secondary-source-not-official-filing-system",
      "announcement-titles-retained-as-gbk-bytes",
      "announcement-detail-documents-not-acquired",
      "search-probes-are-not-event-classifications",
      "effective-times-not-provided",
      "policy-interpretation-not-performed",
  };
  return capability;
}

}  // namespace ashare::sina_disclosure_provider
