#include "tessary/http/http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake_upstream/fake_upstream_client.hpp"
#include "tests/support/async.hpp"

namespace tessary::http {
namespace {

using tests::fake_upstream::FakeUpstream;
using Headers = std::vector<Header>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// No exchange with this host takes place: the tests that send something set a mirror first, and
// the others stop before a connection. With a mirror set, it shows up as the path segment
// /quotes.example.com.
constexpr const char* kBase = "https://quotes.example.com";

using tests::support::run;

// Sets or clears KESTRANE_UPSTREAM for one test and clears it afterwards.
class UpstreamVariable {
 public:
  // Two of these must not be alive at once: the destructor unsets the variable and does not
  // restore an earlier value, so the first one destroyed clears it for both.
  explicit UpstreamVariable(std::optional<std::string> value) { set(value); }
  ~UpstreamVariable() { ::unsetenv("KESTRANE_UPSTREAM"); }
  // Static, so a test can change the value while an instance is alive; that instance still clears
  // whatever is set at the end.
  static void set(const std::optional<std::string>& value) {
    // An empty string is set as an empty variable, which is a different case from nullopt, where
    // the variable is removed.
    if (value)
      ::setenv("KESTRANE_UPSTREAM", value->c_str(), 1);
    else
      ::unsetenv("KESTRANE_UPSTREAM");
  }
};

// A fake upstream started from a scenario and named by KESTRANE_UPSTREAM.
struct Mirror {
  // Members are destroyed in reverse order, so the variable is cleared before the upstream object
  // goes. Swapping the two would leave the variable naming a server that is already destroyed.
  FakeUpstream upstream;
  UpstreamVariable variable;

  static Mirror start(const std::string& scenario) {
    auto started = FakeUpstream::start(scenario);
    if (!started) throw std::runtime_error(started.error().message());
    // Copied out before the move below: the braces initialize from left to right, so started has
    // been moved from by the time the second member is built.
    std::string url = started->base_url();
    // Both the UpstreamVariable and the Mirror are built in place, without a copy. This matters:
    // UpstreamVariable has no move constructor, and the destructor of a copied-from temporary
    // would unset the variable, sending later requests to the real host.
    return Mirror{std::move(*started), UpstreamVariable(url)};
  }

  // A failed read is recorded as a test failure and gives an empty list, so callers compare the
  // size with ASSERT_EQ before they index into it.
  std::vector<tests::fake_upstream::RecordedRequest> requests() const {
    auto read = upstream.requests();
    if (!read) ADD_FAILURE() << read.error().message();
    return read ? *read : std::vector<tests::fake_upstream::RecordedRequest>{};
  }

  // The Host value the upstream should see: the mirror's own address and port, since the
  // connection goes there and not to the base's host.
  std::string host() const { return "127.0.0.1:" + std::to_string(upstream.port()); }
};

// Any request answered with 200 "ok".
const std::string kAnswerAll = R"({"routes": [
  {"method": "GET", "target": "/", "match": "prefix", "responses": [{"body": "ok"}]},
  {"method": "POST", "target": "/", "match": "prefix", "responses": [{"body": "ok"}]}]})";

// Throws because the fatal gtest assertions cannot be used in a function that returns a value;
// gtest reports the exception as a failure of the running test.
Client make_client(std::string base, Headers headers = {}) {
  auto client = Client::create(std::move(base), std::move(headers));
  if (!client) throw std::runtime_error(client.error().message());
  // The move is required: Client can only be moved, and *client is not a plain local variable that
  // a return statement would move by itself.
  return std::move(*client);
}

TEST(HttpRequest, SendsHostThenTheDefaultHeadersAndNothingElse) {
  struct Case {
    const char* name;
    Headers defaults;
  };
  const std::vector<Case> cases = {
      {"market page", {{"Accept", "application/json"},
                       {"Referer", "https://finance.example.com/"},
                       {"User-Agent", "kestrane/0.15 permissioned-research"}}},
      {"none: no Accept or User-Agent of curl's own", {}},
      {"order kept, empty value sent", {{"X-Requested-With", "XMLHttpRequest"}, {"X-Empty", ""}, {"Accept", "*/*"}}},
  };
  Mirror mirror = Mirror::start(kAnswerAll);
  // Each request completes before the next is issued, so the recorded requests stand in the order
  // of the cases and can be matched by index.
  for (const Case& c : cases) {
    Client client = make_client(kBase, c.defaults);
    Result result = run(client.get("/list=sh600000"));
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    EXPECT_EQ(result->status, 200);
  }
  auto requests = mirror.requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Pairs expected = {{"Host", mirror.host()}};
    for (const Header& h : cases[i].defaults) expected.emplace_back(h.name, h.value);
    // Comparing the whole list checks spelling, order and the absence of extras at once. For the
    // case without defaults the list must be Host alone, so an Accept added by curl would fail it.
    EXPECT_EQ(requests[i].headers, expected) << cases[i].name;
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].body, "");
  }
}

