// The disclosure-and-news bundle and the capability declaration.
#include "ashare/sina_disclosure_provider/detail.hpp"
#include "ashare/sina_disclosure_provider/sina_disclosure_provider.hpp"

namespace ashare::sina_disclosure_provider {

namespace json = tessary::json;

const std::vector<std::string>& bundle_requested_categories() {
  static const std::vector<std::string> values = {
      "company-announcements", "company-news", "material-events", "audit",
      "governance",            "enforcement",  "catalysts",       "contradictions",
  };
  return values;
}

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

json::Value SinaDisclosureBundle::to_json() const {
  json::Value out;
  out.set("contract", contract);
  out.set("provider_id", provider_id);
  out.set("symbol", symbol);
  out.set("requested_start_date", requested_start_date);
  out.set("requested_end_date", requested_end_date);
  out.set("retrieved_at_unix_ms", std::to_string(retrieved_at_unix_ms));
  out.set("requests_per_minute", requests_per_minute);
  json::Array announcements;
  announcements.reserve(announcement_pages.size());
  for (const SinaAnnouncementPageEvidence& page : announcement_pages) announcements.push_back(page.to_json());
  out.set("announcement_pages", json::Value(std::move(announcements)));
  json::Array news;
  news.reserve(news_pages.size());
  for (const SinaNewsPageEvidence& page : news_pages) news.push_back(page.to_json());
  out.set("news_pages", json::Value(std::move(news)));
  out.set("requested_categories", json::string_array(requested_categories));
  out.set("complete_categories", json::string_array(complete_categories));
  out.set("unknown_categories", json::string_array(unknown_categories));
  out.set("pagination_complete", pagination_complete);
  out.set("date_window_complete", date_window_complete);
  out.set("investment_ready", investment_ready);
  out.set("readiness_blockers", json::string_array(readiness_blockers));
  return out;
}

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
  bundle.retrieved_at_unix_ms = retrieved_at_unix_ms;
  bundle.requests_per_minute = requests_per_minute;
  bundle.date_window_complete =
      !announcement_pages.empty() && announcement_pages.back().date_window_complete_through_start;
  bool pagination_complete = bundle.date_window_complete && failed_news_pages == 0;
  for (const SinaNewsPageEvidence& page : news_pages) {
    pagination_complete = pagination_complete && page.pagination_complete;
  }
  bundle.pagination_complete = pagination_complete;
  bundle.announcement_pages = std::move(announcement_pages);
  bundle.news_pages = std::move(news_pages);
  bundle.requested_categories = bundle_requested_categories();
  bundle.complete_categories = {};
  bundle.unknown_categories = bundle_unknown_categories();
  bundle.investment_ready = false;
  bundle.readiness_blockers = bundle_readiness_blockers();
  if (failed_news_pages > 0) bundle.readiness_blockers.emplace_back(news_failure_blocker);
  return bundle;
}

json::Value SinaDisclosureCapability::to_json() const {
  json::Value out;
  out.set("provider_id", provider_id);
  out.set("source_class", source_class);
  out.set("announcement_index_endpoint", announcement_index_endpoint);
  out.set("news_search_endpoint", news_search_endpoint);
  out.set("announcement_payload_encoding", announcement_payload_encoding);
  out.set("maximum_requests_per_minute", maximum_requests_per_minute);
  out.set("category_queries_are_classifications", category_queries_are_classifications);
  out.set("announcement_documents_acquired", announcement_documents_acquired);
  out.set("investment_ready", investment_ready);
  out.set("readiness_blockers", json::string_array(readiness_blockers));
  return out;
}

SinaDisclosureCapability disclosure_capability() {
  SinaDisclosureCapability capability;
  capability.provider_id = std::string(provider_id);
  capability.source_class = std::string(source_class);
  capability.announcement_index_endpoint = std::string(market_centre_endpoint) + "/corp/view/vCB_AllBulletin.php";
  capability.news_search_endpoint = std::string(sina_disclosure_provider::news_search_endpoint) + "/api/news";
  capability.announcement_payload_encoding = "gbk";
  capability.maximum_requests_per_minute = maximum_requests_per_minute;
  capability.category_queries_are_classifications = false;
  capability.announcement_documents_acquired = false;
  capability.investment_ready = false;
  capability.readiness_blockers = {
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
