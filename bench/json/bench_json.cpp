// Reading and writing speed of tessary::json beside RapidJSON (numbers read
// with full precision, as tessary::json reads them) and nlohmann-json, on
// the same bytes: the 20 MB spot snapshot, synthetic twitter, citm_catalog
// and canada documents, and a deeply nested one (bench/json/documents.hpp).
//
// First, each document is read once in a fresh process by each library (the
// way a program reads the one document it was given: the allocator has seen
// nothing yet, so page faults count), nine times in turn, and the median time
// and the growth of the resident set while the value is alive (the DOM's
// resident size) are printed beside the input's size. Then Google
// Benchmark's table of repeated reads and writes in this process (nine
// repetitions of each, the libraries' in random turn), and a summary of the
// median MB/s per library.
//
//   bench_json                          everything above
//   bench_json --fresh LIBRARY FILE     one fresh-process read (internal):
//                                       prints milliseconds, resident bytes
//                                       added and minor page faults
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/json/documents.hpp"
#include "tessary/fs/fs.hpp"
#include "tessary/json/json.hpp"
#include "tests/support/support.hpp"

namespace {

namespace kj = tessary::json;
using bench_json::Document;
using Clock = std::chrono::steady_clock;

constexpr unsigned kRapidFlags = rapidjson::kParseFullPrecisionFlag;
constexpr int kFreshRuns = 9;

[[noreturn]] void fail(const std::string& what) {
  std::printf("bench_json failed: %s\n", what.c_str());
  std::fflush(stdout);
  std::abort();
}

// ---- One read in a fresh process ---------------------------------------------

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The whole file in one allocation of its exact size, so that the allocator
// holds no freed memory that the reader could reuse unseen.
std::string read_exactly(const std::string& file) {
  auto fd = tessary::fs::open_file(file, O_RDONLY);
  struct stat info {};
  if (!fd || ::fstat(fd->get(), &info) != 0) fail("cannot open " + file);
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd->get(), text.data() + done, text.size() - done);
    if (n <= 0) fail("cannot read " + file);
    done += static_cast<std::size_t>(n);
  }
  return text;
}

int fresh_read(std::string_view library, const std::string& file) {
  const std::string text = read_exactly(file);
  const std::size_t rss_before = resident_bytes();
  const long faults_before = minor_faults();
  const auto start = Clock::now();
  double ms = 0;
  std::size_t rss_after = 0;
  long faults_after = 0;
  // The value stays alive while the resident set is read.
  auto measure = [&] {
    ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    faults_after = minor_faults();
    rss_after = resident_bytes();
  };
  if (library == "kestrane") {
    auto v = kj::parse(text);
    measure();
    if (!v) fail("tessary::json refused " + file);
  } else if (library == "rapidjson") {
    rapidjson::Document d;
    d.Parse<kRapidFlags>(text.data(), text.size());
    measure();
    if (d.HasParseError()) fail("RapidJSON refused " + file);
  } else {
    fail("unknown library " + std::string(library));
  }
  std::printf("%.4f %zu %ld\n", ms, rss_after - rss_before, faults_after - faults_before);
  return 0;
}