TEST(HttpRequest, PathAndQueryGoUnchangedBelowTheHostOfTheBase) {
  struct Case {
    const char* base;
    const char* path;
    const char* received;
  };
  // The received target is "/", the host with its port, the base's path, then the request's path.
  // For the last case: "/" + "data.example.com:8443" + "/base" + "/x?scode=600000".
  const std::vector<Case> cases = {
      {kBase, "/list=sh600000,sz000001,bj430047", "/quotes.example.com/list=sh600000,sz000001,bj430047"},
      {kBase,
       "/quotes_service/api/json_v2.php/Market_Center.getHQNodeData?page=1&num=100&sort=symbol&asc=1&node=hs_a&symbol=&_s_r_a=page",
       "/quotes.example.com/quotes_service/api/json_v2.php/Market_Center.getHQNodeData?page=1&num=100&sort=symbol&asc=1&node=hs_a&symbol=&_s_r_a=page"},
      // no dot-segment removal, no re-encoding of what is already encoded
      {kBase, "/a/../b/./c?x=%41&y=a;b|c&z=", "/quotes.example.com/a/../b/./c?x=%41&y=a;b|c&z="},
      {"https://data.example.com:8443/base", "/x?scode=600000", "/data.example.com:8443/base/x?scode=600000"},
  };
  Mirror mirror = Mirror::start(kAnswerAll);
  for (const Case& c : cases) {
    Client client = make_client(c.base);
    Result result = run(client.get(c.path));
    ASSERT_TRUE(result) << c.path << ": " << result.error().message();
  }
  auto requests = mirror.requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(requests[i].target, cases[i].received);
}

TEST(HttpForm, EncodesNamesAndValuesByteForByte) {
  struct Case {
    std::vector<FormField> fields;
    const char* encoded;
  };
  // A comma becomes %2C and a semicolon %3B, while "_", "-" and "~" stay. A space becomes %20 and
  // not "+", a literal "+" becomes %2B, and a non-ASCII character gives one escape per UTF-8 byte:
  // 名 is E5 90 8D, so %E5%90%8D. An empty value keeps its "=", as in "plate=".
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"pageNum", "1"}, {"plate", ""}, {"isHLtitle", "true"}}, "pageNum=1&plate=&isHLtitle=true"},
      {{{"stock", "600000,gssh0600000"}, {"category", "a_b;c-d"}, {"seDate", "2024-01-01~2024-12-31"}},
       "stock=600000%2Cgssh0600000&category=a_b%3Bc-d&seDate=2024-01-01~2024-12-31"},
      {{{"q", "a b+c&d=e/f"}, {"名", "浦发"}}, "q=a%20b%2Bc%26d%3De%2Ff&%E5%90%8D=%E6%B5%A6%E5%8F%91"},
  };
  for (const Case& c : cases) EXPECT_EQ(form_encode(c.fields), c.encoded);
}

TEST(HttpForm, PostSendsTheBodyWithOnlyTheHeadersABodyNeeds) {
  Mirror mirror = Mirror::start(kAnswerAll);
  Client plain = make_client(kBase, {{"Accept", "application/json"}});
  Result first = run(plain.post_form("/query", {{"pageNum", "1"}, {"stock", "600000,gssh0600000"}}));
  ASSERT_TRUE(first) << first.error().message();

  // A caller's own Content-Type replaces the default one and keeps its place.
  Client search = make_client(kBase, {{"Accept", "application/json"},
                                      {"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"},
                                      {"Origin", "https://quotes.example.com"},
                                      {"X-Requested-With", "XMLHttpRequest"}});
  // Holds a raw ";", which form_encode would turn into %3B, so the equality check on the received
  // body shows that post_form_body does not encode again.
  std::string body = "pageNum=1&category=a;b&seDate=2024-01-01~2024-12-31";
  Result second = run(search.post_form_body("/new/hisAnnouncement/query", body));
  ASSERT_TRUE(second) << second.error().message();

  auto requests = mirror.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/quotes.example.com/query");
  EXPECT_EQ(requests[0].body, "pageNum=1&stock=600000%2Cgssh0600000");
  // Content-Length counts encoded bytes: "pageNum=1" is 9, "&" 1, "stock=" 6, and
  // "600000%2Cgssh0600000" is 6 + 3 + 11 = 20, together 36. The comma alone accounts for three of
  // them.
  EXPECT_EQ(requests[0].headers, (Pairs{{"Host", mirror.host()},
                                        {"Accept", "application/json"},
                                        {"Content-Length", "36"},
                                        {"Content-Type", "application/x-www-form-urlencoded"}}));
  EXPECT_EQ(requests[1].body, body);
  // Content-Type stands third, where the caller put it, and appears once; the added Content-Length
  // comes after all default headers.
  EXPECT_EQ(requests[1].headers, (Pairs{{"Host", mirror.host()},
                                        {"Accept", "application/json"},
                                        {"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"},
                                        {"Origin", "https://quotes.example.com"},
                                        {"X-Requested-With", "XMLHttpRequest"},
                                        {"Content-Length", std::to_string(body.size())}}));
}

