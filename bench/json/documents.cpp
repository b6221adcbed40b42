/*
 * Builds JSON benchmark texts in memory from constants and fixed seeds, so a repeated call gives
 * the same bytes. A caller takes a name from document_names() and passes it to make_document(),
 * which runs the matching generator and returns the name, the text and a short description. The
 * twitter and citm generators send their values through Pretty, which places commas, line breaks
 * and quotes; the other three append raw JSON to a string and must place these themselves.
 * Generators that need random values own a separate Lcg, so one document's draws do not affect
 * another's, but within one document adding, removing or reordering a draw changes everything
 * generated after it.
 */
#include "bench/json/documents.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench_json {

namespace {

// Deterministic pseudo-random numbers, so every run measures the same bytes.
class Lcg {
 public:
  // The seed fixes the whole sequence, since no other input enters the state.
  explicit Lcg(std::uint64_t seed) : state_(seed) {}
  // Unsigned arithmetic wraps modulo 2^64, which serves as the generator's modulus. The low bits
  // of such a generator repeat with short periods, so the top 31 are returned, giving values from
  // 0 to 2^31 - 1.
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }
  // n must not be zero. The remainder is less than n and never more than next() itself returned.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // Uses one draw whatever the outcome. 0 never succeeds and 100 or more always does; chance(3)
  // succeeds for the remainders 0, 1 and 2.
  bool chance(unsigned percent) { return below(100) < percent; }
  // N is deduced from the array, so a longer table is used in full without other edits, though its
  // new length also changes which entries the same draws select. The reference points into the
  // caller's array.
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

// Writes JSON text as JSON.stringify(value, null, indent) lays it out (one
// member or element per line, ": " after a name, [] and {} when empty), or
// compact for an indent of 0. The generators below write their documents
// through it rather than through the reader under test.
class Pretty {
 public:
  // A positive indent is the number of spaces per level; 0 drops both the line breaks and the
  // space after a colon.
  explicit Pretty(int indent) : indent_(indent) {}

  Pretty& begin_object() { return open('{'); }
  Pretty& end_object() { return close('}'); }
  Pretty& begin_array() { return open('['); }
  Pretty& end_array() { return close(']'); }

  // The name is separated from the previous member here, and after_key_ then tells the value that
  // follows to stay on the same line without a comma. Exactly one value or container must follow
  // each key.
  Pretty& key(std::string_view name) {
    separate();
    quote(name);
    text += indent_ ? ": " : ":";
    after_key_ = true;
    return *this;
  }
  Pretty& string(std::string_view s) {
    separate();
    quote(s);
    return *this;
  }
  // The word goes out unquoted and unchecked, so it must already be valid JSON. Numbers, booleans
  // and null all pass through here, which gives them the same separation as strings.
  Pretty& literal(std::string_view word) {
    separate();
    text += word;
    return *this;
  }
  Pretty& integer(std::int64_t i) { return literal(std::to_string(i)); }
  Pretty& boolean(bool b) { return literal(b ? "true" : "false"); }
  Pretty& null() { return literal("null"); }

  // Shorthands for one member.
  Pretty& member(std::string_view name, std::string_view s) { return key(name).string(s); }
  Pretty& member_integer(std::string_view name, std::int64_t i) { return key(name).integer(i); }
  Pretty& member_boolean(std::string_view name, bool b) { return key(name).boolean(b); }
  Pretty& member_null(std::string_view name) { return key(name).null(); }

  // The finished document once every container is closed; the generators move it out at the end.
  std::string text;

