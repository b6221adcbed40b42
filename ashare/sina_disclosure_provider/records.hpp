// The Sina disclosure provider's documents as described records: the index
// pages, the news pages, the bundle and the capability, with the error type
// the news query's constructor returns. A reader of these documents includes this
// header and stays clear of the client and its transport; what is declared
// here but not defined (the error factories, SinaNewsQuery::create) lives in
// the package's library.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ashare/evidence/evidence.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::sina_disclosure_provider {

// ---- Errors -------------------------------------------------------------------

enum class SinaDisclosureErrorKind {
  InvalidConfiguration,  // endpoints, requests per minute
  InvalidRequest,        // symbol, dates, window, page, page size, probe, page count, retrieval time
  RequestFailed,         // client creation, the GET, a non-success status, reading the body, time-out
  InvalidResponse,       // the size limit and every content check
};
// One factory for each kind. Callers pass the finished message, such as "Sina news response is not
// valid JSON", so the kind is what a program should branch on, not the wording.
struct SinaDisclosureError : evidence::Error<SinaDisclosureErrorKind> {
  static SinaDisclosureError invalid_configuration(std::string text);
  static SinaDisclosureError invalid_request(std::string text);
  static SinaDisclosureError request_failed(std::string text);
  static SinaDisclosureError invalid_response(std::string text);
};

// Failures travel as return values. Since the error type is the same for every T, a function can
// pass on the error of a step with another result type, as SinaNewsQuery::create does with the
// string result of query_terms.
template <class T>
using DisclosureResult = std::expected<T, SinaDisclosureError>;

// ---- Announcement index pages -------------------------------------------------

// One announcement found on an index page. The title is kept as raw GBK bytes.
struct SinaAnnouncementRecord {
  std::string symbol;
  // Kept as text, so leading zeros survive and the length is not bound by an integer type.
  std::string announcement_id;  // ASCII digits only
  std::string publication_date;
  std::optional<std::string> effective_at;  // never known
  std::string detail_uri;
  std::string title_encoding;
  // GBK bytes are in general not valid UTF-8 and could not stand directly in a JSON string, hence
  // the Base64 form. A reader decodes the Base64 first and then applies the title encoding.
  std::string raw_title_base64;
  std::string raw_title_digest;
  std::string category;
  std::string category_status;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaAnnouncementRecord;
    // Ties each JSON key to a member. A member added to the struct has to be listed here as well,
    // or it is missing from the description, while the defaulted comparison below picks it up by
    // itself.
    return json::describe("SinaAnnouncementRecord", json::field("symbol", &R::symbol),
                          json::field("announcement_id", &R::announcement_id),
                          json::field("publication_date", &R::publication_date),
                          json::field("effective_at", &R::effective_at), json::field("detail_uri", &R::detail_uri),
                          json::field("title_encoding", &R::title_encoding),
                          json::field("raw_title_base64", &R::raw_title_base64),
                          json::field("raw_title_digest", &R::raw_title_digest),
                          json::field("category", &R::category),
                          json::field("category_status", &R::category_status));
  }

  // Compares every member, including the optional one: two records without an effective time are
  // equal in that respect, and one with and one without differ.
  friend bool operator==(const SinaAnnouncementRecord&, const SinaAnnouncementRecord&) = default;
};