TEST(HttpResponse, StatusHeadersAndRawBodyAsReceived) {
  Mirror mirror = Mirror::start(R"({"routes": [
    {"method": "GET", "target": "/h/busy", "responses": [{"status": 503, "body": "busy"}]},
    {"method": "GET", "target": "/h/gbk", "responses": [{"body_hex": "c6d6b7a2d2f8d0d0000aff",
      "headers": [["Content-Type", "text/plain; charset=GBK"], ["X-Twice", "1"], ["x-twice", "2"]]}]},
    {"method": "GET", "target": "/h/empty", "responses": [{"status": 204}]},
    {"method": "GET", "target": "/h/moved", "responses": [{"status": 302,
      "headers": [["Location", "https://elsewhere.example.com/"]], "body": "moved"}]},
    {"method": "GET", "target": "/h/chunked", "responses": [{"chunked": true, "body": "in chunks"}]}]})");
  struct Case {
    const char* path;
    int status;
    std::string body;
  };
  // The /gbk body is built with an explicit length of 11 because its ninth byte is NUL, where a
  // plain C string would end. NUL, line feed and 0xff must all arrive unchanged.
  const std::vector<Case> cases = {
      {"/busy", 503, "busy"},
      {"/gbk", 200, std::string("\xc6\xd6\xb7\xa2\xd2\xf8\xd0\xd0\x00\x0a\xff", 11)},
      {"/empty", 204, ""},
      {"/moved", 302, "moved"},  // redirects are not followed
      {"/chunked", 200, "in chunks"},
  };
  Client client = make_client("https://h");
  for (const Case& c : cases) {
    Result result = run(client.get(c.path));
    ASSERT_TRUE(result) << c.path << ": " << result.error().message();
    EXPECT_EQ(result->status, c.status) << c.path;
    EXPECT_EQ(result->body, c.body) << c.path;
    if (std::string_view(c.path) == "/gbk") {
      // A lower bound only, so headers the server adds after these three are allowed; being fatal,
      // it also guards the indexing below.
      ASSERT_GE(result->headers.size(), 3u);
      EXPECT_EQ(result->headers[0], (Header{"Content-Type", "text/plain; charset=GBK"}));
      EXPECT_EQ(result->headers[1], (Header{"X-Twice", "1"}));
      EXPECT_EQ(result->headers[2], (Header{"x-twice", "2"}));
      // Fatal, because the next line dereferences the result of a lookup by the same name.
      ASSERT_NE(result->header("content-type"), nullptr);
      EXPECT_EQ(*result->header("CONTENT-TYPE"), "text/plain; charset=GBK");
      // Both X-Twice and x-twice match when case is ignored; the first received one, with value
      // "1", must win.
      EXPECT_EQ(*result->header("X-TWICE"), "1");
      EXPECT_EQ(result->header("Set-Cookie"), nullptr);
    }
  }
  // One recorded request per case: neither the 503 nor the 302 made the client ask the mirror
  // again.
  EXPECT_EQ(mirror.requests().size(), cases.size());
}

TEST(HttpResponse, TimeOutEndsTheRequestAndTheClientGoesOn) {
  Mirror mirror = Mirror::start(R"({"routes": [
    {"method": "GET", "target": "/h/slow", "responses": [{"delay_ms": 2000, "body": "late"}]},
    {"method": "GET", "target": "/h/fast", "responses": [{"body": "fast"}]}]})");
  Client client = make_client("https://h");
  // The server holds its answer for 2000 ms, so the 300 ms bound expires while the client is still
  // waiting for the head.
  Result slow = run(client.get("/slow", {.timeout = std::chrono::milliseconds(300)}));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, HttpError::Kind::Timeout);
  EXPECT_EQ(slow.error().message(), "TimeoutError");

  Result fast = run(client.get("/fast"));
  ASSERT_TRUE(fast) << fast.error().message();
  EXPECT_EQ(fast->body, "fast");
  auto requests = mirror.requests();
  // The expired request is counted too: it had reached the server before the client gave up. The
  // size check also guards the two indexed reads below.
  ASSERT_EQ(requests.size(), 2u);
  // The expired request's connection was dropped, not reused under the server's feet.
  EXPECT_NE(requests[0].connection, requests[1].connection);
}

