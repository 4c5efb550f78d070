// Parsing and beautified writing of one generated 20 MB document (nesting, attributes,
// CDATA, references, non-ASCII), by the engine's XML classes and by pugixml on the same
// bytes, as a yardstick for the gameplay data files.
#include <benchmark/benchmark.h>

#include <pugixml.hpp>

#include <string>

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

}  // namespace
