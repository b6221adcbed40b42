// The disclosure index (merging, tags, order, counters, completeness) and the
// readers of stored pages and indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "ashare/cninfo_provider/cninfo_provider.hpp"
#include "ashare/digest/digest.hpp"
#include "tessary/json/json.hpp"
#include "tessary/json/record.hpp"

namespace ashare::cninfo_provider {
namespace {

namespace json = tessary::json;
using Kind = CninfoProviderError::Kind;

// The defaults give an announcement that fits the query made by page(), so a test passes only the
// field it wants to vary. The time is a double, so whole numbers beyond its exact range have to
// come from parsed text instead.
json::Value announcement(std::string id, std::string title, double time, std::string url = "finalpage/2024/a.PDF",
                         std::string code = "600000") {
  json::Value a;
  a.set("secCode", std::move(code));
  a.set("orgId", "gssh0600000");
  a.set("announcementId", std::move(id));
  a.set("announcementTitle", std::move(title));
  a.set("announcementTime", time);
  a.set("adjunctUrl", std::move(url));
  return a;
}

// A page as the search evidence builder would have made it, built directly so
// that each test shows only what it varies.
CninfoDisclosureSearchEvidence page(int number, json::Array announcements, int total_pages = 1,
                                    int total_announcements = -1) {
  CninfoDisclosureSearchEvidence p;
  p.contract = std::string(disclosure_search_contract);
  p.provider_id = std::string(provider_id);
  p.source_class = std::string(source_class);
  // Symbol and organisation id equal the defaults in announcement(). Only the page number varies,
  // so pages numbered 1, 2 and so on form one contiguous query as long as their totals agree.
  p.query =
      CninfoDisclosureQuery{"600000", "gssh0600000", "2024-01-01", "2024-12-31", number, 30, allowed_categories()};
  // The time depends on the page number: page 2 gets 1718000000002. That lets a test tell which
  // page the index took its retrieval time from.
  p.retrieval = {1718000000000 + static_cast<std::uint64_t>(number), 6};
  // Each page number gives its own digest, so a swapped or lost page would show in the index
  // digest.
  p.payload.source_digest = ashare::digest::sha256_digest("page " + std::to_string(number));
  p.total_pages = total_pages;
  // A negative total means "as many as the page holds"; an explicit 0 is kept. The size must be
  // read before the array is moved on the next line.
  p.total_announcements = total_announcements >= 0 ? total_announcements : static_cast<int>(announcements.size());
  p.announcements = std::move(announcements);
  return p;
}

// The ASSERT leaves this helper when the result holds a value, so error() is not read in that
// case. It does not stop the calling test.
template <class T>
void expect_error(const CninfoResult<T>& result, Kind kind, std::string_view message) {
  ASSERT_FALSE(result.has_value()) << message;
  EXPECT_EQ(result.error().kind, kind) << message;
  EXPECT_EQ(result.error().message(), message);
}

std::vector<std::string> ids(const CninfoDisclosureIndex& index) {
  std::vector<std::string> out;
  for (const auto& entry : index.entries) out.push_back(entry.announcement_id);
  return out;
}

// The second title shows that tags follow the group order and not the title: "终止" stands before
// "年度报告" there, yet the periodic tag comes first. "终止上市" earns two tags because it contains "终止",
// and the lowercase "st" matches nothing.
TEST(PolicyTags, FollowTheKeywordGroupsInOrder) {
  struct Case {
    std::string title;
    std::vector<std::string> tags;
  } cases[] = {
      {"2023年年度报告", {"periodic-financial-report"}},
      {"关于终止年度报告披露的公告", {"periodic-financial-report", "contradiction-delay-and-risk"}},
      {"关于股票终止上市的公告", {"enforcement-listing-and-compliance", "contradiction-delay-and-risk"}},
      {"*ST浦发关于股东质押的公告",
       {"pledge-unlock-dilution-and-capital-action", "enforcement-listing-and-compliance"}},
      {"关于st的说明", {"unclassified-policy-disclosure"}},
      {"董事会决议公告", {"governance-and-shareholder-treatment"}},
      {"中标公告", {"orders-products-projects-and-approvals"}},
      {"内部控制审计报告", {"audit-and-internal-control"}},
      {"关于召开股东大会的通知", {"unclassified-policy-disclosure"}},
  };
  for (const Case& c : cases) EXPECT_EQ(policy_tags(c.title), c.tags) << c.title;
  // With no keywords there is nothing to match, so the answer is false rather than true.
  EXPECT_FALSE(contains_any("anything", {}));
  // Seven groups and the fallback make eight, with the fallback last.
  EXPECT_EQ(policy_tag_vocabulary().size(), 8u);
  EXPECT_EQ(policy_tag_vocabulary().back(), "unclassified-policy-disclosure");
}

// Holds a second copy of the keyword table, so a keyword dropped or moved to another group in the
// implementation fails here. The two tables have to be changed together.
TEST(PolicyTags, EveryKeywordAloneCarriesItsGroupsTag) {
  struct Group {
    std::string tag;
    std::vector<std::string> keywords;
  } groups[] = {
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
  std::size_t total = 0;
  for (std::size_t g = 0; g < std::size(groups); ++g) {
    // Compares by position, so the order of the groups is checked as well as their names.
    EXPECT_EQ(policy_tag_vocabulary()[g], groups[g].tag);
    for (const std::string& keyword : groups[g].keywords) {
      // Only the presence of the group's tag is required, because a keyword may contain one from
      // another group: "终止上市" also brings the tag of "终止".
      const auto tags = policy_tags("关于" + keyword + "的公告");
      EXPECT_NE(std::find(tags.begin(), tags.end(), groups[g].tag), tags.end()) << keyword;
      ++total;
    }
  }
  // The sum of the group sizes 5, 5, 10, 13, 12, 14 and 14. It guards against a keyword being lost
  // from the copy above, and must change when one is added.
  EXPECT_EQ(total, 73u);
}

TEST(MediaType, BySuffix) {
  EXPECT_EQ(attachment_media_type("finalpage/a.PDF"), "application/pdf");
  EXPECT_EQ(attachment_media_type("finalpage/a.docx"), "application/msword");
  EXPECT_EQ(attachment_media_type("finalpage/a.XLS"), "application/vnd.ms-excel");
  EXPECT_EQ(attachment_media_type("finalpage/a.txt"), "text/plain");
  EXPECT_EQ(attachment_media_type("finalpage/a.png"), "application/octet-stream");
  EXPECT_EQ(attachment_media_type("finalpage/a.csv"), "application/octet-stream");
  // These four spellings fill all four slots of their table row.
  for (const char* page : {"finalpage/a.html", "finalpage/a.HTML", "finalpage/a.htm", "finalpage/a.HTM"})
    EXPECT_EQ(attachment_media_type(page), "text/html") << page;
}

TEST(DisclosureIndex, EmptySinglePage) {
  // Zero total pages with one page fetched: the page condition holds through its zero case, and 0
  // announcements seen meet the 0 reported, so the index is complete.
  auto index = build_disclosure_index({page(1, {}, 0, 0)});
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_TRUE(index->complete);
  EXPECT_EQ(index->pages_fetched, 1);
  EXPECT_EQ(index->raw_entries_seen, 0);
  EXPECT_EQ(index->duplicate_entries_dropped, 0);
  EXPECT_TRUE(index->entries.empty());
  // Tags without an entry still get a row, so an empty index lists the whole vocabulary with
  // zeros.
  ASSERT_EQ(index->policy_tag_counts.size(), 8u);
  for (const auto& count : index->policy_tag_counts) EXPECT_EQ(count.count, 0);
  EXPECT_EQ(index->page_source_digests.size(), 1u);
  // With one page no separator is added, so the index digest is taken over that page's digest text
  // alone.
  EXPECT_EQ(index->source_digest, ashare::digest::sha256_digest(index->page_source_digests[0]));
  const json::Value value = json::to_json(*index);
  std::vector<std::string> keys;
  for (const json::Member& member : value.as_object()) keys.emplace_back(member.name);
  // Compares the keys as a sequence, so the order of the written members is fixed too. The
  // retrieval time and request rate appear as top-level members, although the index holds them in
  // a nested struct.
  EXPECT_EQ(keys, (std::vector<std::string>{"contract",
                                            "provider_id",
                                            "source_class",
                                            "symbol",
                                            "org_id",
                                            "source_effective_from",
                                            "source_effective_through",
                                            "retrieved_at_unix_ms",
                                            "requests_per_minute",
                                            "pages_fetched",
                                            "total_pages",
                                            "total_announcements",
                                            "complete",
                                            "raw_entries_seen",
                                            "duplicate_entries_dropped",
                                            "entries",
                                            "policy_tag_counts",
                                            "page_source_digests",
                                            "source_digest",
                                            "unknown_policy_fields",
                                            "follows_policy",
                                            "recommendation_eligible"}));
  EXPECT_EQ(index->contract, "kestrane.cninfo-disclosure-index.v1");
  // A counter that holds zero is written as 0; only an unset counter is left out, as the
  // round-trip test shows.
  EXPECT_EQ(value.find("raw_entries_seen")->as_double(), 0.0);
  EXPECT_EQ(json::write_compact(*value.find("entries")), "[]");
}

TEST(DisclosureIndex, MergesDeduplicatesAndOrders) {
  auto first = page(1,
                    {announcement("b2", "年度报告", 2000), announcement("a1", "质押公告", 3000),
                     announcement("c", "更正公告", 2000, "finalpage/2024/a.docx")},
                    2, 5);
  // Repeats the id "a1" with another title and a later time. If the later copy replaced the first,
  // both the title and the time checked below would change.
  auto second = page(2, {announcement("a1", "另一个标题", 9000), announcement("zz", "股东大会通知", 2000)}, 2, 5);
  auto index = build_disclosure_index({first, second});
  ASSERT_TRUE(index) << index.error().message();
  // "a1" leads with time 3000. The other three share 2000, so their ids decide: "c" is shortest
  // and comes first, then "b2" before "zz".
  EXPECT_EQ(ids(*index), (std::vector<std::string>{"a1", "c", "b2", "zz"}));
  EXPECT_EQ(index->entries[0].title, "质押公告");
  EXPECT_EQ(index->entries[0].announcement_effective_at_unix_ms, 3000u);
  // Three and two announcements make five seen. One is a repeat, which leaves four entries, yet
  // the index is complete because the five seen meet the five reported.
  EXPECT_EQ(index->raw_entries_seen, 5);
  EXPECT_EQ(index->duplicate_entries_dropped, 1);
  EXPECT_TRUE(index->complete);
  // The time of the last page is expected, not that of the first.
  EXPECT_EQ(index->retrieval.retrieved_at_unix_ms, second.retrieval.retrieved_at_unix_ms);
  // The page digests are joined by one newline in page order, with none at the end.
  EXPECT_EQ(index->source_digest,
            ashare::digest::sha256_digest(first.payload.source_digest + "\n" + second.payload.source_digest));
  EXPECT_EQ(index->page_source_digests,
            (std::vector<std::string>{first.payload.source_digest, second.payload.source_digest}));

  // Fixes the member order of a written entry. The time is written as a string of digits, not as a
  // JSON number.
  EXPECT_EQ(json::write_compact(json::to_json(index->entries[0])),
            R"({"symbol":"600000","org_id":"gssh0600000","announcement_id":"a1","title":"质押公告",)"
            R"("announcement_effective_at_unix_ms":"3000","adjunct_url":"finalpage/2024/a.PDF",)"
            R"("media_type":"application/pdf","policy_tags":["pledge-unlock-dilution-and-capital-action"],)"
            R"("requires_document":true})");
  // Classified by "更正" but attached as a Word file, so no document is required: the tag alone is
  // not enough.
  const auto& docx = index->entries[1];
  EXPECT_EQ(docx.media_type, "application/msword");
  EXPECT_FALSE(docx.requires_document);
  EXPECT_TRUE(index->entries[0].requires_document);
  EXPECT_FALSE(index->entries[3].requires_document);  // unclassified, though a PDF
  EXPECT_EQ(index->entries[3].policy_tags, (std::vector<std::string>{"unclassified-policy-disclosure"}));

  std::vector<int> counts;
  for (const auto& count : index->policy_tag_counts) counts.push_back(count.count);
  // In vocabulary order: "b2" is periodic, "a1" is a pledge, "c" is a correction and "zz" is
  // unclassified. The dropped copy of "a1" adds nothing, or the fourth count would be 2.
  EXPECT_EQ(counts, (std::vector<int>{1, 0, 0, 1, 0, 0, 1, 1}));
}

TEST(DisclosureIndex, Completeness) {
  json::Array one{announcement("1", "年度报告", 1)};
  // Two of three pages were fetched. The repeated id still counts as seen, which makes 2 against 3
  // reported, so both conditions fail.
  EXPECT_FALSE(build_disclosure_index({page(1, one, 3, 3), page(2, one, 3, 3)})->complete);
  // One page more than reported is accepted: 3 pages against 2, and 1 announcement seen against 1
  // reported.
  EXPECT_TRUE(build_disclosure_index({page(1, one, 2, 1), page(2, {}, 2, 1), page(3, {}, 2, 1)})->complete);
  // Every page fetched, yet fewer announcements than the search reported.
  auto short_index = build_disclosure_index({page(1, one, 1, 2)});
  ASSERT_TRUE(short_index);
  EXPECT_FALSE(short_index->complete);
}

TEST(DisclosureIndex, RefusesPagesOfAnotherQuery) {
  // An empty list is the caller's mistake, so its kind is a request error; the refusals below are
  // response errors.
  expect_error(build_disclosure_index({}), Kind::InvalidProviderRequest,
               "CNInfo disclosure index requires at least one page");
  const std::string contiguity = "CNInfo disclosure pages do not form one contiguous query";
  // A single page numbered 2 stands at position 0, where number 1 is required.
  expect_error(build_disclosure_index({page(2, {})}), Kind::InvalidProviderResponse, contiguity);
  // Both pages belong to the query but are passed in reverse; the builder refuses them and does
  // not sort them.
  expect_error(build_disclosure_index({page(2, {}, 2), page(1, {}, 2)}), Kind::InvalidProviderResponse, contiguity);
  // The pages differ only in the reported total, 4 against 5, so they are not taken as one search
  // result.
  expect_error(build_disclosure_index({page(1, {}, 2, 4), page(2, {}, 2, 5)}), Kind::InvalidProviderResponse,
               contiguity);
  auto reordered = page(2, {}, 2);
  // The same categories in reverse order count as another query, because the lists are compared
  // element by element.
  std::reverse(reordered.query.categories.begin(), reordered.query.categories.end());
  expect_error(build_disclosure_index({page(1, {}, 2), reordered}), Kind::InvalidProviderResponse, contiguity);
}

TEST(DisclosureIndex, RefusesBadAnnouncements) {
  // Wraps one announcement in an otherwise valid page 1, so a refusal can come only from the
  // announcement itself.
  auto build = [](json::Value a) { return build_disclosure_index({page(1, json::Array{std::move(a)})}); };
  // 1.5 is not whole, and 9223372036854775808 is 2^63, the first value outside the accepted range.
  for (double time : {1.5, 9223372036854775808.0})
    expect_error(build(announcement("1", "年度报告", time)), Kind::InvalidProviderResponse,
                 "CNInfo announcement time must be a positive integer");
  json::Value text_time = announcement("1", "年度报告", 1);
  // A time given as text is refused by the kind check, before its value is read, so the message is
  // about missing fields and not about a positive integer.
  text_time.find("announcementTime")->operator=(json::Value("1"));
  expect_error(build(text_time), Kind::InvalidProviderResponse,
               "CNInfo announcement is missing normalized index fields");
  // A value that is not an object is refused with the same message as one that lacks a field.
  expect_error(build(json::Value("x")), Kind::InvalidProviderResponse,
               "CNInfo announcement is missing normalized index fields");
  // A stored page whose announcement names another company than its query.
  expect_error(build(announcement("1", "年度报告", 1, "finalpage/a.PDF", "600001")), Kind::InvalidProviderResponse,
               "CNInfo announcement contains invalid evidence fields");
  // The id is a string and so passes the kind check; the refusal comes from validate_announcement,
  // hence the different message.
  expect_error(build(announcement("../x", "年度报告", 1)), Kind::InvalidProviderResponse,
               "CNInfo announcement contains invalid evidence fields");
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold: it would round to 9007199254740992.
// The exact result shows that the time was read from the digits the parser kept.
TEST(DisclosureIndex, TimesBeyondADoubleStayExact) {
  auto parsed =
      json::parse(R"({"secCode":"600000","orgId":"gssh0600000","announcementId":"1","announcementTitle":"年度报告",)"
                  R"("announcementTime":9007199254740993,"adjunctUrl":"finalpage/a.PDF"})");
  ASSERT_TRUE(parsed);
  auto entry = announcement_index_entry(*parsed, "600000");
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->announcement_effective_at_unix_ms, 9007199254740993u);
}

TEST(CompareAnnouncement, LaterFirstThenShorterIdThenCodeUnits) {
  CninfoAnnouncementIndexEntry a, b;
  a.announcement_effective_at_unix_ms = b.announcement_effective_at_unix_ms = 5;
  a.announcement_id = "9";
  b.announcement_id = "10";
  // With equal times the shorter id comes first, so "9" precedes "10". A plain text comparison
  // would put "10" first.
  EXPECT_LT(compare_announcement(a, b), 0);
  b.announcement_id = "8";
  // Ids of equal length are ordered by their text, so "9" comes after "8".
  EXPECT_GT(compare_announcement(a, b), 0);
  b.announcement_id = "9";
  // Zero needs both the time and the id to be equal. That cannot happen between entries of one
  // index, where ids are unique.
  EXPECT_EQ(compare_announcement(a, b), 0);
  b.announcement_effective_at_unix_ms = 6;
  // Here b is later and so comes first, although the ids are equal.
  EXPECT_GT(compare_announcement(a, b), 0);
}

// ---- Readers ----------------------------------------------------------------------------

TEST(Readers, RoundTripWhatTheWritersWrote) {
  // The first time lies far above the 32-bit range, so narrowing it on the way through JSON would
  // show as a difference.
  auto first = page(1, {announcement("b2", "年度报告", 1714406400000.0), announcement("a1", "质押公告", 3000)}, 2, 3);
  auto second = page(2, {announcement("zz", "中标公告", 2000)}, 2, 3);
  // Only the first page gets a response body; the second keeps its default, so both forms go
  // through the writer and the reader.
  first.response =
      json::Value(json::Object{{"totalAnnouncement", 3.0}, {"announcements", json::Value(first.announcements)}});
  auto index = build_disclosure_index({first, second});
  ASSERT_TRUE(index);

  for (const auto& original : {first, second}) {
    // Pages go through the indented writer here, while the index below goes through the compact
    // one, so both layouts are read back.
    auto text = json::write_indented(json::to_json(original));
    auto read = json::from_json<CninfoDisclosureSearchEvidence>(*json::parse(text), "");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, original);
  }
  auto read_index =
      json::from_json<CninfoDisclosureIndex>(*json::parse(json::write_compact(json::to_json(*index))), "");
  ASSERT_TRUE(read_index) << read_index.error().message;
  EXPECT_EQ(*read_index, *index);

  // Pages written, read back and merged give the same index.
  std::vector<CninfoDisclosureSearchEvidence> reread;
  for (const auto& original : {first, second})
    reread.push_back(*json::from_json<CninfoDisclosureSearchEvidence>(
        *json::parse(json::write_compact(json::to_json(original))), ""));
  // Equality covers the digests and counters too, so storing pages loses nothing that the merge
  // depends on.
  EXPECT_EQ(*build_disclosure_index(reread), *index);

  // The two counters are optional. Unset, they are left out rather than written as null, which
  // leaves 20 of the 22 members, and reading restores them as unset.
  CninfoDisclosureIndex without = *index;
  without.raw_entries_seen.reset();
  without.duplicate_entries_dropped.reset();
  const json::Value value = json::to_json(without);
  EXPECT_EQ(value.as_object().size(), 20u);
  auto read_without = json::from_json<CninfoDisclosureIndex>(value, "");
  ASSERT_TRUE(read_without);
  EXPECT_FALSE(read_without->raw_entries_seen.has_value());
  EXPECT_EQ(*read_without, without);

  const CninfoDisclosureQuery& query = first.query;
  EXPECT_EQ(*json::from_json<CninfoDisclosureQuery>(json::to_json(query), ""), query);
}

TEST(Readers, ReportPathAndMessage) {
  // The times 1, 2 and 3 put the entries in the order "3", "2", "1", so position 2 in the error
  // paths below is the announcement "1".
  auto index = build_disclosure_index({page(
      1, {announcement("1", "年度报告", 1), announcement("2", "年度报告", 2), announcement("3", "年度报告", 3)})});
  ASSERT_TRUE(index);
  const json::Value good = json::to_json(*index);
  // Works on a copy, so the cases do not affect one another. The key must exist, because the
  // result of find() is dereferenced at once.
  auto edit = [&](const char* key, json::Value replacement) {
    json::Value v = good;
    *v.find(key) = std::move(replacement);
    return v;
  };
  // Takes its value by copy, so it can be applied to the shared good value or to the result of
  // edit().
  auto remove = [](json::Value v, const char* key) {
    auto& members = v.as_object();
    members.erase(std::remove_if(members.begin(), members.end(), [&](const json::Member& m) { return m.name == key; }),
                  members.end());
    return v;
  };
  // A counter may be absent but not null. 18446744073709551616 is 2^64, one past the largest
  // value, and is reported as out of range and not as bad syntax. In the case with two faults, the
  // wrongly typed total_pages is reported ahead of the missing contract.
  struct Case {
    json::Value value;
    json::DecodeError error;
  } cases[] = {
      {edit("raw_entries_seen", json::Value()), {"/raw_entries_seen", "Int::from_json: expected number"}},
      {edit("retrieved_at_unix_ms", json::Value(1)),
       {"/retrieved_at_unix_ms", "UInt64::from_json: expected number in string representation"}},
      {edit("retrieved_at_unix_ms", json::Value("18446744073709551616")),
       {"/retrieved_at_unix_ms", "UInt64::from_json: parsing failure value out of range"}},
      {edit("retrieved_at_unix_ms", json::Value("-1")),
       {"/retrieved_at_unix_ms", "UInt64::from_json: parsing failure invalid syntax"}},
      {edit("retrieved_at_unix_ms", json::Value("")),
       {"/retrieved_at_unix_ms", "UInt64::from_json: parsing failure invalid syntax"}},
      {edit("retrieved_at_unix_ms", json::Value("1 ")),
       {"/retrieved_at_unix_ms", "UInt64::from_json: parsing failure invalid syntax"}},
      {remove(edit("total_pages", json::Value("1")), "contract"), {"/total_pages", "Int::from_json: expected number"}},
      {remove(good, "contract"), {"", "Missing field contract"}},
      {json::Value("index"), {"", "Expected object to deserialize CninfoDisclosureIndex"}},
  };
  for (const Case& c : cases) {
    auto read = json::from_json<CninfoDisclosureIndex>(c.value, "");
    ASSERT_FALSE(read.has_value()) << c.error.message;
    EXPECT_EQ(read.error(), c.error);
  }

  json::Value bad_title = good;
  (*bad_title.find("entries")).as_array()[2].find("title")->operator=(json::Value(7));
  auto read_title = json::from_json<CninfoDisclosureIndex>(bad_title, "");
  ASSERT_FALSE(read_title);
  // The path names the array position as well as the members, so a fault can be traced to one
  // entry.
  EXPECT_EQ(read_title.error(), (json::DecodeError{"/entries/2/title", "String::from_json: expected string"}));
  EXPECT_EQ(json::decode_error_text(read_title.error()),
            "JsonDecodeError((/entries/2/title, String::from_json: expected string))");

  // The largest unsigned 64-bit value must still be read exactly; one more is refused in the cases
  // above.
  json::Value max = edit("retrieved_at_unix_ms", json::Value("18446744073709551615"));
  EXPECT_EQ(json::from_json<CninfoDisclosureIndex>(max, "")->retrieval.retrieved_at_unix_ms, 18446744073709551615u);
  json::Value counts = good;
  (*counts.find("policy_tag_counts")).as_array()[0].find("count")->operator=(json::Value(2147483648.0));
  EXPECT_EQ(json::from_json<CninfoDisclosureIndex>(counts, "").error(),
            (json::DecodeError{"/policy_tag_counts/0/count", "Int::from_json: overflow"}));
}

TEST(Readers, StoredPages) {
  const json::Value good = json::to_json(page(1, {announcement("1", "年度报告", 1)}));
  // An unknown member is ignored, so a page that carries extra fields reads back equal to one
  // without them.
  json::Value extra = good;
  extra.set("note", "ignored");
  EXPECT_EQ(*json::from_json<CninfoDisclosureSearchEvidence>(extra, ""),
            *json::from_json<CninfoDisclosureSearchEvidence>(good, ""));

  // The path stops at the member that has the wrong kind, and the message names the type expected
  // there.
  json::Value string_query = good;
  *string_query.find("query") = json::Value("q");
  EXPECT_EQ(json::from_json<CninfoDisclosureSearchEvidence>(string_query, "").error(),
            (json::DecodeError{"/query", "Expected object to deserialize CninfoDisclosureQuery"}));

  json::Value no_size = good;
  auto& query_members = no_size.find("query")->as_object();
  query_members.erase(std::remove_if(query_members.begin(), query_members.end(),
                                     [](const json::Member& m) { return m.name == "page_size"; }),
                      query_members.end());
  // A missing field is reported at the path of the object that lacks it, not at a path ending in
  // the field's name.
  EXPECT_EQ(json::from_json<CninfoDisclosureSearchEvidence>(no_size, "").error(),
            (json::DecodeError{"/query", "Missing field page_size"}));

  json::Value null_response = good;
  *null_response.find("response") = json::Value();
  // A null response is a valid value and is kept as null; it is not treated as a missing field.
  EXPECT_TRUE(json::from_json<CninfoDisclosureSearchEvidence>(null_response, "")->response.is_null());

  // A stored query reads back unchecked and unchanged.
  json::Value odd = good;
  *odd.find("query")->find("page") = json::Value(3.7);
  *odd.find("query")->find("categories") = json::Value(json::Array{"category_unknown", "category_ndbg_szsh"});
  auto read = json::from_json<CninfoDisclosureSearchEvidence>(odd, "");
  ASSERT_TRUE(read);
  // The stored 3.7 is cut to 3 without an error, unlike the time of an announcement, which must be
  // whole.
  EXPECT_EQ(read->query.page, 3);
  // The unknown category is kept and the order is unchanged, so the reader does not apply the list
  // of allowed categories.
  EXPECT_EQ(read->query.categories, (std::vector<std::string>{"category_unknown", "category_ndbg_szsh"}));
}

}  // namespace
}  // namespace ashare::cninfo_provider