struct FreshFigure {
  double ms = 0;
  double resident = 0;  // bytes
  double faults = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs every fresh-process read, the libraries in turn, and returns the
// medians per document and library.
std::map<std::pair<std::string, std::string>, FreshFigure> fresh_figures(
    const std::vector<std::pair<std::string, std::string>>& files) {
  std::map<std::pair<std::string, std::string>, std::vector<FreshFigure>> runs;
  for (int run = 0; run < kFreshRuns; ++run) {
    for (const auto& [doc, file] : files) {
      for (const char* library : {"kestrane", "rapidjson"}) {
        auto r = tests::support::run_program("/proc/self/exe", {"--fresh", library, file});
        if (!r.exited || r.exit_code != 0) fail("fresh read of " + doc + " by " + library + ": " + r.out);
        FreshFigure f;
        std::istringstream in(r.out);
        if (!(in >> f.ms >> f.resident >> f.faults)) fail("fresh read printed " + r.out);
        runs[{doc, library}].push_back(f);
      }
    }
  }
  std::map<std::pair<std::string, std::string>, FreshFigure> out;
  for (const auto& [key, list] : runs) {
    std::vector<double> ms, resident, faults;
    for (const FreshFigure& f : list) {
      ms.push_back(f.ms);
      resident.push_back(f.resident);
      faults.push_back(f.faults);
    }
    out[key] = {median(ms), median(resident), median(faults)};
  }
  return out;
}

// ---- Repeated reads and writes in this process -----------------------------

const Document& document(const std::string& name) {
  static const std::vector<Document> docs = [] {
    std::vector<Document> out;
    for (const std::string& n : bench_json::document_names()) out.push_back(bench_json::make_document(n));
    return out;
  }();
  for (const Document& d : docs)
    if (d.name == name) return d;
  std::abort();
}

void read_kestrane(benchmark::State& state, const std::string& doc) {
  const std::string& text = document(doc).text;
  for (auto _ : state) {
    auto v = kj::parse(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_rapidjson(benchmark::State& state, const std::string& doc) {
  const std::string& text = document(doc).text;
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<kRapidFlags>(text.data(), text.size());
    if (d.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_nlohmann(benchmark::State& state, const std::string& doc) {
  const std::string& text = document(doc).text;
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Writers are measured against the size of the document they started from,
// so every library is rated on the same bytes.
void write_kestrane(benchmark::State& state, const std::string& doc, bool indented) {
  const std::string& text = document(doc).text;
  const auto v = kj::parse(text);
  if (!v) fail("parse of " + doc);
  for (auto _ : state) {
    std::string out = indented ? kj::write_indented(*v, 2) : kj::write_compact(*v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void write_rapidjson(benchmark::State& state, const std::string& doc, bool indented) {
  const std::string& text = document(doc).text;
  rapidjson::Document d;
  d.Parse<kRapidFlags>(text.data(), text.size());
  for (auto _ : state) {
    rapidjson::StringBuffer out;
    if (indented) {
      rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(out);
      writer.SetIndent(' ', 2);
      d.Accept(writer);
    } else {
      rapidjson::Writer<rapidjson::StringBuffer> writer(out);
      d.Accept(writer);
    }
    benchmark::DoNotOptimize(out.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void write_nlohmann(benchmark::State& state, const std::string& doc, bool indented) {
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

// What the reader makes of a document: whether it reads it, and whether
// writing the value in the document's own layout gives its bytes back (the
// generators write the compact layout, or the indented one for twitter and
// citm; canada's 17-digit numbers are written again in their shortest form).
void describe(const Document& d) {
  auto v = kj::parse(d.text);
  std::string same = "no";
  if (v) {
    const std::string compact = kj::write_compact(*v);
    if (compact == d.text || kj::write_indented(*v, d.name == "citm" ? 4 : 2) == d.text) {
      same = "yes";
    } else {
      auto again = kj::parse(compact);
      if (again && *again == *v) same = "no, but it reads back as the same value";
    }
  }
  std::printf("%-9s %10zu bytes  %s; read: %s; written again byte for byte: %s\n", d.name.c_str(), d.text.size(),
              d.description.c_str(), v ? "yes" : "no", same.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--fresh") return fresh_read(argv[2], argv[3]);
  // The libraries' repetitions run in turn, in random order, so that a
  // change in the machine's load falls on all of them alike. Flags given on
  // the command line come after, and win.
  std::vector<char*> args = {argv[0], const_cast<char*>("--benchmark_enable_random_interleaving=true")};
  args.insert(args.end(), argv + 1, argv + argc);
  int arg_count = static_cast<int>(args.size());
  benchmark::Initialize(&arg_count, args.data());

  for (const std::string& name : bench_json::document_names()) describe(document(name));
  std::fflush(stdout);

  // ---- fresh processes
  const std::vector<std::string> fresh_docs = {"snapshot", "twitter", "citm", "canada"};
  tests::support::TempDir dir;
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& name : fresh_docs) {
    const std::string path = (dir / (name + ".json")).string();
    if (!tessary::fs::write_file_atomic(path, document(name).text, 0644)) fail("cannot write " + path);
    files.emplace_back(name, path);
  }
  const auto fresh = fresh_figures(files);
  std::printf("\nOne read in a fresh process, median of %d (speed: RapidJSON's time over tessary::json's; "
              "DOM: resident set added while the value lives, over the input's size)\n",
              kFreshRuns);
  std::printf("%-9s %9s %12s %13s %7s %13s %14s %15s %16s\n", "doc", "input MB", "kestrane ms", "rapidjson ms",
              "speed", "kestrane DOM", "rapidjson DOM", "kestrane faults", "rapidjson faults");
  for (const std::string& name : fresh_docs) {
    const double size = static_cast<double>(document(name).text.size());
    const FreshFigure& k = fresh.at({name, "kestrane"});
    const FreshFigure& r = fresh.at({name, "rapidjson"});
    std::printf("%-9s %9.2f %12.2f %13.2f %6.2fx %12.2fx %13.2fx %15.0f %16.0f\n", name.c_str(), size / 1e6, k.ms,
                r.ms, r.ms / k.ms, k.resident / size, r.resident / size, k.faults, r.faults);
  }
  std::printf("\n");
  std::fflush(stdout);

  // ---- repeated, in this process
  struct Library {
    const char* name;
    void (*read)(benchmark::State&, const std::string&);
    void (*write)(benchmark::State&, const std::string&, bool);
  };
  static const Library libraries[] = {{"kestrane", read_kestrane, write_kestrane},
                                      {"rapidjson", read_rapidjson, write_rapidjson},
                                      {"nlohmann", read_nlohmann, write_nlohmann}};
  std::vector<std::string> rows;  // "operation/document"
  auto add = [&](const std::string& op, const std::string& doc) {
    const std::string base = op + "/" + doc;
    for (const Library& lib : libraries) {
      benchmark::RegisterBenchmark((base + "/" + lib.name).c_str(), [lib, op, doc](benchmark::State& s) {
        if (op == "read") {
          lib.read(s, doc);
        } else {
          lib.write(s, doc, op == "write-indented");
        }
      })->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
    }
    rows.push_back(base);
  };
  for (const std::string& doc : bench_json::document_names()) add("read", doc);
  for (const char* doc : {"snapshot", "deep"}) add("write", doc);
  // Indenting 1,000 levels writes gigabytes of spaces; only the snapshot is
  // written indented.
  add("write-indented", "snapshot");

  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nRepeated in one process (MB/s of the document's input size)\n");
  std::printf("%-24s %14s %15s %14s %12s %12s\n", "operation", "kestrane MB/s", "rapidjson MB/s", "nlohmann MB/s",
              "vs rapidjson", "vs nlohmann");
  for (const std::string& base : rows) {
    auto find = [&](const char* lib) {
      auto it = reporter.mb_per_s.find(base + "/" + lib);
      return it == reporter.mb_per_s.end() ? 0.0 : it->second;
    };
    const double k = find("kestrane"), r = find("rapidjson"), n = find("nlohmann");
    if (k == 0 || r == 0 || n == 0) continue;
    std::printf("%-24s %14.1f %15.1f %14.1f %11.2fx %11.2fx\n", base.c_str(), k, r, n, k / r, k / n);
  }
  std::fflush(stdout);
  benchmark::Shutdown();
  return 0;
}
