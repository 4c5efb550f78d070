// Parsing and beautified writing of one generated 20 MB document (nesting, attributes,
// CDATA, references, non-ASCII), by the engine's XML classes and by pugixml on the same
// bytes, as a yardstick for the gameplay data files.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Norvale.Xml.Document.h"

using namespace Norvale;

namespace {

const std::string& Document() {
  static const std::string text = [] {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<inventory>\r\n";
    s.reserve(21u << 20);
    unsigned n = 0;
    while (s.size() < (20u << 20)) {
      ++n;
      s += "\t<item id=\"" + std::to_string(n) + "\" name=\"Schwert &amp; Schild \xC3\xBC" + std::to_string(n % 97) +
           "\" weight=\"" + std::to_string(n % 13) + ".25\" flags=\"a &lt; b\">\r\n";
      s += "\t\t<description lang=\"de-de\">Ein gro\xC3\x9F" "es Schwert, &quot;scharf&quot; &amp; alt</description>\r\n";
      s += "\t\t<effects>\r\n";
      for (int k = 0; k < 3; ++k)
        s += "\t\t\t<effect kind=\"" + std::to_string(k) + "\" value=\"" + std::to_string(n * 3 + k) + "\" />\r\n";
      s += "\t\t\t<script><![CDATA[if a < b && c > d then e()]]></script>\r\n";
      s += "\t\t</effects>\r\n\t</item>\r\n";
    }
    s += "</inventory>\r\n";
    return s;
  }();
  return text;
}

const rtl::TBytes& Bytes() {
  static const rtl::TBytes bytes(Document().begin(), Document().end());
  return bytes;
}

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

void NorvaleParse(benchmark::State& state) {
  Bytes();  // the document is made before the clock runs
  for (auto _ : state) {
    TRv_XmlDocument doc;
    doc.loadFromBytes(Bytes());
    benchmark::DoNotOptimize(doc.root());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Bytes().size()));
}
BENCHMARK(NorvaleParse)->Unit(benchmark::kMillisecond);

void PugiParse(benchmark::State& state) {
  Bytes();
  for (auto _ : state) {
    pugi::xml_document doc;
    pugi::xml_parse_result result = doc.load_buffer(Bytes().data(), Bytes().size());
    if (!result) state.SkipWithError("pugixml failed to parse");
    benchmark::DoNotOptimize(doc.first_child());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Bytes().size()));
}
BENCHMARK(PugiParse)->Unit(benchmark::kMillisecond);

void NorvaleWrite(benchmark::State& state) {
  TRv_XmlDocument doc;
  doc.loadFromBytes(Bytes());
  for (auto _ : state) {
    std::string text = doc.saveToString(true);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Bytes().size()));
}
BENCHMARK(NorvaleWrite)->Unit(benchmark::kMillisecond);

void PugiWrite(benchmark::State& state) {
  pugi::xml_document doc;
  doc.load_buffer(Bytes().data(), Bytes().size());
  for (auto _ : state) {
    StringWriter writer;
    doc.save(writer, "\t", pugi::format_default, pugi::encoding_utf8);
    benchmark::DoNotOptimize(writer.out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Bytes().size()));
}
BENCHMARK(PugiWrite)->Unit(benchmark::kMillisecond);

// Page faults of the process so far: on a virtual machine each one is slow, so a parser
// that writes its tree into fresh pages pays for them in its time.
long PageFaults() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

template <class F>
double Milliseconds(F pWork, std::vector<double>* pFaults = nullptr) {
  const long faults = PageFaults();
  const auto start = std::chrono::steady_clock::now();
  pWork();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (pFaults) pFaults->push_back(static_cast<double>(PageFaults() - faults));
  return ms;
}

// Heap bytes in use, mapped chunks included.
std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

double Megabytes(std::size_t pBytes) { return static_cast<double>(pBytes) / (1 << 20); }

double Median(std::vector<double> pValues) {
  std::sort(pValues.begin(), pValues.end());
  return pValues[pValues.size() / 2];
}

// The means of the pairs of rounds (2k, 2k + 1).
std::vector<double> PairMeans(const std::vector<double>& pValues) {
  std::vector<double> means;
  for (std::size_t i = 0; i + 1 < pValues.size(); i += 2) means.push_back((pValues[i] + pValues[i + 1]) / 2);
  return means;
}

// The median over the pairs of rounds of pOwn's sum over pOther's.
double PairRatio(const std::vector<double>& pOwn, const std::vector<double>& pOther) {
  const std::vector<double> own = PairMeans(pOwn), other = PairMeans(pOther);
  std::vector<double> ratios;
  for (std::size_t i = 0; i < own.size(); ++i) ratios.push_back(own[i] / other[i]);
  return Median(ratios);
}

