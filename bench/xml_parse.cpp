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

// Freed memory stays with the process, so that every round of either parser finds its
// memory already mapped: otherwise the time depends mostly on how the allocator happened
// to give pages back to the system between rounds (on a virtual machine each new page is
// expensive), not on the parser.
const bool kKeepFreedMemory = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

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

// The two parsers and the two writers take turns, so that a busy machine slows both alike;
// the medians of the rounds give the ratios (the limit is 2 for each).
void Ratios(benchmark::State& state) {
  constexpr int kRounds = 9;
  std::vector<double> ownParse, pugiParse, ownWrite, pugiWrite;
  std::vector<double> ownFaults, pugiFaults;
  Bytes();
  const std::size_t before = HeapInUse();
  TRv_XmlDocument own;
  own.loadFromBytes(Bytes());
  const std::size_t ownMemory = HeapInUse() - before;
  pugi::xml_document pugiDoc;
  pugiDoc.load_buffer(Bytes().data(), Bytes().size());
  const std::size_t pugiMemory = HeapInUse() - before - ownMemory;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      ownParse.push_back(Milliseconds([] {
        TRv_XmlDocument doc;
        doc.loadFromBytes(Bytes());
        benchmark::DoNotOptimize(doc.root());
      }, &ownFaults));
      pugiParse.push_back(Milliseconds([] {
        pugi::xml_document doc;
        doc.load_buffer(Bytes().data(), Bytes().size());
        benchmark::DoNotOptimize(doc.first_child());
      }, &pugiFaults));
      ownWrite.push_back(Milliseconds([&] {
        std::string text = own.saveToString(true);
        benchmark::DoNotOptimize(text.data());
      }));
      pugiWrite.push_back(Milliseconds([&] {
        StringWriter writer;
        pugiDoc.save(writer, "\t", pugi::format_default, pugi::encoding_utf8);
        benchmark::DoNotOptimize(writer.out.data());
      }));
    }
  }
  const double parse = Median(ownParse) / Median(pugiParse), write = Median(ownWrite) / Median(pugiWrite);
  std::printf("parse: %.1f ms against pugixml %.1f ms, ratio %.2f%s\n", Median(ownParse), Median(pugiParse), parse,
              parse <= 2 ? "" : "  ABOVE THE LIMIT");
  std::printf("write: %.1f ms against pugixml %.1f ms, ratio %.2f%s\n", Median(ownWrite), Median(pugiWrite), write,
              write <= 2 ? "" : "  ABOVE THE LIMIT");
  // The first round maps the memory the later ones reuse; the median is what a parse pays.
  std::printf("page faults per parse: %.0f against pugixml %.0f (first round %.0f against %.0f)\n", Median(ownFaults),
              Median(pugiFaults), ownFaults.front(), pugiFaults.front());
  std::printf("memory of the loaded tree: %.1f MB against pugixml %.1f MB (document %.1f MB)\n", Megabytes(ownMemory),
              Megabytes(pugiMemory), Megabytes(Bytes().size()));
  state.counters["parse_ratio"] = parse;
  state.counters["write_ratio"] = write;
}
BENCHMARK(Ratios)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