TEST(HttpResponse, TheHeadAndTheBodyEachHaveTheirOwnBound) {
  using std::chrono::milliseconds;
  Mirror mirror = Mirror::start(R"({"routes": [
    {"method": "GET", "target": "/h/late-head", "responses": [{"delay_ms": 1400, "body": "late"}]},
    {"method": "GET", "target": "/h/stalled-head", "responses": [{"delay_ms": 5000, "body": "never"}]},
    {"method": "GET", "target": "/h/late-body", "responses": [{"body_delay_ms": 1400, "body": "late"}]},
    {"method": "GET", "target": "/h/refused-late-body", "responses": [{"status": 503, "body_delay_ms": 1400, "body": "x"}]},
    {"method": "GET", "target": "/h/both-in-time", "responses": [{"delay_ms": 250, "body_delay_ms": 250, "body": "ok"}]}]})");
  Client client = make_client("https://h");
  // The delays are chosen around this 800 ms bound: 1400 ms breaks it for one half yet stays below
  // 800 + 800 = 1600, while 250 ms in each half passes.
  const RequestOptions halves{.head_timeout = milliseconds(800), .body_timeout = milliseconds(800)};
  struct Case {
    const char* path;
    // Zero means the head had not ended when the bound expired. A real status means the head was
    // complete and the body was late, and a 503 must be reported as 503, not as 200.
    int status;  // of the expired request; -1: answered
  };
  // A head later than its bound fails even though the two bounds together
  // would have covered it; a peer that sends nothing is noticed as well.
  const Case cases[] = {{"/late-head", 0}, {"/stalled-head", 0}, {"/late-body", 200}, {"/refused-late-body", 503},
                        {"/both-in-time", -1}};
  for (const Case& c : cases) {
    const auto before = std::chrono::steady_clock::now();
    Result result = run(client.get(c.path, halves));
    const auto took = std::chrono::steady_clock::now() - before;
    if (c.status < 0) {
      ASSERT_TRUE(result) << c.path << ": " << result.error().message();
      EXPECT_EQ(result->body, "ok");
      continue;
    }
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().kind, HttpError::Kind::Timeout) << c.path;
    EXPECT_EQ(result.error().message(), "TimeoutError") << c.path;
    EXPECT_EQ(result.error().status, c.status) << c.path;
    // Shorter than the 5000 ms of /stalled-head, so a client that noticed the expiry only when the
    // late head arrived would fail here. It leaves room above 800 ms for the roughly one second it
    // may take to notice a silent peer.
    EXPECT_LT(took, milliseconds(4000)) << c.path;
  }
  // Without the halves only the whole-request bound applies.
  Result whole = run(client.get("/late-head", {.timeout = milliseconds(5000)}));
  // The same route that failed above now passes: its 1400 ms lie within 5000 ms and no separate
  // bound applies to the head.
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->body, "late");

  for (RequestOptions bad : {RequestOptions{.head_timeout = milliseconds(0)},
                             RequestOptions{.body_timeout = milliseconds(-5)}}) {
    // This path answers in time under valid bounds, so the failure can come only from the zero or
    // negative option.
    Result refused = run(client.get("/both-in-time", bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpError::Kind::InvalidRequest);
  }
  // Five cases plus the request without halves; the two with refused options did not reach the
  // server.
  EXPECT_EQ(mirror.requests().size(), 6u);
}