// "kestrane.sina-announcement-page-evidence.v1": one fetched index page.
struct SinaAnnouncementPageEvidence {
  std::string contract;
  std::string provider_id;
  std::string source_class;
  std::string symbol;
  std::string requested_start_date;
  std::string requested_end_date;
  int page = 0;
  std::string source_uri;
  // Described below through include, without a key of its own, as is the readiness at the end.
  evidence::Retrieval retrieval;
  std::string payload_media_type;
  std::string payload_encoding;
  std::string raw_payload_base64;
  std::string source_digest;
  std::vector<SinaAnnouncementRecord> records;
  bool has_next_page = false;
  // An optional rather than a page number with a special value, so "no next page given" cannot be
  // mistaken for page 0.
  std::optional<int> next_page;
  int page_records_in_requested_window = 0;
  // This and the next flag start false, so a page that nobody has filled in does not claim to be
  // complete.
  bool date_window_complete_through_start = false;
  bool pagination_complete = false;
  std::vector<std::string> unknown_categories;
  evidence::Readiness readiness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaAnnouncementPageEvidence;
    // The keys here are what readers of stored documents look up. Renaming a C++ member is
    // harmless as long as its key string stays; changing a key string changes the document.
    return json::describe(
        "SinaAnnouncementPageEvidence", json::field("contract", &R::contract),
        json::field("provider_id", &R::provider_id), json::field("source_class", &R::source_class),
        json::field("symbol", &R::symbol), json::field("requested_start_date", &R::requested_start_date),
        json::field("requested_end_date", &R::requested_end_date), json::field("page", &R::page),
        json::field("source_uri", &R::source_uri), json::include(&R::retrieval),
        json::field("payload_media_type", &R::payload_media_type),
        json::field("payload_encoding", &R::payload_encoding),
        json::field("raw_payload_base64", &R::raw_payload_base64), json::field("source_digest", &R::source_digest),
        json::field("records", &R::records), json::field("has_next_page", &R::has_next_page),
        json::field("next_page", &R::next_page),
        json::field("page_records_in_requested_window", &R::page_records_in_requested_window),
        json::field("date_window_complete_through_start", &R::date_window_complete_through_start),
        json::field("pagination_complete", &R::pagination_complete),
        json::field("unknown_categories", &R::unknown_categories), json::include(&R::readiness));
  }

  friend bool operator==(const SinaAnnouncementPageEvidence&, const SinaAnnouncementPageEvidence&) = default;
};

// ---- News search --------------------------------------------------------------

// A validated search query.
struct SinaNewsQuery {
  // The members are public, so a query can also be put together or altered without create. Code
  // that needs a valid one has to run the values through create again, as decode_news_page does.
  std::string symbol;
  std::string category_probe;
  // Derived by create: the symbol, then a space and the probe's term if it has one. news_path
  // sends this text as it stands, so it must be kept in step with the symbol and the probe.
  std::string search_terms;
  // Both dates stay text here; news_path and decode_news_page turn them into epoch seconds when
  // needed.
  std::string start_date;
  std::string end_date;
  // Zero lies outside 1..100, and likewise outside 1..20 for the page size, so a default-built
  // query does not pass create.
  int page = 0;
  int page_size = 0;

  // The window, then the page (1..100), then the page size (1..20), then the probe.
  [[nodiscard]] static DisclosureResult<SinaNewsQuery> create(std::string_view symbol, std::string_view probe,
                                                              std::string_view start_date,
                                                              std::string_view end_date, int page, int page_size);

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaNewsQuery;
    // The derived search terms are written out too, so a reader sees exactly what was searched
    // without knowing the probe table.
    return json::describe("SinaNewsQuery", json::field("symbol", &R::symbol),
                          json::field("category_probe", &R::category_probe),
                          json::field("search_terms", &R::search_terms), json::field("start_date", &R::start_date),
                          json::field("end_date", &R::end_date), json::field("page", &R::page),
                          json::field("page_size", &R::page_size));
  }

  friend bool operator==(const SinaNewsQuery&, const SinaNewsQuery&) = default;
};

