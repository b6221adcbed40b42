// The disclosure index: search pages of one query merged into de-duplicated,
// ordered entries with title-derived policy tags.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include "ashare/cninfo_provider/cninfo_provider.hpp"
#include "tessary/text/text.hpp"

namespace ashare::cninfo_provider {

namespace json = tessary::json;

namespace {

// Both members view string literals, which live as long as the program, so the table copies no
// text. A view of a temporary string here would dangle.
struct KeywordGroup {
  std::string_view tag;
  std::vector<std::string_view> keywords;
};

// Tested in this order; a title collects the tag of every group it matches.
const std::vector<KeywordGroup>& keyword_groups() {
  // Row order matters beyond matching: policy_tags, policy_tag_vocabulary and tag_counts all emit
  // tags in this order, so moving a row changes their output. Keywords match as substrings and may
  // overlap. A title with "终止上市" also contains "终止" and so gets the tags of two groups.
  static const std::vector<KeywordGroup> groups = {
      {"periodic-financial-report", {"年度报告", "半年度报告", "季度报告", "业绩快报", "业绩预告"}},
      {"audit-and-internal-control", {"审计报告", "审计意见", "内部控制", "会计差错", "非标准审计"}},
      {"governance-and-shareholder-treatment",
       {"董事", "监事", "高级管理人员", "实际控制人", "关联交易", "资金占用", "对外担保", "公司治理", "利润分配",
        "现金分红"}},
      {"pledge-unlock-dilution-and-capital-action",
       {"质押", "解除质押", "股份冻结", "限售股", "上市流通", "解禁", "定向增发", "非公开发行", "可转换公司债券",
        "股本变动", "股份回购", "减持", "增持"}},
      {"enforcement-listing-and-compliance",
       {"行政处罚", "立案", "监管措施", "纪律处分", "公开谴责", "警示函", "问询函", "风险警示", "ST", "退市",
        "暂停上市", "终止上市"}},
      {"orders-products-projects-and-approvals",
       {"重大合同", "中标", "订单", "框架协议", "项目核准", "项目备案", "获得批准", "行政许可", "注册证", "新产品",
        "产能", "投产", "收购", "重大资产重组"}},
      {"contradiction-delay-and-risk",
       {"更正", "补充", "澄清", "风险提示", "终止", "延期", "无法", "不确定", "取消", "失败", "亏损", "下修", "诉讼",
        "仲裁"}},
  };
  return groups;
}

std::unexpected<CninfoProviderError> refuse_response(std::string_view text) {
  return std::unexpected(CninfoProviderError::invalid_response(std::string(text)));
}

// An exact whole number above 0 and below 2^63. A literal the reader kept
// (beyond a double's exact integers) is read from its digits, so no value is
// rounded on the way.
std::optional<std::uint64_t> positive_millis(const json::Value& number) {
  // A power of two is exact as a double, so the comparison with it below involves no rounding.
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (const json::LiteralNumber* literal = number.literal()) {
    const std::string_view text = literal->text;
    // Nineteen digits are at most 9999999999999999999, which is below 2^64, so the loop below
    // cannot wrap. The tighter bound of 2^63 is tested after the sum is complete.
    if (text.empty() || text.size() > 19 || !evidence::all_ascii_digits(text)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value == 0 || value >= (std::uint64_t{1} << 63)) return std::nullopt;
    return value;
  }
  const double d = number.as_double();
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too. The cast that follows is defined only for values in range, so this check must come first.
  // 1.5 fails the trunc test.
  if (!(d > 0.0 && d < limit) || d != std::trunc(d)) return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

// A missing member and one of another kind both give false. After a true result the caller may
// dereference find() for the same key.
bool has_kind(const json::Value& object, std::string_view key, json::Value::Kind kind) {
  const json::Value* member = object.find(key);
  return member != nullptr && member->kind() == kind;
}

// The page at position i must carry number i + 1, so a gap, a repeat, a reversed pair or a list
// that starts at page 2 is refused. Categories are compared as sequences, so the same set in
// another order counts as another query. The reported totals must agree as well.
bool contiguous_with(const CninfoDisclosureSearchEvidence& page, const CninfoDisclosureSearchEvidence& reference,
                     std::size_t index) {
  const CninfoDisclosureQuery& q = page.query;
  const CninfoDisclosureQuery& r = reference.query;
  return q.symbol == r.symbol && q.org_id == r.org_id && q.start_session == r.start_session &&
         q.end_session == r.end_session && q.categories == r.categories &&
         static_cast<std::int64_t>(q.page) == static_cast<std::int64_t>(index) + 1 && q.page_size == r.page_size &&
         page.total_pages == reference.total_pages && page.total_announcements == reference.total_announcements;
}

// Saturates rather than wraps: 3000000000 becomes 2147483647. There is no lower clamp, and the
// callers pass only sizes and tallies, which are not negative.
std::int32_t count_of(std::int64_t n) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(n, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// Built once from the keyword table, with the fallback tag last: seven groups give eight tags. The
// returned reference stays valid because the vector is static.
const std::vector<std::string>& policy_tag_vocabulary() {
  static const std::vector<std::string> tags = [] {
    std::vector<std::string> out;
    for (const KeywordGroup& group : keyword_groups()) out.emplace_back(group.tag);
    out.emplace_back(unclassified_policy_tag);
    return out;
  }();
  return tags;
}

// An empty keyword list gives false. Matching is case-sensitive, so "ST" does not match "st".
bool contains_any(std::string_view text, const std::vector<std::string_view>& keywords) {
  // A substring match of UTF-8 bytes is one of UTF-16 code units too: a
  // well-formed keyword can only match at character boundaries.
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](std::string_view keyword) { return text.find(keyword) != std::string_view::npos; });
}

// The result is not empty: a title without a match gets the fallback tag, and that tag does not
// appear beside a group's tag. announcement_index_entry relies on this when it decides
// requires_document.
std::vector<std::string> policy_tags(std::string_view title) {
  std::vector<std::string> tags;
  for (const KeywordGroup& group : keyword_groups())
    if (contains_any(title, group.keywords)) tags.emplace_back(group.tag);
  if (tags.empty()) tags.emplace_back(unclassified_policy_tag);
  return tags;
}

// One row per vocabulary tag, in vocabulary order, with zero rows kept. An entry with two tags is
// counted in two rows, so the counts can add up to more than the number of entries.
std::vector<CninfoPolicyTagCount> tag_counts(const std::vector<CninfoAnnouncementIndexEntry>& entries) {
  std::vector<CninfoPolicyTagCount> counts;
  for (const std::string& tag : policy_tag_vocabulary()) {
    const auto n = std::count_if(entries.begin(), entries.end(), [&](const CninfoAnnouncementIndexEntry& entry) {
      return std::find(entry.policy_tags.begin(), entry.policy_tags.end(), tag) != entry.policy_tags.end();
    });
    counts.push_back(CninfoPolicyTagCount{tag, count_of(n)});
  }
  return counts;
}

std::string attachment_media_type(std::string_view adjunct_url) {
  struct Suffixes {
    // Rows with fewer than four endings leave the remaining views empty. The loop has to skip
    // those, because ends_with is true for an empty ending and the first short row would claim
    // every URL.
    std::array<std::string_view, 4> endings;
    std::string_view media_type;
  };
  // Only the spellings listed here match, so "a.Pdf" falls through to application/octet-stream.
  static constexpr Suffixes table[] = {
      {{".PDF", ".pdf"}, "application/pdf"},
      {{".DOC", ".doc", ".DOCX", ".docx"}, "application/msword"},
      {{".XLS", ".xls", ".XLSX", ".xlsx"}, "application/vnd.ms-excel"},
      {{".TXT", ".txt"}, "text/plain"},
      {{".html", ".HTML", ".htm", ".HTM"}, "text/html"},
  };
  for (const Suffixes& row : table)
    for (std::string_view ending : row.endings)
      if (!ending.empty() && adjunct_url.ends_with(ending)) return std::string(row.media_type);
  return "application/octet-stream";
}

// Negative means a comes first. The later time wins, and equal times fall back to the id. The
// times are unsigned, so they are compared rather than subtracted.
int compare_announcement(const CninfoAnnouncementIndexEntry& a, const CninfoAnnouncementIndexEntry& b) {
  if (a.announcement_effective_at_unix_ms != b.announcement_effective_at_unix_ms)
    return a.announcement_effective_at_unix_ms > b.announcement_effective_at_unix_ms ? -1 : 1;
  return tessary::text::compare_text(a.announcement_id, b.announcement_id);
}

CninfoResult<CninfoAnnouncementIndexEntry> announcement_index_entry(const json::Value& announcement,
                                                                    std::string_view symbol) {
  using Kind = json::Value::Kind;
  // Kinds are checked before anything else because the code below dereferences find() and reads
  // each value as its kind without testing again.
  if (!announcement.is_object() || !has_kind(announcement, "secCode", Kind::String) ||
      !has_kind(announcement, "orgId", Kind::String) || !has_kind(announcement, "announcementId", Kind::String) ||
      !has_kind(announcement, "announcementTitle", Kind::String) ||
      !has_kind(announcement, "adjunctUrl", Kind::String) || !has_kind(announcement, "announcementTime", Kind::Number))
    return refuse_response("CNInfo announcement is missing normalized index fields");
  // The symbol passed in is the one the announcement is checked against; a failure here is
  // returned unchanged.
  if (auto checked = validate_announcement(announcement, symbol); !checked) return std::unexpected(checked.error());
  const std::optional<std::uint64_t> time = positive_millis(*announcement.find("announcementTime"));
  if (!time) return refuse_response("CNInfo announcement time must be a positive integer");

  CninfoAnnouncementIndexEntry entry;
  entry.symbol = announcement.find("secCode")->as_string();
  entry.org_id = announcement.find("orgId")->as_string();
  entry.announcement_id = announcement.find("announcementId")->as_string();
  entry.title = announcement.find("announcementTitle")->as_string();
  entry.announcement_effective_at_unix_ms = *time;
  entry.adjunct_url = announcement.find("adjunctUrl")->as_string();
  entry.media_type = attachment_media_type(entry.adjunct_url);
  entry.policy_tags = policy_tags(entry.title);
  // Two conditions must hold: the attachment URL passes the PDF check, and at least one keyword
  // group matched the title. An unclassified PDF does not require its document, nor does a
  // classified Word file.
  entry.requires_document =
      valid_pdf_adjunct_url(entry.adjunct_url) &&
      std::find(entry.policy_tags.begin(), entry.policy_tags.end(), unclassified_policy_tag) == entry.policy_tags.end();
  return entry;
}

CninfoResult<CninfoDisclosureIndex> build_disclosure_index(const std::vector<CninfoDisclosureSearchEvidence>& pages) {
  // front() here and back() further down need at least one page, so the empty list is refused
  // first, as a bad request rather than a bad response.
  if (pages.empty())
    return std::unexpected(CninfoProviderError::invalid_request("CNInfo disclosure index requires at least one page"));
  const CninfoDisclosureSearchEvidence& reference = pages.front();
  std::unordered_set<std::string> seen;
  std::vector<CninfoAnnouncementIndexEntry> entries;
  std::vector<std::string> digests;
  std::int64_t raw = 0;
  std::int64_t duplicates = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const CninfoDisclosureSearchEvidence& page = pages[i];
    if (!contiguous_with(page, reference, i))
      return refuse_response("CNInfo disclosure pages do not form one contiguous query");
    // Digests are kept in page order, and a page without announcements still adds its own.
    digests.push_back(page.payload.source_digest);
    for (const json::Value& announcement : page.announcements) {
      // A stored page is merged again: each announcement must belong to the
      // page's own query, not merely carry some valid code.
      auto entry = announcement_index_entry(announcement, page.query.symbol);
      // One bad announcement fails the whole build; no partial index is returned.
      if (!entry) return std::unexpected(entry.error());
      // Counted before the duplicate test, so repeats are included. The completeness test below
      // compares this number, not the number of entries, with the reported total.
      ++raw;
      // The first copy of an id wins; a later one is dropped even if its title or time differs.
      // insert copies the id, so moving the entry out afterwards leaves the set intact.
      if (!seen.insert(entry->announcement_id).second) {
        ++duplicates;
        continue;
      }
      entries.push_back(std::move(*entry));
    }
  }
  // Ids are unique here, so the order is total.
  std::sort(entries.begin(), entries.end(),
            [](const CninfoAnnouncementIndexEntry& a, const CninfoAnnouncementIndexEntry& b) {
              return compare_announcement(a, b) < 0;
            });

