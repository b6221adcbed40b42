// Announcement titles classified by GBK keyword bytes. Titles are the raw
// bytes of the GBK index page, kept in Base64; they are searched as bytes and
// never decoded.
#include <array>
#include <optional>
#include <string_view>

#include "ashare/policy_filter/policy_filter.hpp"
#include "ashare/sina_disclosure_provider/records.hpp"
#include "tessary/text/text.hpp"

namespace ashare::policy_filter {
namespace {

namespace json = tessary::json;
using sina_disclosure_provider::SinaAnnouncementPageEvidence;
using sina_disclosure_provider::SinaAnnouncementRecord;
using sina_disclosure_provider::SinaDisclosureBundle;

// Pairs the GBK bytes of a phrase with the kind reported for it. Both views point at string
// literals, so a kind handed back by the classifiers stays valid after the title is gone.
struct Keyword {
  std::string_view gbk;
  std::string_view kind;
};

// Table order is match order: the severe phrase comes before the plain
// abnormal-volatility phrase it contains.
constexpr std::array<Keyword, 8> risk_keywords = {{
    {"\xd1\xcf\xd6\xd8\xd2\xec\xb3\xa3\xb2\xa8\xb6\xaf", "severe-abnormal-volatility-title"},  // 严重异常波动
    {"\xb7\xe7\xcf\xd5\xcc\xe1\xca\xbe", "risk-warning-title"},                                // 风险提示
    {"\xbc\xe0\xb9\xdc\xce\xca\xd1\xaf", "regulatory-inquiry-title"},                          // 监管问询
    {"\xbc\xcd\xc2\xc9\xb4\xa6\xb7\xd6", "disciplinary-action-title"},                         // 纪律处分
    {"\xd0\xd0\xd5\xfe\xb4\xa6\xb7\xa3", "administrative-penalty-title"},                      // 行政处罚
    {"\xcd\xa3\xc5\xc6", "suspension-title"},                                                  // 停牌
    {"\xb8\xb4\xc5\xc6", "resumption-title"},                                                  // 复牌
    {"\xd2\xec\xb3\xa3\xb2\xa8\xb6\xaf", "abnormal-volatility-title"},                         // 异常波动
}};

// No phrase here contains another, so the order matters only for a title that carries two of them:
// one naming both a winning bid and a major contract is reported as the winning bid.
constexpr std::array<Keyword, 3> catalyst_keywords = {{
    {"\xd6\xd0\xb1\xea", "winning-bid-title"},                        // 中标
    {"\xd6\xd8\xb4\xf3\xba\xcf\xcd\xac", "major-contract-title"},     // 重大合同
    {"\xd2\xb5\xbc\xa8\xd4\xa4\xb8\xe6", "earnings-forecast-title"},  // 业绩预告
}};

// Named rather than written in the table because announcement_alerts compares the returned kind
// with this one to pick the output list.
constexpr std::string_view pledge_document_kind = "pledge-document-title";
constexpr std::string_view audit_report_kind = "audit-report-title";

// Pledge comes first, so a title that names both a pledge and an audit report is filed as a pledge
// document alone.
constexpr std::array<Keyword, 2> policy_document_keywords = {{
    {"\xd6\xca\xd1\xba", pledge_document_kind},                   // 质押
    {"\xc9\xf3\xbc\xc6\xb1\xa8\xb8\xe6", audit_report_kind},      // 审计报告
}};

// Returns the kind of the earliest table row whose bytes occur in the title, not of the phrase
// that occurs earliest in the title. A title therefore has at most one kind per table.
template <std::size_t N>
std::optional<std::string_view> first_kind(const std::array<Keyword, N>& table, std::string_view title) noexcept {
  for (const Keyword& keyword : table)
    if (bytes_contain(title, keyword.gbk)) return keyword.kind;
  return std::nullopt;
}

// A missing member and one that is not a string both come back as nullopt, so callers need a
// single test. The result is a view; announcement_candidate copies it into strings before it
// returns.
std::optional<std::string_view> string_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  if (member && member->is_string()) return member->as_string();
  return std::nullopt;
}

// A record that lacks one of the candidate's fields is dropped here without an error, and the list
// stays as it was.
void add_candidate(json::Array& list, const json::Value& record, std::string_view kind) {
  if (std::optional<json::Value> candidate = announcement_candidate(record, kind))
    list.push_back(std::move(*candidate));
}

}  // namespace

