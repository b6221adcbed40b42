// The evidence records built from response texts: security resolution,
// company identity, reported facts, one search page, one document.
#include <algorithm>
#include <cmath>
#include <string>

#include "ashare/cninfo_provider/cninfo_provider.hpp"
#include "tessary/text/text.hpp"

namespace ashare::cninfo_provider {

namespace json = tessary::json;

namespace {

constexpr std::string_view symbol_message = "CNInfo symbol must contain six digits";
constexpr std::string_view retrieval_time_message = "CNInfo retrieval time must be positive";

// For faults in the caller's arguments. The std::unexpected it returns converts to a CninfoResult
// of any value type, so every builder can return it directly.
std::unexpected<CninfoProviderError> refuse_request(std::string_view text) {
  return std::unexpected(CninfoProviderError::invalid_request(std::string(text)));
}
// The counterpart for faults in what the service sent. Keeping the two kinds apart lets a caller
// tell a wrong argument from a bad answer.
std::unexpected<CninfoProviderError> refuse_response(std::string_view text) {
  return std::unexpected(CninfoProviderError::invalid_response(std::string(text)));
}

// False for a missing member, a JSON null or another type alike. A true result is what allows the
// later find(key)->as_string() calls to go without a null check.
bool has_string(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  return member != nullptr && member->is_string();
}

bool has_number(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  return member != nullptr && member->is_number();
}

// A whole number from 0 to 2^31 - 1, as read (a literal beyond a double's
// exact range is far above it).
std::optional<std::int32_t> whole_int32(const json::Value& number) {
  // The negated comparison also turns away NaN, for which every comparison is false. The range is
  // checked before the cast because converting a double that does not fit is undefined. So 3.0
  // gives 3, while 3.5, -1 and 2147483648 give nothing.
  const double d = number.as_double();
  if (!(d >= 0.0 && d <= 2147483647.0) || d != std::trunc(d)) return std::nullopt;
  return static_cast<std::int32_t>(d);
}

// "code" 200 and a "data" object whose "resultMsg" is "success" and whose
// "records" is an array: the envelope of the identity and facts responses.
const json::Array* successful_records(const json::Value& root) {
  // Any departure from the expected shape gives null, and the caller chooses the message. The
  // pointer returned leads into root, so it may be used only while root is alive and has not been
  // moved from.
  if (!root.is_object()) return nullptr;
  const json::Value* code = root.find("code");
  const json::Value* data = root.find("data");
  if (code == nullptr || !code->is_number() || code->as_double() != 200.0) return nullptr;
  if (data == nullptr || !data->is_object()) return nullptr;
  const json::Value* message = data->find("resultMsg");
  const json::Value* records = data->find("records");
  if (message == nullptr || !message->is_string() || message->as_string() != "success") return nullptr;
  if (records == nullptr || !records->is_array()) return nullptr;
  return &records->as_array();
}

// The builder's own entries come first, then the shared ones. The shared list is taken by value so
// that its strings can be moved; the callers pass temporaries.
std::vector<std::string> with_common(std::initializer_list<std::string_view> own, std::vector<std::string> common) {
  std::vector<std::string> out(own.begin(), own.end());
  out.insert(out.end(), std::make_move_iterator(common.begin()), std::make_move_iterator(common.end()));
  return out;
}

}  // namespace

// ---- Security resolution -----------------------------------------------------------

bool well_formed_directory_record(const json::Value& record) {
  // Checks shape alone: an empty string passes. The contents are examined later, and just for the
  // record that matches.
  return record.is_object() && has_string(record, "code") && has_string(record, "orgId") &&
         has_string(record, "zwjc") && has_string(record, "category");
}

CninfoResult<CninfoSecurityResolutionEvidence> security_resolution_evidence(std::string_view symbol,
                                                                            std::uint64_t retrieved_at_unix_ms,
                                                                            std::string_view directory_text) {
  // Arguments are checked before the text, so a wrong symbol is reported as a request fault even
  // when the directory is bad too.
  if (!evidence::valid_security_code(symbol)) return refuse_request(symbol_message);
  if (retrieved_at_unix_ms == 0) return refuse_request(retrieval_time_message);
  // The size is checked before parsing, so an oversized text costs no parse.
  if (directory_text.size() > security_directory_cap) return refuse_response("CNInfo security directory exceeds 8 MiB");
  auto root = parse_json_payload(directory_text, security_directory_label);
  if (!root) return std::unexpected(root.error());
  // A root that is not an object is treated like a missing list and gets the same message.
  const json::Value* list = root->is_object() ? root->find("stockList") : nullptr;
  if (list == nullptr || !list->is_array()) return refuse_response("CNInfo security directory is missing stockList");

  // Every record is checked, before and after the match: a directory with one
  // bad record is not trusted for any symbol.
  const json::Value* match = nullptr;
  for (const json::Value& record : list->as_array()) {
    if (!well_formed_directory_record(record))
      return refuse_response("CNInfo security directory contains an invalid record");
    // Records of other symbols need only the right shape; a blank name there does not refuse the
    // directory.
    if (record.find("code")->as_string() != symbol) continue;
    // The loop goes on after a match in order to find this case. A second record is refused even
    // if it is identical to the first, since nothing says which one counts.
    if (match != nullptr) return refuse_response("CNInfo security directory contains a duplicate symbol");
    if (!valid_org_id(record.find("orgId")->as_string()) || tessary::text::is_blank(record.find("zwjc")->as_string()) ||
        tessary::text::is_blank(record.find("category")->as_string()))
      return refuse_response("CNInfo security identity contains invalid fields");
    // Points into the parsed root, which stays unchanged until the function returns.
    match = &record;
  }
  if (match == nullptr) return refuse_response("CNInfo symbol is absent from stockList");

  CninfoSecurityResolutionEvidence out;
  const CninfoOfficialCapability capability = official_capability();
  out.contract = security_resolution_contract;
  out.provider_id = capability.provider_id;
  out.source_class = capability.source_class;
  out.symbol = symbol;
  out.org_id = match->find("orgId")->as_string();
  out.security_name = match->find("zwjc")->as_string();
  out.security_category = match->find("category")->as_string();
  out.source_uri = std::string(cninfo_web_endpoint) + std::string(security_directory_path);
  out.retrieved_at_unix_ms = retrieved_at_unix_ms;
  // The text is kept exactly as received next to a digest of the same bytes, so the digest can be
  // recomputed from the record alone.
  out.payload = {std::string(directory_text), text_digest(directory_text)};
  // Copied, because the parsed root ends with this function.
  out.raw_record = *match;
  out.unknown_policy_fields = {"directory_effective_time", "listing_status", "st_status", "suspension_status"};
  // Success here does not mean ready: the flag is false for every result, and the list gives the
  // reasons.
  out.readiness = {false, {"security-directory-has-no-effective-time", "listing-and-trading-status-unavailable"}};
  return out;
}

// ---- Company identity and reported facts ----------------------------------------------

namespace {

// Shared by company_identity and reported_facts_evidence, so both accept the same identity
// responses. It takes a parsed root because the facts record also has to keep that root.
CninfoResult<CninfoCompanyIdentity> identity_of(std::string_view symbol, const json::Value& root) {
  const json::Array* records = successful_records(root);
  if (records == nullptr) return refuse_response("CNInfo company identity response failed");
  // Zero records and two records are both refused, since the sign must come from one unambiguous
  // company.
  if (records->size() != 1) return refuse_response("CNInfo company identity must contain exactly one record");
  const json::Value& record = records->front();
  // The type checks come first so that the find calls below can be dereferenced.
  if (!record.is_object() || !has_string(record, "SECCODE") || !has_number(record, "F002N"))
    return refuse_response("CNInfo company identity is missing symbol or sign");
  const std::optional<std::int32_t> sign = whole_int32(*record.find("F002N"));
  // A record for another code and a sign that is not a whole number share this message. A sign of
  // 2.0 is read as 2; 2.5 or -1 ends here.
  if (record.find("SECCODE")->as_string() != symbol || !sign)
    return refuse_response("CNInfo company identity is inconsistent");

  CninfoCompanyIdentity out;
  out.symbol = symbol;
  // The organisation id is optional here. If it is missing, not a string or malformed, the field
  // keeps its initial value and the identity is still accepted, whereas the directory lookup
  // refuses a malformed one.
  if (const json::Value* org = record.find("ORGID");
      org != nullptr && org->is_string() && valid_org_id(org->as_string()))
    out.org_id = org->as_string();
  out.sign = *sign;
  out.record = record;
  return out;
}

}  // namespace

CninfoResult<CninfoCompanyIdentity> company_identity(std::string_view symbol, std::string_view identity_text) {
  // A parse error is passed on unchanged, with the label telling which response was at fault.
  auto root = parse_json_payload(identity_text, company_identity_label);
  if (!root) return std::unexpected(root.error());
  return identity_of(symbol, *root);
}

CninfoResult<CninfoReportedFactsEvidence> reported_facts_evidence(std::string_view symbol, std::string_view dataset,
                                                                  std::uint64_t retrieved_at_unix_ms,
                                                                  int requests_per_minute,
                                                                  std::string_view identity_text,
                                                                  std::string_view facts_text) {
  if (!evidence::valid_security_code(symbol)) return refuse_request(symbol_message);
  // Resolved early so that an unknown dataset is refused before any text is parsed. The result
  // also supplies the path and the sign rule for source_uri below.
  auto target = dataset_endpoint(dataset);
  if (!target) return std::unexpected(target.error());
  if (auto checked = validate_requests_per_minute(requests_per_minute); !checked)
    return std::unexpected(checked.error());
  if (retrieved_at_unix_ms == 0) return refuse_request(retrieval_time_message);
  // The identity text is held to the same cap as the facts, and either one over it gives the same
  // message.
  if (identity_text.size() > reported_facts_cap || facts_text.size() > reported_facts_cap)
    return refuse_response("CNInfo fact response exceeds 16 MiB");
  // Parsed here rather than through company_identity, because the root itself is moved into the
  // record at the end.
  auto identity_root = parse_json_payload(identity_text, company_identity_label);
  if (!identity_root) return std::unexpected(identity_root.error());
  auto identity = identity_of(symbol, *identity_root);
  if (!identity) return std::unexpected(identity.error());
  auto root = parse_json_payload(facts_text, reported_facts_label);
  if (!root) return std::unexpected(root.error());
  // Points into *root, so the records must be copied out before root is moved.
  const json::Array* records = successful_records(*root);
  if (records == nullptr) return refuse_response("CNInfo reported facts response failed");
  std::vector<std::string> sessions;
  // The walk starts at the root of the whole response, not at the records, and adds what it finds
  // to sessions. An error in it refuses the evidence.
  if (auto walked = collect_effective_sessions(*root, sessions, 0); !walked) return std::unexpected(walked.error());
  // Sorted by text order, which for dates written like 2024-01-31 is also the order in time. The
  // record then lists them in the same order however the response was arranged.
  std::sort(sessions.begin(), sessions.end(),
            [](const std::string& a, const std::string& b) { return tessary::text::compare_text(a, b) < 0; });

  CninfoReportedFactsEvidence out;
  const CninfoOfficialCapability capability = official_capability();
  out.contract = reported_facts_contract;
  out.provider_id = capability.provider_id;
  out.source_class = capability.source_class;
  out.symbol = symbol;
  out.org_id = identity->org_id;
  out.dataset = dataset;
  out.identity_source_uri = std::string(cninfo_web_endpoint) + std::string(company_identity_path) + std::string(symbol);
  out.source_uri = std::string(cninfo_web_endpoint) + std::string(target->path) + "?scode=" + std::string(symbol);
  // Added only for datasets that take a sign. For code 600000 and sign 1 the address ends in
  // ?scode=600000&sign=1, and otherwise at the code, as in the request the client sends.
  if (target->takes_sign) out.source_uri += "&sign=" + std::to_string(identity->sign);
  // Must come before the next line, which moves the list away.
  out.latest_source_effective_session = latest_session(sessions);
  out.source_effective_sessions = std::move(sessions);
  out.retrieval = {retrieved_at_unix_ms, requests_per_minute};
  out.identity_raw_payload = identity_text;
  out.identity_source_digest = text_digest(identity_text);
  out.payload = {std::string(facts_text), text_digest(facts_text)};
  // A copy, made before root is moved two lines below; after that move the pointer must not be
  // used.
  out.records = *records;
  out.identity_response = std::move(*identity_root);
  out.response = std::move(*root);
  out.field_semantics = "cninfo-field-codes-preserved-without-policy-inference";
  out.unknown_policy_fields = common_unknown_policy_fields();
  // As with the security record, the result is marked not ready even when everything was read.
  out.readiness = {false, common_readiness_blockers()};
  return out;
}

// ---- Search pages --------------------------------------------------------------------

CninfoResult<void> validate_announcement(const json::Value& announcement, std::string_view symbol) {
  // Presence and type are settled first, with a message of their own. That makes the dereferences
  // in the next step valid.
  if (!announcement.is_object() || !has_string(announcement, "secCode") || !has_string(announcement, "orgId") ||
      !has_string(announcement, "announcementId") || !has_string(announcement, "announcementTitle") ||
      !has_string(announcement, "adjunctUrl") || !has_number(announcement, "announcementTime"))
    return refuse_response("CNInfo announcement is missing required evidence fields");
  // The code must equal the symbol asked for, so an announcement of another company is refused
  // rather than skipped. The time must be above zero, and a title of blanks counts as missing
  // content.
  const bool valid = announcement.find("secCode")->as_string() == symbol &&
                     valid_org_id(announcement.find("orgId")->as_string()) &&
                     valid_announcement_id(announcement.find("announcementId")->as_string()) &&
                     !tessary::text::is_blank(announcement.find("announcementTitle")->as_string()) &&
                     announcement.find("announcementTime")->as_double() > 0.0 &&
                     valid_attachment_url(announcement.find("adjunctUrl")->as_string());
  if (!valid) return refuse_response("CNInfo announcement contains invalid evidence fields");
  return {};
}

CninfoResult<CninfoDisclosureSearchEvidence> disclosure_search_evidence(const CninfoDisclosureQuery& query,
                                                                        std::uint64_t retrieved_at_unix_ms,
                                                                        int requests_per_minute,
                                                                        std::string_view response_text) {
  // Checked again because a query can be filled in without create, as its fields are open.
  if (auto checked = query.validate(); !checked) return std::unexpected(checked.error());
  if (auto checked = validate_requests_per_minute(requests_per_minute); !checked)
    return std::unexpected(checked.error());
  if (retrieved_at_unix_ms == 0) return refuse_request(retrieval_time_message);
  if (response_text.size() > disclosure_response_cap)
    return refuse_response("CNInfo disclosure response exceeds 4 MiB");
  auto root = parse_json_payload(response_text, disclosure_response_label);
  if (!root) return std::unexpected(root.error());
  // The announcements member must be present, but its type is left open here: a JSON null is a
  // member that exists and is dealt with below.
  if (!root->is_object() || !has_number(*root, "totalAnnouncement") || root->find("announcements") == nullptr ||
      !has_number(*root, "totalpages"))
    return refuse_response("CNInfo disclosure response is incomplete");
  // These references lead into root and are used up before root is moved into the record.
  const json::Value& total_announcements = *root->find("totalAnnouncement");
  const json::Value& total_pages = *root->find("totalpages");
  // Negative totals have their own message. Fractions pass this point and are caught later: -1 is
  // invalid here, while 2.5 fails as not an integer.
  if (total_announcements.as_double() < 0.0 || total_pages.as_double() < 0.0)
    return refuse_response("CNInfo disclosure totals are invalid");
  const json::Value& announcements = *root->find("announcements");
  if (!announcements.is_array() && !announcements.is_null())
    return refuse_response("CNInfo announcements must be an array or null");
  // Null is read as a page without announcements. An array is copied, so the items stay valid when
  // root is moved.
  json::Array items = announcements.is_array() ? announcements.as_array() : json::Array();
  // A page shorter than requested is accepted, a longer one is not. With a page size of 30, 31
  // items are refused.
  if (items.size() > static_cast<std::size_t>(query.page_size))
    return refuse_response("CNInfo disclosure response exceeds requested page size");
  // The first bad announcement refuses the whole page, so a caller does not get a partial list.
  for (const json::Value& item : items)
    if (auto checked = validate_announcement(item, query.symbol); !checked) return std::unexpected(checked.error());
  // Converted after the announcements are checked, so a page with both faults reports the
  // announcement. Totals above 2147483647 fail here as well.
  const std::optional<std::int32_t> announcement_count = whole_int32(total_announcements);
  const std::optional<std::int32_t> page_count = whole_int32(total_pages);
  if (!announcement_count || !page_count) return refuse_response("CNInfo disclosure totals must be integers");

  CninfoDisclosureSearchEvidence out;
  const CninfoOfficialCapability capability = official_capability();
  out.contract = disclosure_search_contract;
  out.provider_id = capability.provider_id;
  out.source_class = capability.source_class;
  out.query = query;
  out.source_uri = std::string(cninfo_web_endpoint) + std::string(disclosure_query_path);
  // The period covered is the one asked for, not one worked out from the announcements, so it is
  // filled in for an empty page too.
  out.source_effective_from = query.start_session;
  out.source_effective_through = query.end_session;
  out.retrieval = {retrieved_at_unix_ms, requests_per_minute};
  out.payload = {std::string(response_text), text_digest(response_text)};
  out.total_announcements = *announcement_count;
  out.total_pages = *page_count;
  out.announcements = std::move(items);
  // Moved last among the uses of root; the totals and the items have already been taken out.
  out.response = std::move(*root);
  // An index page gives titles and addresses, so document content and reported values are listed
  // as unknown in addition to the shared fields.
  out.unknown_policy_fields = with_common({"document_content", "reported_fact_values"}, common_unknown_policy_fields());
  out.readiness = {false, with_common({"announcement-index-is-not-document-content"}, common_readiness_blockers())};
  return out;
}

// ---- Documents ----------------------------------------------------------------------

CninfoResult<CninfoDocumentEvidence> document_evidence(std::string_view adjunct_url,
                                                       std::uint64_t announcement_effective_at_unix_ms,
                                                       std::uint64_t retrieved_at_unix_ms, int requests_per_minute,
                                                       const CninfoRawDocument& document) {
  // The path is checked first because it becomes part of source_uri below.
  if (!valid_pdf_adjunct_url(adjunct_url))
    return refuse_request("CNInfo adjunct_url must be a bounded finalpage PDF path");
  if (auto checked = validate_requests_per_minute(requests_per_minute); !checked)
    return std::unexpected(checked.error());
  // Zero stands for a missing time, and the two times share one message.
  if (announcement_effective_at_unix_ms == 0 || retrieved_at_unix_ms == 0)
    return refuse_request("CNInfo announcement and retrieval times must be positive");
  const std::string& bytes = document.bytes;
  // Five is the length of the signature, and a file of exactly document_cap bytes passes. Nothing
  // after the first five bytes is examined, so this tells a PDF from an error page but not a whole
  // file from a damaged one.
  if (bytes.size() < 5 || bytes.size() > document_cap || !bytes.starts_with("%PDF-"))
    return refuse_response("CNInfo document must be a PDF no larger than 32 MiB");

  CninfoDocumentEvidence out;
  const CninfoOfficialCapability capability = official_capability();
  out.contract = document_contract;
  out.provider_id = capability.provider_id;
  out.source_class = capability.source_class;
  // The slash is added here because a valid path has no leading one.
  out.source_uri = std::string(cninfo_document_endpoint) + "/" + std::string(adjunct_url);
  out.adjunct_url = adjunct_url;
  out.announcement_effective_at_unix_ms = announcement_effective_at_unix_ms;
  out.retrieval = {retrieved_at_unix_ms, requests_per_minute};
  // Taken over as the client reported it and not compared with the bytes; the signature decides
  // whether this is a PDF.
  out.media_type = document.media_type;
  // The size and the digest describe the raw bytes, not the base64 text. A document of 8 bytes is
  // recorded with size 8 although its encoding has 12 characters.
  out.payload = {"base64", static_cast<std::int64_t>(bytes.size()), tessary::text::base64_encode(bytes),
                 payload_digest(bytes)};
  out.unknown_policy_fields = with_common({"extracted_text", "reported_fact_values"}, common_unknown_policy_fields());
  // The bytes are stored but their text is not read, so this blocker is listed ahead of the shared
  // ones.
  out.readiness = {false, with_common({"document-content-not-extracted"}, common_readiness_blockers())};
  return out;
}


}  // namespace ashare::cninfo_provider