TEST(HttpResponse, BodyCapHoldsForEveryFraming) {
  Mirror mirror = Mirror::start(R"({"routes": [
    {"method": "GET", "target": "/h/length", "responses": [{"body": "0123456789"}]},
    {"method": "GET", "target": "/h/chunked", "responses": [{"chunked": true, "body": "0123456789"}]},
    {"method": "GET", "target": "/h/until-close", "responses": [{"raw": "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123456789"}]},
    {"method": "GET", "target": "/h/error-status", "responses": [{"status": 503, "body": "0123456789"}]}]})");
  Client client = make_client("https://h");
  // The body is 10 bytes under each framing. With a declared length the excess is known from the
  // head; for the chunked and until-close bodies it shows only as bytes arrive.
  for (const char* path : {"/length", "/chunked", "/until-close", "/error-status"}) {
    Result exact = run(client.get(path, {.max_body_bytes = 10}));
    ASSERT_TRUE(exact) << path << ": " << exact.error().message();
    EXPECT_EQ(exact->body, "0123456789") << path;

    // The same client carries on after each overrun, so a transfer cut off at the cap must not
    // spoil the next path's request.
    Result over = run(client.get(path, {.max_body_bytes = 9}));
    ASSERT_FALSE(over) << path;
    EXPECT_EQ(over.error().kind, HttpError::Kind::BodyTooLarge) << path;
    EXPECT_EQ(over.error().message(), "response body exceeds the limit of 9 bytes") << path;
    // The status arrives together with the size error, so a caller can still tell an oversized 503
    // page from an oversized 200.
    EXPECT_EQ(over.error().status, std::string_view(path) == "/error-status" ? 503 : 200) << path;
  }
}

TEST(HttpFailure, ConnectionSetUpFailsApartFromTheExchange) {
  // A port that was free a moment ago and has no listener now.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialized, so the port stays 0 and bind lets the kernel choose a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  // Reads back the port the kernel chose. The socket was bound but did not listen, so once it is
  // closed a connection to that port is refused.
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  std::string refusing = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // A listener that answers a TLS handshake with plain HTTP: the TLS set-up fails.
  auto plain = FakeUpstream::start(kAnswerAll);
  ASSERT_TRUE(plain) << plain.error().message();
  // The upstream is started directly and not through Mirror, which would set its own address; here
  // the test needs an https address for a server that speaks plain HTTP.
  std::string not_tls = "https://127.0.0.1:" + std::to_string(plain->port());

  for (const std::string& mirror : {refusing, not_tls}) {
    UpstreamVariable variable(mirror);
    Client client = make_client(kBase);
    Result result = run(client.get("/list=sh600000"));
    ASSERT_FALSE(result) << mirror;
    // A refused TCP connection and a failed TLS handshake must both count as Connect, which tells
    // the caller that the request was not sent.
    EXPECT_EQ(result.error().kind, HttpError::Kind::Connect) << mirror << ": " << result.error().message();
    EXPECT_FALSE(result.error().message().empty());
    EXPECT_NE(result.error().message(), "TimeoutError");
  }
  auto received = plain->requests();
  // A failed read of the record must stop the test here, as it would otherwise be dereferenced on
  // the next line.
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->empty());  // no request was ever sent over the failed set-up
}

// A loopback TLS server with a certificate that no system authority signed:
// a self-signed one for 127.0.0.1, made fresh here. It completes the server
// side of handshakes and records whether a request byte ever arrived.
class UntrustedTlsServer {
 public:
  // Prepares everything before the thread starts: the certificate, then the TLS context, then the
  // listening socket. Once the constructor returns, clients can connect and the port is known.
  UntrustedTlsServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) throw std::runtime_error("cannot make a test certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until an hour from now, so the dates give no reason for a refusal and
    // small clock differences do no harm.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // The issuer is the certificate's own subject, which together with signing by its own key
    // makes it self-signed.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // The names cover the address the client connects to, so the host name check would pass and
    // the missing trust is what remains to refuse the certificate.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    X509_add_ext(cert, san, -1);
    // X509_add_ext stores a copy, so the extension made here is still owned by this function.
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers the names, dates, key and extension; a
    // change made afterwards would invalidate it.
    X509_sign(cert, key, EVP_sha256());
    context_ = SSL_CTX_new(TLS_server_method());
    // The certificate goes in before the key, so that OpenSSL can check that the two match. The
    // context takes its own references, which is why both can be freed right after.
    if (context_ == nullptr || SSL_CTX_use_certificate(context_, cert) != 1 ||
        SSL_CTX_use_PrivateKey(context_, key) != 1) {
      throw std::runtime_error("cannot set up the test TLS server");
    }
    X509_free(cert);
    EVP_PKEY_free(key);

    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is 0 until getsockname fills it in. After listen, the kernel queues connections
    // even if the thread has not yet reached accept.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen for the test TLS server");
    }
    port_ = ntohs(address.sin_port);
    // Started last, since serve uses the context and the listener without a lock and relies on
    // both being set.
    thread_ = std::thread([this] { serve(); });
  }

  // Shutting the listener down first wakes a thread blocked in accept, which closing the
  // descriptor alone would not do on Linux; accept then fails and serve returns.
  ~UntrustedTlsServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Must come before the context is freed, since serve may still be creating or using a session
    // from it.
    thread_.join();
    SSL_CTX_free(context_);
  }

  int port() const { return port_; }
  bool request_arrived() const { return request_arrived_; }

 private:
  // Handles one connection at a time until accept fails, which is how the destructor ends the
  // loop.
  void serve() {
    while (true) {
      int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      // Limits each read to five seconds, so a client that connects and stays silent cannot hold
      // up the thread, and with it the join in the destructor.
      timeval limit{5, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* tls = SSL_new(context_);
      SSL_set_fd(tls, connection);
      char byte;
      // A completed handshake alone does not count: the flag is set only when at least one byte of
      // application data was decrypted after it.
      if (SSL_accept(tls) == 1 && SSL_read(tls, &byte, 1) > 0) request_arrived_ = true;
      // SSL_set_fd does not hand the socket over to the session, so freeing the session leaves it
      // open and it has to be closed separately.
      SSL_free(tls);
      ::close(connection);
    }
  }

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the server thread writes it while the test thread may read it.
  std::atomic<bool> request_arrived_ = false;
  std::thread thread_;
};