bool bytes_contain(std::string_view haystack, std::string_view needle) noexcept {
  // string_view::find reports position 0 for an empty needle, so without this test an empty
  // keyword would match every title.
  if (needle.empty() || needle.size() > haystack.size()) return false;
  return haystack.find(needle) != std::string_view::npos;
}

// The severe phrase is 12 bytes and its last 8 are the plain abnormal-volatility phrase. A title
// with the severe phrase matches both rows, and the table order makes it severe.
std::optional<std::string_view> risk_title_kind(std::string_view title_bytes) noexcept {
  return first_kind(risk_keywords, title_bytes);
}

std::optional<std::string_view> catalyst_title_kind(std::string_view title_bytes) noexcept {
  return first_kind(catalyst_keywords, title_bytes);
}

std::optional<std::string_view> policy_document_title_kind(std::string_view title_bytes) noexcept {
  return first_kind(policy_document_keywords, title_bytes);
}

// Builds the JSON entry for one matched record, or nothing unless all four source members are
// strings. The title itself is not copied into the entry; its digest stands for it.
std::optional<json::Value> announcement_candidate(const json::Value& record, std::string_view kind) {
  const auto id = string_member(record, json::key<&SinaAnnouncementRecord::announcement_id>);
  const auto date = string_member(record, json::key<&SinaAnnouncementRecord::publication_date>);
  const auto uri = string_member(record, json::key<&SinaAnnouncementRecord::detail_uri>);
  const auto digest = string_member(record, json::key<&SinaAnnouncementRecord::raw_title_digest>);
  if (!id || !date || !uri || !digest) return std::nullopt;
  TitleCandidate candidate;
  candidate.kind = std::string(kind);
  candidate.announcement_id = std::string(*id);
  candidate.publication_date = std::string(*date);
  candidate.detail_uri = std::string(*uri);
  candidate.title_digest = std::string(*digest);
  return json::to_json(candidate);
}

// Walks the pages and records in bundle order and sorts matching titles into four lists, which
// keep that order. Parts of the wrong shape are skipped rather than reported, so a bundle without
// a pages array gives four empty lists.
AnnouncementTitleAlerts announcement_alerts(const json::Value& bundle, std::string_view announcement_start) {
  AnnouncementTitleAlerts alerts;
  const json::Value* pages = bundle.find(json::key<&SinaDisclosureBundle::announcement_pages>);
  if (!pages || !pages->is_array()) return alerts;
  for (const json::Value& page : pages->as_array()) {
    const json::Value* records = page.find(json::key<&SinaAnnouncementPageEvidence::records>);
    if (!records || !records->is_array()) continue;
    for (const json::Value& record : records->as_array()) {
      if (!record.is_object()) continue;
      const auto date = string_member(record, json::key<&SinaAnnouncementRecord::publication_date>);
      const auto title_base64 = string_member(record, json::key<&SinaAnnouncementRecord::raw_title_base64>);
      if (!date || !title_base64) continue;
      // The keywords are raw GBK bytes, so the title must be decoded from Base64 before the
      // search. A title that does not decode drops its record from all the lists.
      const std::optional<std::string> title = tessary::text::base64_decode(*title_base64);
      if (!title) continue;
      // Session order: the longer text is the later; for two dates of the
      // same form this is the calendar order, and the start day counts.
      if (tessary::text::compare_text(*date, announcement_start) >= 0) {
        // The risk and catalyst tables are tried independently: one title can add its record to
        // both lists.
        if (auto kind = risk_title_kind(*title)) add_candidate(alerts.risk_alerts, record, *kind);
        if (auto kind = catalyst_title_kind(*title)) add_candidate(alerts.catalyst_candidates, record, *kind);
      }
      // Outside the date test on purpose of the lists: a pledge or audit report title counts even
      // when it was published before announcement_start, while risk and catalyst titles from that
      // time do not.
      if (auto kind = policy_document_title_kind(*title)) {
        add_candidate(*kind == pledge_document_kind ? alerts.pledge_document_candidates
                                                    : alerts.audit_report_candidates,
                      record, *kind);
      }
    }
  }
  return alerts;
}

}  // namespace ashare::policy_filter