 private:
  // separate() has to run before the push, because the comma and line break belong to the parent
  // container. The pushed false marks the new container as still empty.
  Pretty& open(char c) {
    separate();
    text += c;
    open_.push_back(false);
    return *this;
  }
  // Needs an open container, and the caller must pass the bracket that matches it. Popping first
  // makes open_.size() the parent's level, so the bracket lines up with the line that opened it.
  // An empty container gets no line break and comes out as [] or {}.
  Pretty& close(char c) {
    const bool any = open_.back();
    open_.pop_back();
    if (any) newline(open_.size());
    text += c;
    return *this;
  }
  // Runs before each name, value or opening bracket. In an array at indent 2, the first element
  // gets a line break and two spaces, and the second gets a comma before the same. A value after a
  // key gets nothing, as the key was already separated.
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    // The outermost value has no parent, so nothing precedes it.
    if (open_.empty()) return;
    if (open_.back()) text += ',';
    open_.back() = true;
    newline(open_.size());
  }
  // The level is the number of containers around the text that follows: level 2 at indent 4 gives
  // eight spaces.
  void newline(std::size_t level) {
    if (!indent_) return;
    text += '\n';
    text.append(level * static_cast<std::size_t>(indent_), ' ');
  }
  // Escapes the quote, the backslash and the line feed. Other bytes are copied unchanged, so UTF-8
  // text passes through whole, and callers must not pass other control characters, which JSON
  // forbids inside a string.
  void quote(std::string_view s) {
    text += '"';
    for (char c : s) {
      switch (c) {
        case '"': text += "\\\""; break;
        case '\\': text += "\\\\"; break;
        case '\n': text += "\\n"; break;
        default: text += c; break;
      }
    }
    text += '"';
  }

  int indent_;
  std::vector<bool> open_;  // per open container: whether it has an element yet
  // Set by key() and cleared by the next separate(), so it is true just between a name and its
  // value.
  bool after_key_ = false;
};

// A price as the quote pages give it: a string with three decimals.
void append_thousandths(std::string& out, std::int64_t thousandths) {
  // The sign is split off before dividing, since -50 / 1000 is 0 and would lose it. -50 is written
  // as "-0.050" and 12340 as "12.340", with the quotes included because the result is a JSON
  // string.
  const auto magnitude = static_cast<unsigned long long>(thousandths < 0 ? -thousandths : thousandths);
  char buf[40];
  std::snprintf(buf, sizeof buf, "\"%s%llu.%03llu\"", thousandths < 0 ? "-" : "", magnitude / 1000, magnitude % 1000);
  out += buf;
}

// Shortest round-trip form of d, as the quote pages print their numbers.
void append_number(std::string& out, double d) {
  // to_chars writes no terminating zero, so the end pointer it returns bounds the append. Whole
  // values come out without a decimal point, so 5000 / 1000 gives 5. An exponent appears where
  // that is shorter, as in 1e+08, which is still valid JSON.
  char buf[64];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
}

// ---- The permissioned snapshot -----------------------------------------------