// The peer's certificate chain is checked against the system trust store: a
// server whose certificate no system authority signed is refused during the
// handshake, before anything of the request is sent, also on a reused client
// and on a fresh connection.
TEST(HttpFailure, AnUntrustedCertificateIsRefusedBeforeTheRequestIsSent) {
  UntrustedTlsServer server;
  UpstreamVariable variable("https://127.0.0.1:" + std::to_string(server.port()));
  Client client = make_client(kBase);
  // The second request reuses a client whose first handshake failed, so it must not skip the
  // check; the third takes the path that opens a connection of its own.
  for (bool fresh : {false, false, true}) {
    RequestOptions options;
    options.fresh_connection = fresh;
    Result result = run(client.get("/list=sh600000", options));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpError::Kind::Connect);
    // Connect covers other set-up failures as well, so the wording is checked to show that the
    // certificate was the reason.
    EXPECT_NE(result.error().message().find("certificate"), std::string::npos) << result.error().message();
  }
  EXPECT_FALSE(server.request_arrived());
}

// A program links no libcurl: the library (and everything it needs) is loaded
// by the first client, so a command that makes none starts without it.
TEST(HttpClient, LibcurlIsLoadedByTheFirstClientOnly) {
  // RTLD_NOLOAD gives a handle only when the library is already in the process and does not load
  // it, so the probe cannot change what it measures.
  if (::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD) != nullptr)
    GTEST_SKIP() << "an earlier test of this process made a client";
  // Resolving a URL involves the address checks and the variable but no transfer, so it must leave
  // the library unloaded.
  EXPECT_FALSE(effective_url(kBase, "/x").value().empty());
  EXPECT_EQ(::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD), nullptr);
  Client client = make_client(kBase);
  void* loaded = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_NE(loaded, nullptr);
  // A successful probe raises the library's reference count, so that reference is given back here.
  if (loaded != nullptr) ::dlclose(loaded);
}

TEST(HttpFailure, BrokenExchangesAreTransportFailures) {
  Mirror mirror = Mirror::start(R"({"routes": [
    {"method": "GET", "target": "/h/hang-up", "responses": [{"close": true}]},
    {"method": "GET", "target": "/h/garbage", "responses": [{"raw": "NOT HTTP AT ALL\r\n\r\n"}]},
    {"method": "GET", "target": "/h/truncated", "responses": [{"raw": "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n012"}]}]})");
  Client client = make_client("https://h");
  // Three ways to fail after the connection is up: no answer at all, an answer that is not HTTP,
  // and 3 of 10 declared body bytes. None may be reported as Connect, since the request had been
  // sent.
  for (const char* path : {"/hang-up", "/garbage", "/truncated"}) {
    Result result = run(client.get(path));
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().kind, HttpError::Kind::Transport) << path << ": " << result.error().message();
    EXPECT_FALSE(result.error().message().empty()) << path;
  }
  // The client is still usable after each of them.
  EXPECT_EQ(mirror.requests().size(), 3u);
}

TEST(HttpConnection, ReusedByDefaultAndFreshOnRequest) {
  Mirror mirror = Mirror::start(kAnswerAll);
  Client client = make_client(kBase);
  // The second request shares the first one's connection. The third opens its own despite the one
  // kept, and the fourth shows that a fresh connection is not kept for the next request.
  for (bool fresh : {false, false, true, true}) {
    Result result = run(client.get("/x", {.fresh_connection = fresh}));
    ASSERT_TRUE(result) << result.error().message();
  }
  auto requests = mirror.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_NE(requests[2].connection, requests[1].connection);
  EXPECT_NE(requests[3].connection, requests[2].connection);
}

