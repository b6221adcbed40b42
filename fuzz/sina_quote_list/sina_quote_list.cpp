// The Sina quote list (hq.sinajs.cn) over any bytes. Oracles: the security
// name is never read, so a body whose names are all replaced decodes alike,
// failure text included; every quote holds a valid symbol and market fields
// of strict UTF-8 free of the separators; and a quote written back as a line
// of its own decodes to the same quote.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ashare/evidence/evidence.hpp"
#include "ashare/sina_provider/sina_provider.hpp"
#include "fuzz/fuzz.hpp"
#include "tessary/text/text.hpp"

namespace sina = ashare::sina_provider;
using fuzz::check;

namespace {

// Each line's name (from its "=" to the first "," after it) as "N".
std::string renamed(std::string_view body) {
  std::string out;
  std::size_t start = 0;
  while (start <= body.size()) {
    const std::size_t lf = body.find('\n', start);
    const std::string_view line = body.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    const std::size_t assignment = line.find('=');
    const std::size_t name_end = assignment == std::string_view::npos ? assignment : line.find(',', assignment + 1);
    if (name_end == std::string_view::npos) {
      out.append(line);
    } else {
      out.append(line.substr(0, assignment + 1)).append("N").append(line.substr(name_end));
    }
    if (lf == std::string_view::npos) break;
    out.push_back('\n');
    start = lf + 1;
  }
  return out;
}

bool clean_field(const std::string& field) {
  return tessary::text::valid_utf8(field) && field.find_first_of("\",\n") == std::string::npos;
}

std::string line_of(const sina::SinaAggregatedQuote& q) {
  std::string fields[31];
  for (auto& f : fields) f = "0";
  fields[0] = q.open;
  fields[1] = q.previous_close;
  fields[2] = q.close;
  fields[3] = q.high;
  fields[4] = q.low;
  fields[7] = q.volume;
  fields[8] = q.amount;
  fields[29] = q.session;
  fields[30] = q.quote_time;
  std::string line = "var hq_str_" + q.symbol + "=\"\xC6\xD6\xB7\xA2";
  for (const auto& f : fields) line += "," + f;
  return line + ",00\";";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto quotes = sina::decode_sina_aggregate_quotes(body);

  const auto same_without_names = sina::decode_sina_aggregate_quotes(renamed(body));
  check(same_without_names.has_value() == quotes.has_value());
  if (!quotes) {
    check(same_without_names.error() == quotes.error());
    return 0;
  }
  check(*same_without_names == *quotes);

  std::size_t lines = 1;
  for (char c : body) lines += c == '\n';
  check(quotes->size() <= lines);
  for (const auto& q : *quotes) {
    check(ashare::evidence::valid_symbol(q.symbol));
    for (const std::string* field : {&q.session, &q.quote_time, &q.open, &q.previous_close, &q.close, &q.high, &q.low,
                                     &q.volume, &q.amount}) {
      check(clean_field(*field) && !fuzz::blank(*field));
    }
    const auto again = sina::decode_sina_aggregate_quotes(line_of(q));
    check(again.has_value() && again->size() == 1 && again->front() == q);
  }
  return 0;
}