// The document kestrane_sina prints: its eleven keys around `rows`, each row
// the twenty members a quote page gives (prices as three-decimal strings,
// volume and amount as integers, ratios as numbers). A real snapshot has
// about 5,500 rows (~2 MB); rows go on with fresh values to 20 MB.
Document snapshot() {
  static const char* const names[] = {"浦发银行", "平安银行", "万科Ａ",   "贵州茅台", "中国平安", "招商银行",
                                      "五粮液",   "宁德时代", "格力电器", "比亚迪",   "*ST天龙", "N中科"};
  constexpr std::size_t target = 20'000'000;
  Lcg rng(0x5EED);
  std::string t;
  // The loop tests the size before adding a row, so the text passes the target by up to one row
  // plus the closing members. The extra 4096 bytes hold both without a reallocation that would
  // copy the whole text.
  t.reserve(target + 4096);
  t += R"({"contract":"kestrane.sina-permissioned-snapshot.v1","provider_id":"sina-finance-permissioned",)"
       R"("source_class":"permissioned-external","source_effective_session":"20240105",)"
       R"("retrieved_at_unix_ms":"1704441600123","attribution":"Data source: Sina Finance public web page",)"
       R"("minimum_delay_minutes":15,"requests_per_minute":30,"rows":[)";
  std::size_t rows = 0;
  while (t.size() < target) {
    if (rows) t += ',';
    // The remainder keeps codes between 600000 and 999999, always six digits.
    const std::uint64_t code = 600000 + rows % 400000;
    // Ranges from 1.000 to 200.999. It is never zero, which the percentage below relies on because
    // it divides by this value.
    const auto settlement = static_cast<std::int64_t>(1000 + rng.below(200000));  // thousandths
    // About 3 rows in 100. Such a row prints zero prices, volume and amount and skips the draws
    // for them, so it also shifts the random values of the rows after it.
    const bool suspended = rng.chance(3);
    // Lands within a tenth of the settlement either way: for 10000 it is 9000 plus 0 to 2000, so
    // 9.000 to 11.000.
    const std::int64_t trade =
        suspended ? 0 : settlement - settlement / 10 + static_cast<std::int64_t>(rng.below(settlement / 5 + 1));
    // Zero is chosen explicitly for a suspended row; subtracting from its zero trade would report
    // a fall of the full settlement price.
    const std::int64_t change = suspended ? 0 : trade - settlement;
    t += R"({"symbol":")";
    t += rows % 2 ? "sz" : "sh";
    t += std::to_string(code);
    t += R"(","code":")" + std::to_string(code) + R"(","name":")";
    // Written straight between quotes with no escaping, so the table must not hold a quote, a
    // backslash or a control character.
    t += rng.pick(names);
    t += R"(","trade":)";
    append_thousandths(t, trade);
    t += R"(,"pricechange":)";
    append_thousandths(t, change);
    t += R"(,"changepercent":)";
    // The factor is 100 for percent times 1000 for thousandths. A change of 500 on a settlement of
    // 10000 gives 5000, printed as "5.000". The division truncates toward zero.
    append_thousandths(t, change * 100000 / static_cast<std::int64_t>(settlement));
    for (const char* key : {"buy", "sell"}) {
      t += ",\"";
      t += key;
      t += "\":";
      append_thousandths(t, trade);
    }
    t += R"(,"settlement":)";
    append_thousandths(t, settlement);
    for (const char* key : {"open", "high", "low"}) {
      t += ",\"";
      t += key;
      t += "\":";
      append_thousandths(t, suspended ? 0 : trade + static_cast<std::int64_t>(rng.below(500)));
    }
    t += R"(,"volume":)" + std::to_string(suspended ? 0 : rng.below(1'000'000'000));
    t += R"(,"amount":)" + std::to_string(suspended ? 0 : rng.below(10'000'000'000));
    // One digit after the fixed zero keeps the seconds at two digits, from 00 to 09.
    t += R"(,"ticktime":"15:00:0)" + std::to_string(rng.below(10)) + "\"";
    t += R"(,"per":)";
    append_number(t, static_cast<double>(rng.below(1'000'000)) / 1000);
    t += R"(,"pb":)";
    append_number(t, static_cast<double>(rng.below(10'000)) / 100);
    t += R"(,"mktcap":)";
    append_number(t, static_cast<double>(rng.below(10'000'000'000)) / 10);
    t += R"(,"nmc":)";
    append_number(t, static_cast<double>(rng.below(10'000'000'000)) / 10);
    t += R"(,"turnoverratio":)";
    append_number(t, static_cast<double>(rng.below(100'000)) / 1000);
    t += '}';
    ++rows;
  }
  t += R"(],"investment_ready":false,"readiness_blockers":["undocumented-web-endpoint","delayed-spot-snapshot",)"
       R"("adjusted-price-history-unavailable","audited-fundamentals-unavailable","announcements-unavailable",)"
       R"("accessibility-and-corporate-actions-unavailable"]})";
  return {"snapshot", std::move(t),
          std::to_string(rows) + " quote rows of 20 members, compact (a real snapshot: ~5,500 rows, ~2 MB)"};
}

// ---- twitter ----------------------------------------------------------------

// A search result of 100 statuses as the public API gave them: long texts in
// Japanese and English with emoji and line breaks, ids beyond 2^53 beside
// their strings, a user object of forty members, entities, and every other
// status a retweet that carries the original status inside it. Indented by
// two spaces, as the published file is.
void tweet(Pretty& p, Lcg& rng, std::uint64_t id, bool retweet_inside);

// Writes one complete object as the value of a key the caller has just written. The number of
// members varies, because one is sometimes left out instead of being null.
void user(Pretty& p, Lcg& rng) {
  static const char* const names[] = {"AYUMI", "なぎ", "ゆっき〜", "Kaoru 🍀", "りぃ@進撃", "Mika",
                                      "のぞみ", "ちぃ⭐︎", "Satoshi", "まお"};
  static const char* const descriptions[] = {
      "元野球部マネージャー❤︎…最高の夏をありがとう…❤︎",
      "ジャニーズ好きです!!仲良くしてください(*^^*) フォロー返します",
      "Sharing news about music, films and the city I live in. Opinions are my own.",
      "",
      "大学生/写真/カフェ巡り 📷 気軽に話しかけてね",
      "#love #music #life — living one day at a time",
  };
  static const char* const colors[] = {"C0DEED", "0084B4", "DDEEF6", "333333", "FF6699", "131516", "EEEEEE"};
  const std::uint64_t uid = 100000000 + rng.below(2'900'000'000);
  p.begin_object();
  p.member_integer("id", static_cast<std::int64_t>(uid));
  p.member("id_str", std::to_string(uid));
  p.member("name", rng.pick(names));
  p.member("screen_name", "user_" + std::to_string(rng.below(100000)));
  p.member("location", rng.chance(50) ? "" : "東京都 渋谷区");
  p.member("description", rng.pick(descriptions));
  if (rng.chance(30)) {
    p.member("url", "http://t.co/" + std::to_string(rng.below(100000000)));
  } else {
    p.member_null("url");
  }
  // The two end_object() calls on the next line close description first and then entities.
  p.key("entities").begin_object().key("description").begin_object().key("urls").begin_array().end_array();
  p.end_object().end_object();
  p.member_boolean("protected", false);
  p.member_integer("followers_count", static_cast<std::int64_t>(rng.below(20000)));
  p.member_integer("friends_count", static_cast<std::int64_t>(rng.below(5000)));
  p.member_integer("listed_count", static_cast<std::int64_t>(rng.below(100)));
  p.member("created_at", "Thu Feb 14 16:01:54 +0000 2013");
  p.member_integer("favourites_count", static_cast<std::int64_t>(rng.below(10000)));
  // One draw decides both members, so the offset and the zone name are either both present or both
  // null.
  if (rng.chance(50)) {
    p.member_integer("utc_offset", 32400);
    p.member("time_zone", "Tokyo");
  } else {
    p.member_null("utc_offset");
    p.member_null("time_zone");
  }
  p.member_boolean("geo_enabled", rng.chance(20));
  p.member_boolean("verified", false);
  p.member_integer("statuses_count", static_cast<std::int64_t>(rng.below(50000)));
  p.member("lang", rng.chance(80) ? "ja" : "en");
  p.member_boolean("contributors_enabled", false);
  p.member_boolean("is_translator", false);
  p.member_boolean("is_translation_enabled", false);
  p.member("profile_background_color", rng.pick(colors));
  p.member("profile_background_image_url", "http://abs.twimg.com/images/themes/theme1/bg.png");
  p.member("profile_background_image_url_https", "https://abs.twimg.com/images/themes/theme1/bg.png");
  p.member_boolean("profile_background_tile", false);
  // Built once so that the http and https addresses share the same path and cost one draw between
  // them.
  const std::string image = std::to_string(uid) + "/" + std::to_string(rng.below(1000000000)) + "_normal.jpeg";
  p.member("profile_image_url", "http://pbs.twimg.com/profile_images/" + image);
  p.member("profile_image_url_https", "https://pbs.twimg.com/profile_images/" + image);
  // Left out altogether when the draw fails, unlike url above, which becomes null.
  if (rng.chance(60)) p.member("profile_banner_url", "https://pbs.twimg.com/profile_banners/" + std::to_string(uid) + "/1409318784");
  p.member("profile_link_color", rng.pick(colors));
  p.member("profile_sidebar_border_color", rng.pick(colors));
  p.member("profile_sidebar_fill_color", rng.pick(colors));
  p.member("profile_text_color", rng.pick(colors));
  p.member_boolean("profile_use_background_image", true);
  p.member_boolean("default_profile", rng.chance(50));
  p.member_boolean("default_profile_image", false);
  p.member_boolean("following", false);
  p.member_boolean("follow_request_sent", false);
  p.member_boolean("notifications", false);
  p.end_object();
}

// Calls itself at most once, and passes false when it does, so a retweeted status never holds
// another one.
void tweet(Pretty& p, Lcg& rng, std::uint64_t id, bool retweet_inside) {
  static const char* const phrases[] = {
      "名前:前田あゆみ\n第一印象:なんか怖っ！\n今の印象:とりあえずキモい。噛み合わない",
      "好きなところ:ぶすでキモいとこ😋✨✨",
      "思い出:んーーー、ありすぎ😊❤️",
      "RT @KATANA77: えっそれは・・・（一同） http://t.co/PkCJAcSuYK",
      "今日は一日雨でした。明日は晴れるといいな☀️",
      "Just landed in Tokyo, can't wait to explore the city tonight!",
      "【拡散希望】迷子の猫を探しています。見かけた方はご連絡ください。",
      "@maaaaa_1 おはよう！今日もがんばろうね💪",
      "Reading a great book about the history of railways in Japan.",
      "新曲めっちゃいい…何回も聴いてる🎧 #nowplaying",
  };
  static const char* const sources[] = {
      "<a href=\"http://twitter.com/download/iphone\" rel=\"nofollow\">Twitter for iPhone</a>",
      "<a href=\"http://twitter.com/download/android\" rel=\"nofollow\">Twitter for Android</a>",
      "web",
      "<a href=\"https://about.twitter.com/products/tweetdeck\" rel=\"nofollow\">TweetDeck</a>",
  };
  p.begin_object();
  p.key("metadata").begin_object().member("result_type", "recent").member("iso_language_code", "ja").end_object();
  p.member("created_at", "Sun Aug 31 00:29:15 +0000 2014");
  p.member_integer("id", static_cast<std::int64_t>(id));
  p.member("id_str", std::to_string(id));
  std::string text;
  // Joins one to three phrases with line feeds, which Pretty writes as \n escapes. The count is
  // drawn once, in the loop's initializer.
  for (std::uint64_t n = 1 + rng.below(3); n > 0; --n) {
    if (!text.empty()) text += "\n";
    text += rng.pick(phrases);
  }
  p.member("text", text);
  p.member("source", rng.pick(sources));
  p.member_boolean("truncated", false);
  const bool reply = rng.chance(30);
  // Drawn even when the status is no reply, because a retweet's user_mentions entry below uses it
  // too.
  const std::uint64_t reply_user = 100000000 + rng.below(2'000'000'000);
  if (reply) {
    // Smaller than id, as the status replied to is older. Ids here are near 5 * 10^17, so the
    // subtraction cannot wrap below zero.
    const std::uint64_t reply_id = id - 1 - rng.below(1'000'000'000);
    p.member_integer("in_reply_to_status_id", static_cast<std::int64_t>(reply_id));
    p.member("in_reply_to_status_id_str", std::to_string(reply_id));
    p.member_integer("in_reply_to_user_id", static_cast<std::int64_t>(reply_user));
    p.member("in_reply_to_user_id_str", std::to_string(reply_user));
    p.member("in_reply_to_screen_name", "aym0566x");
  } else {
    for (const char* k : {"in_reply_to_status_id", "in_reply_to_status_id_str", "in_reply_to_user_id",
                          "in_reply_to_user_id_str", "in_reply_to_screen_name"})
      p.member_null(k);
  }
  p.key("user");
  user(p, rng);
  p.member_null("geo").member_null("coordinates").member_null("place").member_null("contributors");
  if (retweet_inside) {
    p.key("retweeted_status");
    // The original gets a lower id than the retweet around it.
    tweet(p, rng, id - 1000 - rng.below(1'000'000'000), false);
  }
  // A retweet draws from thousands, while a plain status gets 0, 1 or 2.
  p.member_integer("retweet_count", static_cast<std::int64_t>(rng.below(retweet_inside ? 5000 : 3)));
  p.member_integer("favorite_count", static_cast<std::int64_t>(rng.below(retweet_inside ? 3000 : 3)));
  p.key("entities").begin_object();
  p.key("hashtags").begin_array();
  if (rng.chance(20)) {
    p.begin_object().member("text", "nowplaying").key("indices").begin_array().integer(40).integer(51).end_array();
    p.end_object();
  }
  p.end_array();
  p.key("symbols").begin_array().end_array();
  p.key("urls").begin_array();
  if (rng.chance(25)) {
    p.begin_object();
    p.member("url", "http://t.co/PkCJAcSuYK");
    p.member("expanded_url", "http://twitter.com/KATANA77/status/505838547308277761/photo/1");
    p.member("display_url", "pic.twitter.com/PkCJAcSuYK");
    p.key("indices").begin_array().integer(29).integer(51).end_array();
    p.end_object();
  }
  p.end_array();
  p.key("user_mentions").begin_array();
  // A mention is listed for a reply or a retweet. In a reply its id equals in_reply_to_user_id,
  // since both come from reply_user.
  if (reply || retweet_inside) {
    p.begin_object();
    p.member("screen_name", "aym0566x").member("name", "前田あゆみ");
    p.member_integer("id", static_cast<std::int64_t>(reply_user)).member("id_str", std::to_string(reply_user));
    p.key("indices").begin_array().integer(0).integer(9).end_array();
    p.end_object();
  }
  p.end_array();
  p.end_object();
  p.member_boolean("favorited", false).member_boolean("retweeted", false);
  if (rng.chance(10)) p.member_boolean("possibly_sensitive", false);
  p.member("lang", "ja");
  p.end_object();
}

Document twitter() {
  Lcg rng(0x7417);
  Pretty p(2);
  p.begin_object().key("statuses").begin_array();
  std::uint64_t id = 505874924095815681ULL;
  for (int i = 0; i < 100; ++i) {
    // Odd positions carry an inner status, so the 100 list entries hold 150 status objects in all.
    tweet(p, rng, id, i % 2 == 1);
    // Subtracting at least 1 keeps the ids distinct and in descending order.
    id -= 1 + rng.below(100'000'000'000);
  }
  p.end_array();
  p.key("search_metadata").begin_object();
  // Given as text because Pretty has no method for fractions; the digits appear exactly as
  // written.
  p.key("completed_in").literal("0.087");
  // Repeats the starting id of the loop above, which is also the first status's id. The value
  // stands in refresh_url as well, so a new starting id means changing all of them.
  p.member_integer("max_id", 505874924095815681LL).member("max_id_str", "505874924095815681");
  p.member("next_results", "?max_id=505864055026409471&q=%E4%B8%80&count=100&include_entities=1");
  p.member("query", "%E4%B8%80").member("refresh_url", "?since_id=505874924095815681&q=%E4%B8%80&include_entities=1");
  p.member_integer("count", 100).member_integer("since_id", 0).member("since_id_str", "0");
  p.end_object().end_object();
  return {"twitter", std::move(p.text), "100 statuses of a search result, indented by 2"};
}

// ---- citm_catalog -----------------------------------------------------------

// A venue's ticket catalogue: tables of names keyed by numeric ids, 184
// events, and 243 performances each with its prices and seat categories,
// the categories with the areas they cover. Nearly every number is an
// integer id; many values are null. Indented by four spaces.
Document citm() {
  Lcg rng(0xC17);
  static const char* const area_names[] = {"Arrière-scène central", "1er balcon central", "2ème balcon bergerie cour",
                                           "Parterre central", "Loge côté jardin", "Corbeille", "Fosse",
                                           "Balcon latéral", "Avant-scène", "Arrière-scène jardin"};
  static const char* const event_names[] = {"30th Anniversary Tour", "Berliner Philharmoniker", "Orchestre de Paris",
                                            "Le Barbier de Séville", "Récital de piano", "Quatuor Ébène",
                                            "Les Arts Florissants", "Concert du Nouvel An"};
  // These lists are filled first because the tables, events and performances below all refer to
  // the same ids.
  std::vector<std::int64_t> areas, events, topics, subtopics, categories;
  for (int i = 0; i < 17; ++i) areas.push_back(205705993 + 6 * i);
  for (int i = 0; i < 184; ++i) events.push_back(138586341 + static_cast<std::int64_t>(rng.below(200'000'000)));
  for (int i = 0; i < 4; ++i) topics.push_back(107888604 + static_cast<std::int64_t>(rng.below(300'000'000)));
  for (int i = 0; i < 19; ++i) subtopics.push_back(337184262 + 7 * i);
  for (int i = 0; i < 64; ++i) categories.push_back(338937235 + 3 * i);

  Pretty p(4);
  p.begin_object();
  p.key("areaNames").begin_object();
  // There are 17 areas and ten names, so the first seven names are used twice. The 10 must match
  // the length of area_names.
  for (std::size_t i = 0; i < areas.size(); ++i) p.member(std::to_string(areas[i]), area_names[i % 10]);
  p.end_object();
  p.key("audienceSubCategoryNames").begin_object().member("337100890", "Abonné").end_object();
  p.key("blockNames").begin_object().end_object();
  p.key("events").begin_object();
  for (std::int64_t e : events) {
    p.key(std::to_string(e)).begin_object();
    p.member_null("description").member_integer("id", e).member_null("logo");
    p.member("name", rng.pick(event_names));
    p.key("subTopicIds").begin_array();
    for (std::uint64_t n = 1 + rng.below(4); n > 0; --n) p.integer(subtopics[rng.below(subtopics.size())]);
    p.end_array();
    p.member_null("subjectCode").member_null("subtitle");
    p.key("topicIds").begin_array();
    for (std::uint64_t n = 1 + rng.below(2); n > 0; --n) p.integer(topics[rng.below(topics.size())]);
    p.end_array();
    p.end_object();
  }
  p.end_object();
  p.key("performances").begin_array();
  std::int64_t start = 1372701600000;
  for (int i = 0; i < 243; ++i) {
    // Picked from the generated list, so each performance refers to a key present in the events
    // table.
    const std::int64_t event = events[rng.below(events.size())];
    p.begin_object();
    p.member_integer("eventId", event).member_integer("id", 339887544 + 12 * i).member_null("logo").member_null("name");
    std::vector<std::int64_t> seats;
    // Two to seven picks, and a category may come up more than once. The list is kept because
    // prices and seatCategories both walk it, which gives them the same categories in the same
    // order.
    for (std::uint64_t n = 2 + rng.below(6); n > 0; --n) seats.push_back(categories[rng.below(categories.size())]);
    p.key("prices").begin_array();
    for (std::int64_t seat : seats) {
      p.begin_object();
      p.member_integer("amount", 9250 + 500 * static_cast<std::int64_t>(rng.below(200)));
      p.member_integer("audienceSubCategoryId", 337100890).member_integer("seatCategoryId", seat);
      p.end_object();
    }
    p.end_array();
    p.key("seatCategories").begin_array();
    for (std::int64_t seat : seats) {
      p.begin_object().key("areas").begin_array();
      for (std::uint64_t n = 1 + rng.below(12); n > 0; --n) {
        p.begin_object().member_integer("areaId", areas[rng.below(areas.size())]);
        p.key("blockIds").begin_array().end_array().end_object();
      }
      p.end_array().member_integer("seatCategoryId", seat).end_object();
    }
    p.end_array();
    p.member_null("seatMapImage").member_integer("start", start).member("venueCode", "PLEYEL_PLEYEL");
    p.end_object();
    // Moves on by one to four days in milliseconds, so start times strictly increase.
    start += 86'400'000 * static_cast<std::int64_t>(1 + rng.below(4));
  }
  p.end_array();
  p.key("seatCategoryNames").begin_object();
  // The ids step by 3 from an odd number, so their parity, and with it the two names, alternates.
  for (std::int64_t c : categories) p.member(std::to_string(c), c % 2 ? "1ère catégorie" : "Catégorie unique");
  p.end_object();
  p.key("subTopicNames").begin_object();
  // The first id is divisible by 3 and the step of 7 leaves remainder 1, so every third subtopic,
  // starting with the first, is "Opéra".
  for (std::int64_t s : subtopics) p.member(std::to_string(s), s % 3 ? "Musique classique" : "Opéra");
  p.end_object();
  p.key("subjectNames").begin_object().end_object();
  p.key("topicNames").begin_object();
  for (std::int64_t t : topics) p.member(std::to_string(t), t % 2 ? "Genre" : "Public");
  p.end_object();
  p.key("topicSubTopics").begin_object();
  // Each of the four topics lists all 19 subtopics, 76 integers in total.
  for (std::int64_t t : topics) {
    p.key(std::to_string(t)).begin_array();
    for (std::int64_t s : subtopics) p.integer(s);
    p.end_array();
  }
  p.end_object();
  p.key("venueNames").begin_object().member("PLEYEL_PLEYEL", "Salle Pleyel").end_object();
  p.end_object();
  return {"citm", std::move(p.text), "184 events, 243 performances, indented by 4"};
}

// ---- canada -----------------------------------------------------------------

// A country's outline as one GeoJSON polygon: 480 rings of about 117
// points, each coordinate printed with 17 significant digits (as
// -65.613616999999977), so that nearly every number needs more digits than
// a double's fast path takes.
Document canada() {
  Lcg rng(0xCA);
  std::string t = R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"name":"Canada"},)"
                  R"("geometry":{"type":"Polygon","coordinates":[)";
  char buf[64];
  // Declared outside the ring loop, so each ring carries on from where the previous one ended.
  double lon = -65.613617, lat = 43.420273;
  for (int ring = 0; ring < 480; ++ring) {
    if (ring) t += ',';
    t += '[';
    // 60 to 174 points, 117 on average.
    const std::uint64_t points = 60 + rng.below(115);
    for (std::uint64_t i = 0; i < points; ++i) {
      if (i) t += ',';
      // A step between -0.01 and +0.01: a draw of 0 gives -10000 * 1e-6, and 20000 gives the
      // opposite.
      lon += (static_cast<double>(rng.below(20001)) - 10000) * 1e-6;
      lat += (static_cast<double>(rng.below(20001)) - 10000) * 1e-6;
      // The file's coordinates are six-decimal values printed with 17 digits.
      const double x = static_cast<double>(static_cast<std::int64_t>(lon * 1e6)) / 1e6;
      // The cast drops everything past the sixth decimal, toward zero: 43.4202735 becomes 43420273
      // and then 43.420273. lat itself keeps its full precision for the next step.
      const double y = static_cast<double>(static_cast<std::int64_t>(lat * 1e6)) / 1e6;
      // 17 significant digits are enough to identify a double exactly. Each number takes at most
      // 24 characters, so the pair with its brackets and comma fits in the buffer.
      std::snprintf(buf, sizeof buf, "[%.17g,%.17g]", x, y);
      t += buf;
    }
    t += ']';
  }
  t += "]}}]}";
  return {"canada", std::move(t), "one polygon of 480 rings, about 56,000 points"};
}

// ---- Deep nesting -----------------------------------------------------------

// Items nested 1,000 levels deep (objects and arrays in turn, one scalar
// beside each child) inside one outer array: 1,001 levels, below the reader's
// limit of 1,024. Repeated until the text reaches 4 MB.
Document deep() {
  // The outer array adds one more level, so raising this above 1023 would pass the reader's limit.
  constexpr int depth = 1000;
  std::string item;
  // The + operators bind tighter than the conditional, so the level number goes into objects
  // alone. The text begins {"d":0,"n":["s",{"d":2,"n": and so on, each level left open for the
  // next one.
  for (int level = 0; level < depth; ++level) item += level % 2 ? R"(["s",)" : R"({"d":)" + std::to_string(level) + R"(,"n":)";
  item += "0";
  // Closes from the innermost level outward, using the same parity test as the opening loop so
  // that each bracket matches.
  for (int level = depth - 1; level >= 0; --level) item += level % 2 ? "]" : "}";
  constexpr std::size_t target = 4'000'000;
  std::string t = "[";
  std::size_t items = 0;
  // One item is 9,946 bytes, or 9,947 with its comma, so the loop stops after 403 items at
  // slightly over 4 MB.
  while (t.size() < target) {
    if (items++) t += ',';
    t += item;
  }
  t += ']';
  return {"deep", std::move(t), std::to_string(items) + " items nested 1,000 levels deep in one array"};
}

}  // namespace

// The list is built on the first call, and the reference stays valid until the program exits. Each
// name here needs a branch in make_document(), which aborts on a name it does not know.
const std::vector<std::string>& document_names() {
  static const std::vector<std::string> names = {"snapshot", "twitter", "citm", "canada", "deep"};
  return names;
}

// Generates the text anew on each call, which takes time and memory for the larger documents, so
// callers that need one repeatedly should keep the result.
Document make_document(std::string_view name) {
  if (name == "snapshot") return snapshot();
  if (name == "twitter") return twitter();
  if (name == "citm") return citm();
  if (name == "canada") return canada();
  if (name == "deep") return deep();
  std::abort();
}

}  // namespace bench_json