  std::string joined;
  for (std::size_t i = 0; i < digests.size(); ++i) {
    // The newline goes between digests only, so a single page gives the digest of its own digest
    // text.
    if (i > 0) joined += '\n';
    joined += digests[i];
  }

  CninfoDisclosureIndex index;
  index.contract = disclosure_index_contract;
  index.provider_id = reference.provider_id;
  index.source_class = reference.source_class;
  index.symbol = reference.query.symbol;
  index.org_id = reference.query.org_id;
  index.source_effective_from = reference.query.start_session;
  index.source_effective_through = reference.query.end_session;
  // The time is that of the last page, while the request rate is taken from the first.
  index.retrieval = {pages.back().retrieval.retrieved_at_unix_ms, reference.retrieval.requests_per_minute};
  // The completeness test below accepts more pages than the search reported: three pages read
  // against a total of two still pass its page condition.
  index.pages_fetched = count_of(static_cast<std::int64_t>(pages.size()));
  index.total_pages = reference.total_pages;
  index.total_announcements = reference.total_announcements;
  // Every page fetched is not enough when the pages hold fewer announcements
  // than the search reported: some were never seen.
  index.complete = (index.total_pages == 0 || index.pages_fetched >= index.total_pages) &&
                   raw >= static_cast<std::int64_t>(index.total_announcements);
  index.raw_entries_seen = count_of(raw);
  index.duplicate_entries_dropped = count_of(duplicates);
  // Must run before the entries are moved into the index on the next line.
  index.policy_tag_counts = tag_counts(entries);
  index.entries = std::move(entries);
  index.page_source_digests = std::move(digests);
  index.source_digest = text_digest(joined);
  // A fixed list, the same for each index whatever its entries hold.
  index.unknown_policy_fields = {"document_text", "reported_fact_values", "policy_rule_outcomes",
                                 "catalyst_verification", "contradictory_evidence_resolution"};
  index.eligibility = {false, false};
  return index;
}

}  // namespace ashare::cninfo_provider
