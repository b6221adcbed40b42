// Reading and writing speed of tessary::json beside nlohmann-json on the same
// bytes: a whole-market spot snapshot of about 20 MB and a deeply nested
// document of a few MB. Prints Google Benchmark's table, then a summary of
// MB/s per library.
#include "tessary/json/json.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace kj = tessary::json;

// Deterministic pseudo-random numbers, so every run measures the same bytes.
class Lcg {
 public:
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_ = 0x5EED;
};

// Shortest fixed notation, as the quote pages print their numbers.
void append_number(std::string& out, double d) {
  char buf[64];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed).ptr);
}

void append_fixed(std::string& out, std::uint64_t thousandths) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "\"%llu.%03llu\"", static_cast<unsigned long long>(thousandths / 1000),
                static_cast<unsigned long long>(thousandths % 1000));
  out += buf;
}

struct Document {
  std::string name;
  std::string text;
  std::string description;
};

// A permissioned spot snapshot: eleven provenance keys around `rows`, each
// row an object of twenty string and number members as the quote pages give
// them. A real snapshot has about 5,500 rows (~2 MB); rows are repeated with
// fresh values until the text reaches 20 MB.
Document spot_snapshot() {
  static const char* const names[] = {"浦发银行", "平安银行", "万科Ａ",   "贵州茅台", "中国平安",
                                      "招商银行", "五粮液",   "宁德时代", "格力电器", "比亚迪"};
  constexpr std::size_t target = 20'000'000;
  Lcg rng;
  std::string t;
  t.reserve(target + 4096);
  t += R"({"contract":"kestrane.sina-permissioned-snapshot.v1","provider_id":"sina-finance-permissioned",)"
       R"("source_class":"permissioned-external","source_effective_session":"20240105",)"
       R"("retrieved_at_unix_ms":"1704441600123","attribution":"Data source: Sina Finance public web page",)"
       R"("minimum_delay_minutes":15,"requests_per_minute":30,"rows":[)";
  std::size_t rows = 0;
  while (t.size() < target) {
    if (rows) t += ',';
    std::uint64_t code = 600000 + rows % 400000;
    std::uint64_t price = 1000 + rng.below(200000);  // thousandths
    t += R"({"symbol":")";
    t += rows % 2 ? "sz" : "sh";
    t += std::to_string(code);
    t += R"(","code":")" + std::to_string(code) + R"(","name":")";
    t += names[rng.below(10)];
    t += R"(","trade":)";
    append_fixed(t, price);
    t += R"(,"pricechange":)";
    append_number(t, (static_cast<double>(rng.below(2001)) - 1000) / 100);
    t += R"(,"changepercent":)";
    append_number(t, (static_cast<double>(rng.below(20001)) - 10000) / 1000);
    for (const char* key : {"buy", "sell", "settlement", "open", "high", "low"}) {
      t += ",\"";
      t += key;
      t += "\":";
      append_fixed(t, price + rng.below(500));
    }
    t += R"(,"volume":)" + std::to_string(rng.below(1'000'000'000));
    t += R"(,"amount":)" + std::to_string(rng.below(10'000'000'000));
    t += R"(,"ticktime":"15:00:0)" + std::to_string(rng.below(10)) + "\"";
    t += R"(,"per":)";
    append_number(t, static_cast<double>(rng.below(1'000'000)) / 1000);
    t += R"(,"pb":)";
    append_number(t, static_cast<double>(rng.below(10'000)) / 100);
    t += R"(,"mktcap":)";
    append_number(t, static_cast<double>(rng.below(10'000'000'000)) / 100);
    t += R"(,"nmc":)";
    append_number(t, static_cast<double>(rng.below(10'000'000'000)) / 100);
    t += R"(,"turnoverratio":)";
    append_number(t, static_cast<double>(rng.below(100'000)) / 10000);
    t += '}';
    ++rows;
  }
  t += R"(],"investment_ready":false,"readiness_blockers":["undocumented-web-endpoint","delayed-spot-snapshot",)"
       R"("adjusted-price-history-unavailable","audited-fundamentals-unavailable","announcements-unavailable",)"
       R"("accessibility-and-corporate-actions-unavailable"]})";
  return {"spot", std::move(t),
          std::to_string(rows) + " rows of 20 members (a real snapshot has ~5,500 rows, ~2 MB; rows repeated with "
                                 "fresh values to reach 20 MB)"};
}

// Items nested 1,000 levels deep (objects and arrays in turn, one scalar
// beside each child) inside one outer array: 1,001 levels, below the reader's
// limit of 1,024. Repeated until the text reaches 4 MB.
Document deep_nesting() {
  constexpr int depth = 1000;
  std::string item;
  for (int level = 0; level < depth; ++level) item += level % 2 ? R"(["s",)" : R"({"d":)" + std::to_string(level) + R"(,"n":)";
  item += "0";
  for (int level = depth - 1; level >= 0; --level) item += level % 2 ? "]" : "}";
  constexpr std::size_t target = 4'000'000;
  std::string t = "[";
  std::size_t items = 0;
  while (t.size() < target) {
    if (items++) t += ',';
    t += item;
  }
  t += ']';
  return {"deep", std::move(t), std::to_string(items) + " items nested 1,000 levels deep in one array"};
}

const Document& document(const std::string& name) {
  static const std::vector<Document> docs = {spot_snapshot(), deep_nesting()};
  for (const Document& d : docs)
    if (d.name == name) return d;
  std::abort();
}

void read_kestrane(benchmark::State& state, const char* doc) {
  const std::string& text = document(doc).text;
  for (auto _ : state) {
    auto v = kj::parse(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_nlohmann(benchmark::State& state, const char* doc) {
  const std::string& text = document(doc).text;
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Writers are measured against the size of the document they started from,
// so both libraries are rated on the same bytes.
void write_kestrane(benchmark::State& state, const char* doc, bool indented) {
  const std::string& text = document(doc).text;
  const kj::Value v = *kj::parse(text);
  for (auto _ : state) {
    std::string out = indented ? kj::write_indented(v, 2) : kj::write_compact(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void write_nlohmann(benchmark::State& state, const char* doc, bool indented) {
  const std::string& text = document(doc).text;
  const nlohmann::json v = nlohmann::json::parse(text);
  for (auto _ : state) {
    std::string out = indented ? v.dump(2) : v.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Keeps the console table and collects each benchmark's median MB/s for the
// summary. Everything goes to standard output.
class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(OO_Tabular) {
    SetOutputStream(&std::cout);
    SetErrorStream(&std::cout);
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!single && !median) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) mb_per_s[run.run_name.function_name] = it->second.value / 1e6;
    }
  }
  std::map<std::string, double> mb_per_s;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const char* name : {"spot", "deep"}) {
    const Document& d = document(name);
    auto v = kj::parse(d.text);
    bool same = v && kj::write_compact(*v) == d.text;
    std::cout << name << ": " << d.text.size() << " bytes, " << d.description
              << "; tessary::json compact output equals the input: " << (same ? "yes" : "no") << "\n";
  }
  std::cout << std::flush;

  struct Op {
    const char* label;
    void (*kestrane)(benchmark::State&, const char*, bool);
    void (*nlohmann)(benchmark::State&, const char*, bool);
    bool indented;
  };
  static const Op ops[] = {
      {"read", [](benchmark::State& s, const char* d, bool) { read_kestrane(s, d); },
       [](benchmark::State& s, const char* d, bool) { read_nlohmann(s, d); }, false},
      {"write", write_kestrane, write_nlohmann, false},
      {"write-indented", write_kestrane, write_nlohmann, true},
  };
  std::vector<std::pair<std::string, std::string>> rows;  // label, document
  for (const char* doc : {"spot", "deep"}) {
    for (const Op& op : ops) {
      // Indenting 1,000 levels writes gigabytes of spaces; only the snapshot
      // is written indented.
      if (op.indented && std::string_view(doc) == "deep") continue;
      std::string base = std::string(op.label) + "/" + doc;
      auto k = op.kestrane;
      auto n = op.nlohmann;
      bool indented = op.indented;
      benchmark::RegisterBenchmark((base + "/kestrane").c_str(),
                                   [k, doc, indented](benchmark::State& s) { k(s, doc, indented); })
          ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
      benchmark::RegisterBenchmark((base + "/nlohmann").c_str(),
                                   [n, doc, indented](benchmark::State& s) { n(s, doc, indented); })
          ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
      rows.emplace_back(op.label, doc);
    }
  }

  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-16s %-6s %14s %14s %8s\n", "operation", "doc", "kestrane MB/s", "nlohmann MB/s", "ratio");
  for (const auto& [label, doc] : rows) {
    std::string base = label + "/" + doc;
    auto k = reporter.mb_per_s.find(base + "/kestrane");
    auto n = reporter.mb_per_s.find(base + "/nlohmann");
    if (k == reporter.mb_per_s.end() || n == reporter.mb_per_s.end()) continue;
    std::printf("%-16s %-6s %14.1f %14.1f %7.2fx\n", label.c_str(), doc.c_str(), k->second, n->second,
                k->second / n->second);
  }
  std::fflush(stdout);
  benchmark::Shutdown();
  return 0;
}