// The two parsers and the two writers take turns, so that a busy machine slows both alike,
// and each pair of rounds lets each library go first once: under the default allocator the
// second of the two often finds the pages that the first has just faulted in and freed, so
// a library always going first would pay for the other's memory too (its writer then looks
// several times slower). The ratio of a pair's sums is fair to both; the median over the
// pairs gives the ratio (the limit is 2 for each).
void RunRounds(const char* pTitle, bool pShowTreeMemory, benchmark::State& state) {
  constexpr int kRounds = 10;
  std::vector<double> ownParse, pugiParse, ownWrite, pugiWrite;
  std::vector<double> ownFaults, pugiFaults, ownWriteFaults, pugiWriteFaults;
  std::size_t ownBytes = 0, pugiBytes = 0;
  Bytes();
  const std::size_t before = HeapInUse();
  TRv_XmlDocument own;
  own.loadFromBytes(Bytes());
  const std::size_t ownMemory = HeapInUse() - before;
  pugi::xml_document pugiDoc;
  pugiDoc.load_buffer(Bytes().data(), Bytes().size());
  const std::size_t pugiMemory = HeapInUse() - before - ownMemory;
  const auto ownParseRound = [&] {
    ownParse.push_back(Milliseconds([] {
      TRv_XmlDocument doc;
      doc.loadFromBytes(Bytes());
      benchmark::DoNotOptimize(doc.root());
    }, &ownFaults));
  };
  const auto pugiParseRound = [&] {
    pugiParse.push_back(Milliseconds([] {
      pugi::xml_document doc;
      doc.load_buffer(Bytes().data(), Bytes().size());
      benchmark::DoNotOptimize(doc.first_child());
    }, &pugiFaults));
  };
  // Both write into a std::string that grows as the text comes, with nothing reserved.
  const auto ownWriteRound = [&] {
    ownWrite.push_back(Milliseconds([&] {
      std::string text = own.saveToString(true);
      benchmark::DoNotOptimize(text.data());
      ownBytes = text.size();
    }, &ownWriteFaults));
  };
  const auto pugiWriteRound = [&] {
    pugiWrite.push_back(Milliseconds([&] {
      StringWriter writer;
      pugiDoc.save(writer, "\t", pugi::format_default, pugi::encoding_utf8);
      benchmark::DoNotOptimize(writer.out.data());
      pugiBytes = writer.out.size();
    }, &pugiWriteFaults));
  };
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      ownParseRound();
      pugiParseRound();
      ownWriteRound();
      pugiWriteRound();
    } else {
      pugiParseRound();
      ownParseRound();
      pugiWriteRound();
      ownWriteRound();
    }
  }
  const double parse = PairRatio(ownParse, pugiParse), write = PairRatio(ownWrite, pugiWrite);
  const auto median = [](const std::vector<double>& pValues) { return Median(PairMeans(pValues)); };
  std::printf("%s\n", pTitle);
  std::printf("parse: %.1f ms against pugixml %.1f ms, ratio %.2f%s\n", median(ownParse), median(pugiParse), parse,
              parse <= 2 ? "" : "  ABOVE THE LIMIT");
  std::printf("write: %.1f ms against pugixml %.1f ms, ratio %.2f%s\n", median(ownWrite), median(pugiWrite), write,
              write <= 2 ? "" : "  ABOVE THE LIMIT");
  // The first round maps the memory the later ones may reuse.
  std::printf("page faults per parse: %.0f against pugixml %.0f (first round %.0f against %.0f)\n", median(ownFaults),
              median(pugiFaults), ownFaults.front(), pugiFaults.front());
  std::printf("page faults per write: %.0f against pugixml %.0f (first round %.0f against %.0f)\n",
              median(ownWriteFaults), median(pugiWriteFaults), ownWriteFaults.front(), pugiWriteFaults.front());
  // The engine's lines end in CR LF, pugixml's in LF.
  std::printf("written: %zu bytes against pugixml %zu\n", ownBytes, pugiBytes);
  // Only where nothing is held from an earlier load: the blocks the engine keeps for its next
  // load already count as in use before a later measurement, which would read too small.
  if (pShowTreeMemory)
    std::printf("memory of the loaded tree: %.1f MB against pugixml %.1f MB (document %.1f MB)\n",
                Megabytes(ownMemory), Megabytes(pugiMemory), Megabytes(Bytes().size()));
  state.counters["parse_ratio"] = parse;
  state.counters["write_ratio"] = write;
}

// As a program runs: the allocator gives large freed blocks back to the system, and a new
// page costs a fault (dear on a virtual machine), whichever library touches it.
void Ratios(benchmark::State& state) {
  for (auto _ : state) RunRounds("default allocator:", true, state);
}
BENCHMARK(Ratios)->Unit(benchmark::kMillisecond)->Iterations(1);

// With freed memory kept by the process and no block mapped on its own, every round finds
// its memory mapped already: the figures show the work of the two libraries without the
// faults. Registered last, since the setting cannot be undone for the benchmarks after it.
void RatiosKeptMemory(benchmark::State& state) {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  for (auto _ : state) RunRounds("freed memory kept:", false, state);
}
BENCHMARK(RatiosKeptMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