// One search hit, kept exactly as received.
struct SinaNewsRecord {
  // Read from the hit's "ctime", given as a number or as decimal text. Empty when that is missing
  // or unreadable; the hit is kept, but its page then cannot count as verified against the date
  // window.
  std::optional<std::int64_t> publication_at_unix_seconds;
  // The provider's own wording from "dataTime", or else from "time". It is not parsed or compared
  // with the seconds, so the two may disagree.
  std::optional<std::string> publication_at_text;
  std::optional<std::string> effective_at;  // never known
  // The hit's own "url", empty if that is not a string. The member of the same name on the page is
  // the address of the search itself.
  std::optional<std::string> source_uri;
  // Taken over the compact JSON text of raw_record, not over the bytes of the response.
  std::string normalized_record_digest;
  // The whole hit, so fields that are not lifted into members above remain available.
  tessary::json::Value raw_record;
  std::string category_probe;
  bool literal_query_terms_present = false;
  // Follows the flag above with one of two fixed texts. Even the one for a match says
  // "not-classified": finding the terms does not put the hit into the probe's category.
  std::string category_status;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaNewsRecord;
    // Only the seconds carry the decimal_text option. They are a 64-bit value and may exceed 2^53,
    // beyond which a reader that holds JSON numbers as doubles cannot tell neighbours apart.
    return json::describe(
        "SinaNewsRecord",
        json::field("publication_at_unix_seconds", &R::publication_at_unix_seconds, json::decimal_text),
        json::field("publication_at_text", &R::publication_at_text), json::field("effective_at", &R::effective_at),
        json::field("source_uri", &R::source_uri),
        json::field("normalized_record_digest", &R::normalized_record_digest),
        json::field("raw_record", &R::raw_record), json::field("category_probe", &R::category_probe),
        json::field("literal_query_terms_present", &R::literal_query_terms_present),
        json::field("category_status", &R::category_status));
  }

  // raw_record takes part, so two hits that agree in all derived members still differ if any other
  // received field does.
  friend bool operator==(const SinaNewsRecord&, const SinaNewsRecord&) = default;
};

// "kestrane.sina-news-page-evidence.v1": one search page.
struct SinaNewsPageEvidence {
  std::string contract;
  std::string provider_id;
  std::string source_class;
  // The rebuilt and checked query, not the caller's object, so its search terms always fit its
  // symbol and probe.
  SinaNewsQuery query;
  std::string source_uri;
  evidence::Retrieval retrieval;
  std::string payload_media_type;
  std::string payload_encoding;
  evidence::RawPayload payload;  // the response text as received and its digest
  // What the provider reports for the whole search, cut to an integer and clamped to 32 bits. It
  // is not the size of records, which holds this page's hits only.
  std::int32_t provider_total = 0;
  // In the order of the response; hits without the search terms are kept too and are told apart by
  // their flag.
  std::vector<SinaNewsRecord> records;
  // Counts the records whose literal flag is set, so it lies between zero and the size of records.
  int literal_match_count = 0;
  // True when this page number times the page size reaches the provider's total. It speaks of the
  // position of this page only: a true value on page 3 does not show that pages 1 and 2 were
  // fetched.
  bool pagination_complete = false;
  // True only if there is at least one record and each has a readable time within the window, both
  // ends included. False can therefore mean an empty page as well as a stray hit.
  bool date_window_records_verified = false;
  // decode_news_page leaves this false for every page; the matching entry in unknown_categories is
  // "provider-query-conjunction-semantics".
  bool query_conjunction_verified = false;
  std::vector<std::string> unknown_categories;
  evidence::Readiness readiness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaNewsPageEvidence;
    // The query is nested under its own key, while retrieval, payload and readiness are included
    // without one. A member added to one of those three must not reuse a key named here.
    return json::describe("SinaNewsPageEvidence", json::field("contract", &R::contract),
                          json::field("provider_id", &R::provider_id), json::field("source_class", &R::source_class),
                          json::field("query", &R::query), json::field("source_uri", &R::source_uri),
                          json::include(&R::retrieval), json::field("payload_media_type", &R::payload_media_type),
                          json::field("payload_encoding", &R::payload_encoding), json::include(&R::payload),
                          json::field("provider_total", &R::provider_total), json::field("records", &R::records),
                          json::field("literal_match_count", &R::literal_match_count),
                          json::field("pagination_complete", &R::pagination_complete),
                          json::field("date_window_records_verified", &R::date_window_records_verified),
                          json::field("query_conjunction_verified", &R::query_conjunction_verified),
                          json::field("unknown_categories", &R::unknown_categories), json::include(&R::readiness));
  }

  friend bool operator==(const SinaNewsPageEvidence&, const SinaNewsPageEvidence&) = default;
};

