// Reading speed and peak memory of the snapshot reader on a generated snapshot
// of about 128 MB, written to a temporary file (compact and indented JSON).
//
// Reported per benchmark: bytes/s (the reading rate), and the counters
// file_MB, peak_rss_MB (the process's peak resident memory so far, from
// getrusage) and peak_per_file (peak_rss_MB / file_MB). The peak is the
// whole process's, so run one benchmark per process for a clean figure, e.g.
//   snapshot_read_bench --benchmark_filter=BM_LoadAndRead/indented:0

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "orlo/codegen/exchange/snapshot_reader.hpp"

namespace {

constexpr std::size_t target_bytes = 128u << 20;

// A small deterministic generator, so every run reads the same document.
struct Lcg {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  std::uint32_t next(std::uint32_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>((state >> 33) % bound);
  }
};

// Writes the snapshot in pieces, so generating it needs little memory.
class Writer {
 public:
  explicit Writer(std::FILE* file) : file_(file) {}
  ~Writer() { flush(); }
  template <class... Args>
  void put(fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(buffer_), format, std::forward<Args>(args)...);
    if (buffer_.size() > (1u << 20)) flush();
  }
  void flush() {
    std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    buffer_.clear();
  }

 private:
  std::FILE* file_;
  fmt::memory_buffer buffer_;
};

// One transfer per line in the compact form; the indented form puts every
// field on its own line, as a pretty-printing exporter does.
void write_snapshot(const std::filesystem::path& path, bool indented) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  {
    Writer out(file);
    Lcg random;
    const char* nl = indented ? "\n" : "";
    const char* in1 = indented ? "  " : "";
    const char* in2 = indented ? "    " : "";
    const char* in3 = indented ? "      " : "";
    const char* in4 = indented ? "        " : "";
    const char* sp = indented ? " " : "";
    out.put("{{{}{}\"schema_version\":{}4,{}{}\"tile_count\":{}1472,{}{}\"phases\":{}[", nl, in1, sp, nl, in1, sp, nl,
            in1, sp);
    std::size_t approximate = 0;
    std::uint32_t phase = 0;
    while (approximate < target_bytes) {
      out.put("{}{}{}{{{}{}\"phase\":{}{},{}{}\"transfers\":{}[", phase == 0 ? "" : ",", nl, in2, nl, in3, sp, phase,
              nl, in3, sp);
      const std::uint32_t transfers = 200 + random.next(800);
      for (std::uint32_t t = 0; t < transfers; ++t) {
        const bool paired = random.next(4) == 0;
        const std::uint32_t source = random.next(736) * 2;
        const std::uint32_t words = paired ? 2 * (1 + random.next(64)) : 1 + random.next(128);
        out.put("{}{}{}{{\"source\":{}{},{}\"source_addresses\":{}[", t == 0 ? "" : ",", nl, in4, sp, source, sp, sp);
        const std::uint32_t repeats = 1 + random.next(2);
        for (std::uint32_t r = 0; r < repeats; ++r) {
          out.put("{}{}", r == 0 ? "" : ",", 0x40000 + 8 * random.next(0x8000));
        }
        out.put("],{}\"destinations\":{}[", sp, sp);
        const std::uint32_t destinations = 1 + random.next(3);
        for (std::uint32_t d = 0; d < destinations; ++d) {
          out.put("{}[{},{}{}]", d == 0 ? "" : ",", (source + 2 + 2 * d) % 1472, sp, 0x40000 + 8 * random.next(0x8000));
        }
        out.put("],{}\"words\":{}{},{}\"width\":{}\"{}\"}}", sp, sp, words, sp, sp, paired ? "Paired64" : "Word32");
        approximate += indented ? 170 : 120;
      }
      out.put("{}{}]{}{}}}", nl, in3, nl, in2);
      ++phase;
    }
    out.put("{}{}]{}}}{}", nl, in1, nl, nl);
  }
  std::fclose(file);
}

std::filesystem::path snapshot_path(bool indented) {
  return std::filesystem::temp_directory_path() /
         fmt::format("snapshot_read_bench_{}_{}.json", indented ? "indented" : "compact", ::getpid());
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void report(benchmark::State& state, std::size_t file_bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
  const double file_mb = static_cast<double>(file_bytes) / (1024.0 * 1024.0);
  const double peak = peak_rss_mb();
  state.counters["file_MB"] = file_mb;
  state.counters["peak_rss_MB"] = peak;
  state.counters["peak_per_file"] = peak / file_mb;
}

// Loading the file and reading it, as the driver does.
void BM_LoadAndRead(benchmark::State& state) {
  const bool indented = state.range(0) != 0;
  const auto path = snapshot_path(indented);
  write_snapshot(path, indented);
  std::error_code ignored;
  const auto file_bytes = static_cast<std::size_t>(std::filesystem::file_size(path, ignored));
  for (auto _ : state) {
    auto bytes = orlo::codegen::SnapshotBytes::load(path);
    if (!bytes) {
      state.SkipWithError(bytes.error().text.c_str());
      break;
    }
    auto snapshot = orlo::codegen::read_snapshot(*bytes);
    if (!snapshot) {
      state.SkipWithError(snapshot.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(snapshot->phases.data());
  }
  std::filesystem::remove(path, ignored);
  report(state, file_bytes);
}

// Reading alone, from bytes already in memory.
void BM_Read(benchmark::State& state) {
  const bool indented = state.range(0) != 0;
  const auto path = snapshot_path(indented);
  write_snapshot(path, indented);
  auto bytes = orlo::codegen::SnapshotBytes::load(path);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (!bytes) {
    state.SkipWithError(bytes.error().text.c_str());
    return;
  }
  for (auto _ : state) {
    auto snapshot = orlo::codegen::read_snapshot(*bytes);
    if (!snapshot) {
      state.SkipWithError(snapshot.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(snapshot->phases.data());
  }
  report(state, bytes->view().size());
}

BENCHMARK(BM_LoadAndRead)->ArgName("indented")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Read)->ArgName("indented")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