TEST(HttpUpstream, EffectiveUrl) {
  struct Case {
    std::optional<std::string> upstream;
    const char* base;
    const char* path;
    std::optional<std::string> url;  // nullopt: refused with InvalidAddress
  };
  const std::string path = "/list=sh600000";
  const std::vector<Case> cases = {
      {std::nullopt, "https://hq.example.cn", "/list=sh600000", "https://hq.example.cn/list=sh600000"},
      {"", "https://hq.example.cn", "/list=sh600000", "https://hq.example.cn/list=sh600000"},
      {"http://127.0.0.1:41234", "https://hq.example.cn", "/list=sh600000",
       "http://127.0.0.1:41234/hq.example.cn/list=sh600000"},
      {"http://127.0.0.1:41234", "https://www.example.com.cn/base", "/x?y=1&z=",
       "http://127.0.0.1:41234/www.example.com.cn/base/x?y=1&z="},
      {"http://127.0.0.1:41234", "https://h.example:8443", "/x", "http://127.0.0.1:41234/h.example:8443/x"},
      {"http://localhost:9/", "https://h.example", "/x", "http://localhost:9/h.example/x"},
      {"http://127.1.2.3:9/mirror", "https://h.example", "/x", "http://127.1.2.3:9/mirror/h.example/x"},
      {"http://[::1]:9", "https://h.example", "/x", "http://[::1]:9/h.example/x"},
      {"https://mirror.example.org", "https://h.example", "/x", "https://mirror.example.org/h.example/x"},
      // a loopback base is local already
      {"http://127.0.0.1:9", "http://127.0.0.1:7/h", "/x", "http://127.0.0.1:7/h/x"},
      // mirror values that would leave the machine in the clear, or are no address
      {"http://example.com:80", "https://h.example", "/x", std::nullopt},
      {"http://10.0.0.1:9", "https://h.example", "/x", std::nullopt},
      {"http://128.0.0.1:9", "https://h.example", "/x", std::nullopt},
      {"http://127.0.0.256:9", "https://h.example", "/x", std::nullopt},
      {"http://127.0.0.1.evil.example:9", "https://h.example", "/x", std::nullopt},
      {"http://localhost.evil.example:9", "https://h.example", "/x", std::nullopt},
      {"http://user@127.0.0.1:9", "https://h.example", "/x", std::nullopt},
      {"http://[::2]:9", "https://h.example", "/x", std::nullopt},
      {"ftp://127.0.0.1:9", "https://h.example", "/x", std::nullopt},
      {"127.0.0.1:9", "https://h.example", "/x", std::nullopt},
      // bases
      {std::nullopt, "http://hq.example.cn", "/x", std::nullopt},
      {std::nullopt, "https://hq.example.cn/", "/x", std::nullopt},
      {std::nullopt, "hq.example.cn", "/x", std::nullopt},
      {std::nullopt, "https://", "/x", std::nullopt},
      {std::nullopt, "https://h.example?x=1", "/x", std::nullopt},
      {std::nullopt, "https://h.example:99999", "/x", std::nullopt},
      // paths
      {std::nullopt, "https://h.example", "list=x", std::nullopt},
      {std::nullopt, "https://h.example", "", std::nullopt},
      {std::nullopt, "https://h.example", "/a b", std::nullopt},
      {std::nullopt, "https://h.example", "/a#b", std::nullopt},
      {std::nullopt, "https://h.example", "/\xe5\x90\x8d", std::nullopt},
      {std::nullopt, "https://h.example", "/a\r\nX: y", std::nullopt},
  };
  for (const Case& c : cases) {
    // Created anew in each round, so the value of one case is cleared before the next begins.
    UpstreamVariable variable(c.upstream);
    auto url = effective_url(c.base, c.path);
    std::string label = c.upstream.value_or("(unset)") + " " + c.base + " " + c.path;
    if (c.url) {
      ASSERT_TRUE(url) << label << ": " << url.error().message();
      EXPECT_EQ(*url, *c.url) << label;
    } else {
      // The streamed *url is evaluated only if the assertion fails, which is when there is a URL
      // to show.
      ASSERT_FALSE(url) << label << " gave " << *url;
      EXPECT_EQ(url.error().kind, HttpError::Kind::InvalidAddress) << label;
    }
  }
}