// ---- Bundle and capability -----------------------------------------------------

// "kestrane.sina-disclosure-news-bundle.v1"; also the file the enrichment
// import stores per symbol.
struct SinaDisclosureBundle {
  std::string contract;
  std::string provider_id;
  std::string symbol;
  std::string requested_start_date;
  std::string requested_end_date;
  evidence::Retrieval retrieval;
  // Pages are held whole, each with its own contract, address, payload and readiness, so a single
  // page can be judged apart from the bundle. A bundle grows with the raw text of all its pages.
  std::vector<SinaAnnouncementPageEvidence> announcement_pages;
  std::vector<SinaNewsPageEvidence> news_pages;
  std::vector<std::string> requested_categories;
  std::vector<std::string> complete_categories;
  std::vector<std::string> unknown_categories;
  // As on the pages, both completeness flags start false and have to be set on purpose by whoever
  // assembles the bundle.
  bool pagination_complete = false;
  bool date_window_complete = false;
  evidence::Readiness readiness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaDisclosureBundle;
    // The page lists rely on the descriptions of the page types above, so a changed key there
    // changes the bundle document as well.
    return json::describe("SinaDisclosureBundle", json::field("contract", &R::contract),
                          json::field("provider_id", &R::provider_id), json::field("symbol", &R::symbol),
                          json::field("requested_start_date", &R::requested_start_date),
                          json::field("requested_end_date", &R::requested_end_date), json::include(&R::retrieval),
                          json::field("announcement_pages", &R::announcement_pages),
                          json::field("news_pages", &R::news_pages),
                          json::field("requested_categories", &R::requested_categories),
                          json::field("complete_categories", &R::complete_categories),
                          json::field("unknown_categories", &R::unknown_categories),
                          json::field("pagination_complete", &R::pagination_complete),
                          json::field("date_window_complete", &R::date_window_complete),
                          json::include(&R::readiness));
  }

  // Goes through every page and its payload, so comparing two large equal bundles reads all of
  // their text.
  friend bool operator==(const SinaDisclosureBundle&, const SinaDisclosureBundle&) = default;
};

// What the provider can deliver. No contract key.
struct SinaDisclosureCapability {
  std::string provider_id;
  std::string source_class;
  std::string announcement_index_endpoint;
  std::string news_search_endpoint;
  std::string announcement_payload_encoding;
  int maximum_requests_per_minute = 0;
  // False by default, in line with the news records: a probe finds candidates and does not decide
  // what a hit is about.
  bool category_queries_are_classifications = false;
  bool announcement_documents_acquired = false;
  evidence::Readiness readiness;

  static constexpr auto json_description() {
    namespace json = tessary::json;
    using R = SinaDisclosureCapability;
    // Readiness is included without a key, as in the evidence documents, so a reader can treat it
    // the same way in all of them.
    return json::describe("SinaDisclosureCapability", json::field("provider_id", &R::provider_id),
                          json::field("source_class", &R::source_class),
                          json::field("announcement_index_endpoint", &R::announcement_index_endpoint),
                          json::field("news_search_endpoint", &R::news_search_endpoint),
                          json::field("announcement_payload_encoding", &R::announcement_payload_encoding),
                          json::field("maximum_requests_per_minute", &R::maximum_requests_per_minute),
                          json::field("category_queries_are_classifications",
                                      &R::category_queries_are_classifications),
                          json::field("announcement_documents_acquired", &R::announcement_documents_acquired),
                          json::include(&R::readiness));
  }

  friend bool operator==(const SinaDisclosureCapability&, const SinaDisclosureCapability&) = default;
};

}  // namespace ashare::sina_disclosure_provider
