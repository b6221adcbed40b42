/*
 * Checks the rules for identities and record paths, the building and digesting of records, and
 * their JSON forms, without touching the disk. Results are turned into a message, or "ok" on
 * success, so that a table or a single comparison shows which rule fired. Many cases sit right at
 * a limit or break two rules at once, which pins the order of the checks as well as the checks
 * themselves. Expected JSON is written out as literal text, so a change in member order or number
 * format shows up as a failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ashare/book_store/book_store.hpp"
#include "ashare/digest/digest.hpp"

namespace ashare::book_store {
namespace {

namespace json = tessary::json;

// Returns a default value after noting the failure, so a mistyped JSON literal is reported with
// its text and the test carries on.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// The void form needs its own overload only for checks that return no value; being no template, it
// is preferred over the one below.
std::string message_of(const BookResult<void>& r) { return r ? std::string("ok") : r.error().text; }

template <class T>
std::string message_of(const BookResult<T>& r) {
  return r ? std::string("ok") : r.error().text;
}

// Each value is expected to give the length message or the character message, never a mix: a value
// that is too long is not looked at character by character.
TEST(ValidateIdentity, LengthThenAlphabet) {
  const std::string max(160, 'a');
  struct Case {
    std::string value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {max, "ok"},
      {max + "a", "run_id must contain 1 to 160 characters"},
      {"", "run_id must contain 1 to 160 characters"},
      {"   ", "run_id must contain 1 to 160 characters"},  // blank, not unsafe
      {" " + max + "\t", "ok"},                             // measured after trimming
      {" kestrane-1 ", "ok"},
      {"kestrane-1:tool@v1.2_x", "ok"},
      {"a/b", "run_id contains an unsafe character"},
      {"a b", "run_id contains an unsafe character"},
      {"caf\xC3\xA9", "run_id contains an unsafe character"},
      {"a\xED\xA0\x80", "run_id contains an unsafe character"},  // lone surrogate
      {"a\x01", "run_id contains an unsafe character"},
      {"\va", "run_id contains an unsafe character"},  // only space, tab, LF, CR are trimmed
  };
  // The value is printed on a failure, since the expected texts repeat across the table.
  for (const Case& c : cases) EXPECT_EQ(message_of(validate_identity("run_id", c.value)), c.expected) << c.value;
  // 160 units counted in UTF-16: an astral character is two, but any non-ASCII
  // is refused anyway, so the count only matters for the length message.
  EXPECT_EQ(message_of(validate_identity("x", std::string(81, ' ') + std::string(80, '\xE6'))),
            "x contains an unsafe character");
}

TEST(ValidateRecordPath, RulesInOrder) {
  const std::string outside = "relative_path is outside Kestrane Quillory roots";
  const std::string unsafe = "relative_path contains an unsafe segment";
  // The prefix records/ takes 8 characters and .json takes 5, which leaves 499 letters for a path
  // of exactly 512. The case that puts one more letter after the prefix makes 513 and is refused.
  std::string long_ok = "records/" + std::string(512 - 8 - 5, 'a') + ".json";
  ASSERT_EQ(long_ok.size(), 512u);
  struct Case {
    std::string path;
    std::string expected;
  };
  // The outside cases each fail a rule on the whole path. The unsafe ones start with an accepted
  // root, end in .json and hold no double slash, so they pass that group and are stopped by a
  // single segment.
  const std::vector<Case> cases = {
      {"records/runs/kestrane-1.json", "ok"},
      {"records/.json", "ok"},
      {"raw/x.json", "ok"},
      {"snapshots/x.json", "ok"},
      {"evaluations/x.json", "ok"},
      {"deliveries/x.json", "ok"},
      {long_ok, "ok"},
      {"records/a" + long_ok.substr(8), outside},  // 513 units
      {"records/", outside},
      {"records/x.JSON", outside},
      {"Records/x.json", outside},
      {"records//x.json", outside},
      {"/records/x.json", outside},
      {" records/x.json", outside},
      {"records/x.json\n", outside},
      {"records\\x.json", outside},
      {"records/%2e.json", outside},
      {"other/x.json", outside},
      {"", outside},
      {"records/./x.json", unsafe},
      {"records/../x.json", unsafe},
      {"records/  /x.json", unsafe},
      {"records/runs/ x .json", "ok"},  // spaces inside a name are no segment rule
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(validate_record_path(c.path)), c.expected) << c.path;
}

// The first two calls break more than one rule, to show which is reported; the other three break
// one each.
TEST(QuilloryRecord, FirstFailingCheckWins) {
  const json::Value payload = parsed("{}");
  // The path is absolute too, but the identities are checked before it.
  EXPECT_EQ(message_of(quillory_record("a b", "s", "r", "/abs.json", "k", "t", payload)),
            "record_id contains an unsafe character");
  // The time is empty as well, and it is looked at only after the key and the path.
  EXPECT_EQ(message_of(quillory_record("id", "s", "r", "records/x.json", "k k", "", payload)),
            "idempotency_key contains an unsafe character");
  EXPECT_EQ(message_of(quillory_record("id", "", "r", "records/x.json", "k", "t", payload)),
            "schema_id must contain 1 to 160 characters");
  // A tab alone counts as blank. Beyond that the time has no required form, which is why "t"
  // serves as one in these tests.
  EXPECT_EQ(message_of(quillory_record("id", "s", "r", "records/x.json", "k", "\t", payload)),
            "recorded_at must not be blank");
  EXPECT_EQ(message_of(quillory_record("id", "s", "r", "records/../x.json", "k", "t", payload)),
            "relative_path contains an unsafe segment");
}

TEST(QuilloryRecord, DigestIsOverTheCompactBody) {
  // The numbers are chosen for how they are written back: 1.50 becomes 1.5, 1e21 becomes 1e+21,
  // and the 20-digit integer, which a double could not hold exactly, keeps all its digits.
  const json::Value payload = parsed("{\"text\":\"a\\nb/c\",\"n\":[1.50,1e21,12345678901234567890],\"z\":{}}");
  auto record = quillory_record(" id ", "schema@1", "run", "records/runs/run.json", "key", "2026-07-24T09:00:00Z", payload);
  ASSERT_TRUE(record) << record.error().text;
  // The members stand in the order they are digested in, with no spaces between them. The slash in
  // the payload stays as it is, while the line feed is escaped again.
  const std::string body =
      "{\"contract\":\"kestrane.quillory-record.v1\",\"pack_id\":\"kestrane\",\"record_id\":\" id \",\"schema_id\":"
      "\"schema@1\",\"run_id\":\"run\",\"relative_path\":\"records/runs/run.json\",\"idempotency_key\":\"key\","
      "\"recorded_at\":\"2026-07-24T09:00:00Z\",\"payload\":{\"text\":\"a\\nb/c\",\"n\":[1.5,1e+21,"
      "12345678901234567890],\"z\":{}}}";
  // The separate body builder must give the very text the record's digest is taken over, or a
  // digest computed from it would not match.
  EXPECT_EQ(json::write_compact(record_body(" id ", "schema@1", "run", "records/runs/run.json", "key",
                                            "2026-07-24T09:00:00Z", payload)),
            body);
  EXPECT_EQ(record->content_digest, digest::sha256_digest(body));
  EXPECT_EQ(record->record_id, " id ");  // kept as given

  // The same inputs give the same digest; the time of recording, a member of
  // the payload and the surrounding spaces of an identity all change it.
  auto same = quillory_record(" id ", "schema@1", "run", "records/runs/run.json", "key", "2026-07-24T09:00:00Z", payload);
  // The same day written shorter: the time is digested as text, not as a point in time.
  auto other_time = quillory_record(" id ", "schema@1", "run", "records/runs/run.json", "key", "2026-07-24", payload);
  auto other_payload = quillory_record(" id ", "schema@1", "run", "records/runs/run.json", "key",
                                       "2026-07-24T09:00:00Z", parsed("{\"text\":\"a\"}"));
  auto trimmed = quillory_record("id", "schema@1", "run", "records/runs/run.json", "key", "2026-07-24T09:00:00Z", payload);
  ASSERT_TRUE(same && other_time && other_payload && trimmed);
  EXPECT_EQ(same->content_digest, record->content_digest);
  EXPECT_NE(other_time->content_digest, record->content_digest);
  EXPECT_NE(other_payload->content_digest, record->content_digest);
  EXPECT_NE(trimmed->content_digest, record->content_digest);
}

TEST(QuilloryRecord, LoneSurrogatesAreRefusedNotDigested) {
  // One case for each place text can sit: a member's value, an array item and a member's name. The
  // payload check has to look at all three.
  for (const char* text : {"{\"a\":\"\\ud800\"}", "[\"x\\udfff\"]", "{\"\\ud83d\":1}"}) {
    auto r = quillory_record("id", "s", "r", "records/x.json", "k", "t", parsed(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, QuilloryRecordError::Kind::InvalidRecord);
  }
  // A pair written as two escapes is one character, digested as UTF-8.
  EXPECT_TRUE(quillory_record("id", "s", "r", "records/x.json", "k", "t", parsed("\"\\ud83d\\ude00\"")));
  // The three bytes after the t are a surrogate in UTF-8 form, this time in recorded_at, which is
  // checked apart from the payload.
  EXPECT_FALSE(quillory_record("id", "s", "r", "records/x.json", "k", "t\xED\xA0\x80", parsed("1")));
}

TEST(QuilloryRecord, JsonFormsAndDecoding) {
  auto record = quillory_record("id", "s", "r", "records/x.json", "k", "t", parsed("null"));
  ASSERT_TRUE(record);
  const json::Value form = json::to_json(*record);
  // The order matters as much as the names: the body's members come first, in digest order, and
  // content_digest follows them.
  std::vector<std::string> keys;
  for (const json::Member& m : form.as_object()) keys.emplace_back(m.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"contract", "pack_id", "record_id", "schema_id", "run_id",
                                            "relative_path", "idempotency_key", "recorded_at", "payload",
                                            "content_digest"}));
  auto back = json::from_json<QuilloryRecord>(form, "");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *record);

  // An empty path is passed as the place of the value, and only the message is compared.
  auto decode = [](std::string_view text) {
    auto r = json::from_json<QuilloryRecord>(parsed(text), "");
    return r ? std::string("ok") : r.error().message;
  };
  std::string text = json::write_compact(form);
  EXPECT_EQ(decode("[]"), "Expected object to deserialize QuilloryRecord");
  // As content_digest is the last member, cutting the text before it and closing the brace again
  // gives valid JSON that lacks just that field.
  EXPECT_EQ(decode(text.substr(0, text.find(",\"content_digest\"")) + "}"), "Missing field content_digest");
  std::string numeric_pack = text;
  // The search includes the closing quote, so it skips the contract, which begins with the same
  // word but goes on with a dot, and finds pack_id. The ten characters are the word and its two
  // quotes.
  numeric_pack.replace(numeric_pack.find("\"kestrane\""), 10, "7");
  EXPECT_EQ(decode(numeric_pack), "String::from_json: expected string");
  std::string foreign = text;
  // Decoding checks that fields are present and have the right type. It does not compare the
  // contract with the known one, nor the digest with the changed body, so this text is accepted.
  foreign.replace(foreign.find("kestrane.quillory-record.v1"), 27, "someone.else.v9");
  EXPECT_EQ(decode(foreign), "ok");

  const QuilloryPersistenceReceipt r = receipt(*record, QuilloryPersistenceStatus::IdempotentReplay);
  // The status is written by name through its codec, and the receipt carries the key and digest
  // but not the payload.
  EXPECT_EQ(json::write_compact(json::to_json(r)),
            "{\"status\":\"IdempotentReplay\",\"record_id\":\"id\",\"relative_path\":\"records/x.json\","
            "\"content_digest\":\"" + record->content_digest + "\",\"idempotency_key\":\"k\"}");
  EXPECT_EQ(json::write_compact(PersistenceStatusCodec{}.write(QuilloryPersistenceStatus::Persisted)), "\"Persisted\"");
}

}  // namespace
}  // namespace ashare::book_store
