// The regime normalisers over outside bodies. An input beginning with "k" is
// a K-line body (after that byte): its bars become the benchmark and an
// industry index measured against itself, cut at a session taken from the
// bars. Any other input is a spot page whose rows are counted for breadth.
// Checked against what must hold whatever the bytes: kept bars parse and
// ascend up to the cut-off, the average window never exceeds 60, an index
// against itself moves exactly as its benchmark, the breadth counts add up,
// shares lie in [0, 1], completeness is exactly an empty missing list, and the
// digests are those of the kept data.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ashare/evidence/evidence.hpp"
#include "ashare/regime_provider/regime_provider.hpp"
#include "tessary/text/text.hpp"

namespace rp = ashare::regime_provider;
namespace sina = ashare::sina_provider;

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

void check_share(const std::optional<double>& share) {
  if (share) check(*share >= 0 && *share <= 1);
}

void kline(std::string_view body) {
  auto fetched = sina::decode_sina_daily_history(body);
  if (!fetched) return;
  // A cut-off inside the history drops the bars after it unchecked.
  const std::string through = (*fetched)[fetched->size() / 2].day;
  auto benchmark = rp::normalize_csi_all_share_history(through, 1, 30, *fetched);
  if (!benchmark) return;
  const auto& bars = benchmark->bars;
  check(!bars.empty() && ashare::evidence::session_date_form(bars.back().session));
  for (std::size_t i = 0; i < bars.size(); ++i) {
    check(tessary::text::compare_text(bars[i].session, through) <= 0);
    check(rp::parse_positive_number(bars[i].close).has_value());
    check(rp::parse_nonnegative_number(bars[i].volume).has_value());
    if (i > 0) check(tessary::text::compare_text(bars[i - 1].session, bars[i].session) < 0);
  }
  check(benchmark->average_60d_inputs.size() <= 60);
  check(benchmark->average_60d.has_value() == (benchmark->average_60d_inputs.size() == 60));
  check(benchmark->completeness.component_complete == benchmark->completeness.missing_components.empty());
  check(benchmark->provenance.source_digest == rp::history_digest(rp::benchmark_symbol, bars));

  const auto row = rp::csi_industry_index_catalog()[0];
  auto industry = rp::normalize_industry_history(row, through, 1, 30, *fetched, bars);
  check(industry.has_value() && industry->bars == bars);
  check(!industry->completeness.component_complete);
  // Against itself: the same bars bound both windows.
  auto moves_alike = [](const std::optional<double>& own, const std::optional<double>& against,
                        const std::optional<double>& relative) {
    check(own.has_value() == against.has_value() && own.has_value() == relative.has_value());
    if (own && std::isfinite(*own)) check(*own == *against && *relative == 0);
  };
  moves_alike(industry->return_20d, industry->benchmark_return_20d, industry->relative_return_20d);
  moves_alike(industry->return_60d, industry->benchmark_return_60d, industry->relative_return_60d);
}

void spot(std::string_view body) {
  auto rows = sina::decode_sina_quote_page(body);
  if (!rows) return;
  auto breadth = rp::normalize_full_market_breadth("2024-12-20", 1, 30, true, *rows);
  if (rows->empty()) {
    check(!breadth.has_value());
    return;
  }
  check(breadth.has_value());
  check(breadth->rows_observed == static_cast<std::int32_t>(rows->size()));
  check(breadth->advancing + breadth->declining + breadth->unchanged == breadth->priced_rows);
  check(breadth->priced_rows <= breadth->valid_identity_rows);
  check(breadth->valid_identity_rows <= breadth->rows_observed);
  check(breadth->missing_or_unpriced == breadth->rows_observed - breadth->priced_rows);
  check_share(breadth->advancing_share_of_directional);
  check_share(breadth->advancing_share_of_priced);
  check(breadth->advancing_share_of_directional.has_value() == (breadth->advancing + breadth->declining > 0));
  check(breadth->completeness.component_complete == breadth->completeness.missing_components.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!input.empty() && input.front() == 'k') {
    kline(input.substr(1));
  } else {
    spot(input);
  }
  return 0;
}