TEST(HttpUpstream, ARefusedMirrorStopsTheClientBeforeAnythingIsSent) {
  UpstreamVariable variable("http://192.0.2.1:80");
  // The mirror value is plain HTTP to a host that is not loopback, so creation itself must fail
  // although the base address is valid.
  auto refused = Client::create(kBase, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::InvalidAddress);
  // The error has to name the variable, because the caller's own address is fine and would be a
  // misleading place to look.
  EXPECT_NE(refused.error().message().find("KESTRANE_UPSTREAM"), std::string::npos) << refused.error().message();

  // The variable is read again for every request.
  UpstreamVariable::set(std::nullopt);
  Client client = make_client(kBase);
  // Set after the client was made without a mirror, so the refusal below can come only from
  // reading the variable again at request time.
  UpstreamVariable::set("http://192.0.2.1:80");
  Result result = run(client.get("/x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpError::Kind::InvalidAddress);
}

TEST(HttpClient, RefusesHeadersAndOptionsThatWouldCorruptTheRequest) {
  // A space in the name, an empty name, a line break that would start a second header, and a NUL.
  // The last value needs its explicit length of 3, or it would end at "a".
  for (Headers headers : {Headers{{"Bad Name", "x"}}, Headers{{"", "x"}}, Headers{{"X-Inject", "a\r\nHost: evil"}},
                          Headers{{"X-Nul", std::string("a\0b", 3)}}}) {
    auto client = Client::create(kBase, headers);
    ASSERT_FALSE(client) << headers[0].name;
    EXPECT_EQ(client.error().kind, HttpError::Kind::InvalidRequest);
  }
  Client client = make_client(kBase);
  // No mirror is set here, so these options have to be refused before any connection is tried.
  for (RequestOptions options : {RequestOptions{.timeout = std::chrono::milliseconds(0)},
                                 RequestOptions{.connect_timeout = std::chrono::milliseconds(-1)}}) {
    Result result = run(client.get("/x", options));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpError::Kind::InvalidRequest);
  }
}

TEST(HttpEventLoop, TimersKeepRunningWhileARequestIsInFlight) {
  Mirror mirror = Mirror::start(R"({"routes": [
    {"method": "GET", "target": "/h/slow", "responses": [{"delay_ms": 500, "body": "done"}]}]})");
  Client client = make_client("https://h");
  boost::asio::io_context io;
  // A plain bool is enough: both coroutines run on the one thread that calls io.run, and the
  // request resumes on that executor, not on the worker thread.
  bool finished = false;
  int ticks_in_flight = 0;
  std::optional<Result> result;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        result = co_await client.get("/slow");
        finished = true;
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (!finished) {
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(boost::asio::use_awaitable);
          // Checked again after the wait, since the request may have finished during these 5 ms;
          // such a tick does not count as in flight.
          if (!finished) ++ticks_in_flight;
        }
      },
      boost::asio::detached);
  io.run();
  // Tests two layers: that the coroutine stored a result at all, and that this result is a
  // response and not an error.
  ASSERT_TRUE(result && *result) << (result ? result->error().message() : "no result");
  EXPECT_EQ((*result)->body, "done");
  // If get blocked the loop for its 500 ms, finished would be true before the timer coroutine
  // first ran and the count would stay 0. The exact number depends on scheduling, so any tick is
  // enough.
  EXPECT_GT(ticks_in_flight, 0);
}

TEST(HttpEventLoop, ALoopDestroyedMidRequestIsNeverResumed) {
  Mirror mirror = Mirror::start(R"({"routes": [
    {"method": "GET", "target": "/h/slow", "responses": [{"delay_ms": 3000, "body": "late"}]},
    {"method": "GET", "target": "/h/fast", "responses": [{"body": "fast"}]}]})");
  Client client = make_client("https://h");
  // Declared outside the inner block, like the client, because the coroutine refers to both and
  // they must outlive the loop.
  bool resumed = false;
  {
    // A task left behind when its loop goes away, as when a program's main
    // returns with a request still in flight.
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          (void)co_await client.get("/slow");  // the loop goes away before it ends
          resumed = true;
        },
        boost::asio::detached);
    // Returns without waiting for the transfer. The loop below then waits until the server has
    // recorded the request, so the io_context is destroyed during a transfer and not before it
    // began.
    io.poll();  // runs the task up to the point where it waits for the transfer
    while (mirror.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Transfers run one at a time on the shared worker, so this request gets its turn only after the
  // abandoned one has ended; its success shows that the worker survived.
  Result next = run(client.get("/fast"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->body, "fast");
  // Checked after another full request, which gives a wrongly resumed coroutine time to show
  // itself.
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace tessary::http
