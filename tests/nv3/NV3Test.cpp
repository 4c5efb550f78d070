// NV3 model files: the header bytes of each writer's settings and the zlib header of each
// compression level, bodies read back in every format (a gzip wrapper too), the body
// checked with Debian's python3 (zlib and python3-bson), the failures of a read, names
// outside ASCII, and the provisional ids, also of reads on two threads at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Norvale.AssetsManager.h"
#include "Norvale.JSON.h"
#include "Norvale.Loader.h"
#include "Norvale.NV3.Exporter.h"
#include "Norvale.NV3.Loader.h"
#include "Norvale.NV3.Types.h"
#include "common/TestSupport.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "rtl/ZLib.h"

using namespace Norvale;
using nvtest::MessageOf;

namespace {

// A folder from a build definition; it holds check_nv3.py, run by the python test below.
const std::filesystem::path kDir = NV_FORMATS_TEST_DIR;

// Sets up the assets manager before the NV3 formats for the whole program and tears them down in
// the reverse order.
struct TNV3Environment : testing::Environment {
  void SetUp() override {
    InitializeAssetsManager();
    InitializeNV3Formats();
  }
  void TearDown() override {
    FinalizeNV3Formats();
    FinalizeAssetsManager();
  }
};
[[maybe_unused]] testing::Environment* const GEnvironment = testing::AddGlobalTestEnvironment(new TNV3Environment);

// A small model: a mesh of one triangle with a material, and properties of every kind.
rtl::TOwned<TModelDef> GoldenModel(const std::string& AName = "golden") {
  rtl::TOwned<TModelDef> model(rtl::Create<TModelDef>());
  model->SetId(AName);
  model->SetFilename("golden.nv3");
  auto* mesh = rtl::Create<TMeshDef>(model.get());
  mesh->SetId(AName + "_mesh");
  std::vector<TVertexData> vertices(3);
  vertices[0].Position = {0, 0, 0};
  vertices[1].Position = {1, 0, 0};
  vertices[2].Position = {0, 1, 0.5f};
  // Every vertex gets the same single pair of texture coordinates.
  for (TVertexData& v : vertices) v.TexCoords = {{0.25f, 0.75f}};
  mesh->AddVertices(vertices, 0, 3);
  mesh->AddIndices(std::vector<TTriangleIndex>{{0, 1, 2}}, 0, 1, 0);
  model->AddMesh(mesh);
  // The three properties carry a bool, a double and a string, so each format must keep every kind.
  model->Properties().AddOrSetValue("Wireframe", rtl::TValue::From<bool>(true));
  model->Properties().AddOrSetValue("Scale", rtl::TValue::From<double>(0.1));
  model->Properties().AddOrSetValue("Label", rtl::TValue::From<std::string>("box"));
  return model;
}

// Copies only the first Size() bytes, so the result is exactly what was written, whatever the
// buffer's own length.
std::string Bytes(rtl::TBytesStream& AStream) {
  return std::string(AStream.Bytes().begin(), AStream.Bytes().begin() + AStream.Size());
}

// A fresh exporter per call, so each file carries its own timestamp; tests comparing two such
// files compare only from byte 32 on.
std::string Save(TModelDef* AModel, TNorvaleNV3Format AFormat, TNorvaleNV3Options AOptions) {
  TNorvaleNV3Exporter exporter;
  exporter.SetFormat(AFormat);
  exporter.SetOptions(AOptions);
  rtl::TBytesStream stream;
  exporter.SaveToStream(AModel, &stream);
  return Bytes(stream);
}

// The read gets no package and no asset, so it yields a standalone definition the caller owns.
rtl::TOwned<TModelDef> Load(const std::string& ABytes, const std::string& APath = "x.nv3") {
  rtl::TBytesStream stream(rtl::TBytes(ABytes.begin(), ABytes.end()));
  return rtl::TOwned<TModelDef>(TNorvaleLoader::GetLoaderByExtension(".nv3")->LoadModelDefFromStream(
      &stream, TNorvaleLoadOptions::Create(APath, nullptr, nullptr)));
}

// A file of a header with these format and option bits and the given body bytes.
std::string File(std::uint32_t AFormat, std::uint8_t AOptions, const std::string& ABody) {
  // Create gives a valid tag and version; format and options are then overwritten with raw
  // numbers, so a test can write values the enums lack, such as format 2. The header is copied
  // byte for byte, so the body starts at sizeof(header).
  TNorvaleNV3Header header = TNorvaleNV3Header::Create(false, TNorvaleNV3Format::JSONFormat);
  header.Format = AFormat;
  header.Options = AOptions;
  return std::string(reinterpret_cast<const char*>(&header), sizeof(header)) + ABody;
}

// The cast to unsigned char keeps bytes of 0x80 and above from turning negative, so 0x9C compares
// as 156.
unsigned Byte(const std::string& ABytes, std::size_t AIndex) { return static_cast<unsigned char>(ABytes.at(AIndex)); }

TEST(NV3Header, TheWritersSettingsInTheirBytes) {
  auto model = GoldenModel();
  struct TCase {
    const char* Writer;
    TNorvaleNV3Format Format;
    TNorvaleNV3Options Options;
    unsigned FormatByte, OptionsByte;
  };
  TNorvaleNV3Exporter created;
  // Format byte 1 is JSON and 0 is BSON; option byte 2 is Zipped alone, and the exporter as
  // created writes JSON with option byte 4.
  const TCase cases[] = {
      {"exporter as created", created.Format(), created.Options(), 1, 4},
      {"model binary data", TNorvaleNV3Format::BSONFormat, {TNorvaleNV3Option::Zipped}, 0, 2},
      {"package asset", TNorvaleNV3Format::JSONFormat, {}, 1, 0},
  };
  for (const TCase& c : cases) {
    const std::string bytes = Save(model.get(), c.Format, c.Options);
    // More than 32 bytes means a body follows the header.
    ASSERT_GT(bytes.size(), 32u) << c.Writer;
    // The header: a 12-byte tag padded with NULs, the version 4 as a little-endian 32-bit word at
    // 12, an 8-byte double timestamp at 16, then format at 24 and options at 28, each a 32-bit
    // word whose upper three bytes are zero.
    EXPECT_EQ(bytes.substr(0, 12), std::string("Norvale3D \0\0", 12)) << c.Writer;
    EXPECT_EQ(bytes.substr(12, 4), std::string("\4\0\0\0", 4)) << c.Writer;
    EXPECT_EQ(Byte(bytes, 24), c.FormatByte) << c.Writer;
    EXPECT_EQ(bytes.substr(25, 3), std::string(3, '\0')) << c.Writer;
    EXPECT_EQ(Byte(bytes, 28), c.OptionsByte) << c.Writer;
    EXPECT_EQ(bytes.substr(29, 3), std::string(3, '\0')) << c.Writer;
    double stamp = 0;
    // memcpy reads the double from an offset that need not be aligned for it.
    std::memcpy(&stamp, bytes.data() + 16, 8);
    EXPECT_GT(stamp, 40000.0) << c.Writer;  // a date after 2009
  }
  // The exporter's timestamp is taken once: every file carries it.
  rtl::TBytesStream a, b;
  created.SaveToStream(model.get(), &a);
  created.SaveToStream(model.get(), &b);
  EXPECT_EQ(Bytes(a).substr(16, 8), Bytes(b).substr(16, 8));
  // Indented JSON with four blanks.
  EXPECT_NE(Bytes(a).find("\r\n    \"Type\""), std::string::npos);
}

TEST(NV3Header, CompressionBitsChooseTheZlibLevel) {
  auto model = GoldenModel();
  using O = TNorvaleNV3Option;
  struct TCase {
    TNorvaleNV3Options Options;
    unsigned Second;
  };
  // The second zlib byte after 0x78 follows the level; with FastestCompression and MaxCompression
  // both set the fastest wins, so the third case matches the second.
  const TCase cases[] = {
      {{O::Zipped}, 0x9C},
      {{O::Zipped, O::FastestCompression}, 0x01},
      {{O::Zipped, O::FastestCompression, O::MaxCompression}, 0x01},
      {{O::Zipped, O::MaxCompression}, 0xDA},
  };
  for (const TCase& c : cases) {
    const std::string bytes = Save(model.get(), TNorvaleNV3Format::BSONFormat, c.Options);
    // Byte 32 is the first body byte, where the zlib stream begins.
    EXPECT_EQ(Byte(bytes, 32), 0x78u) << c.Options.Mask();
    EXPECT_EQ(Byte(bytes, 33), c.Second) << c.Options.Mask();
    EXPECT_EQ(Load(bytes)->Id(), "golden");
  }
  // Beautified changes nothing in a BSON body.
  std::string plain = Save(model.get(), TNorvaleNV3Format::BSONFormat, {});
  std::string beautified = Save(model.get(), TNorvaleNV3Format::BSONFormat, {O::Beautified});
  // Each Save uses its own exporter, so the headers differ at least in the options byte; only the
  // bodies from byte 32 are compared.
  EXPECT_EQ(plain.substr(32), beautified.substr(32));
}

TEST(NV3Read, EveryFormatReadsBackTheSameDocument) {
  auto model = GoldenModel();
  // What a document read straight into a definition writes again (its metadata repeats
  // keys once read).
  TModelDef direct;
  direct.FromJSON(model->ToJSON().get());
  // Every format's read must write exactly this text.
  const std::string expected = direct.ToJSON()->ToString();
  using O = TNorvaleNV3Option;
  // Both formats, with and without compression, with Beautified combined with Zipped for JSON.
  const std::vector<std::pair<TNorvaleNV3Format, TNorvaleNV3Options>> settings{
      {TNorvaleNV3Format::JSONFormat, {}},
      {TNorvaleNV3Format::JSONFormat, {O::Beautified}},
      {TNorvaleNV3Format::JSONFormat, {O::Zipped, O::Beautified}},
      {TNorvaleNV3Format::BSONFormat, {}},
      {TNorvaleNV3Format::BSONFormat, {O::Zipped}},
  };
  for (const auto& [format, options] : settings) {
    auto read = Load(Save(model.get(), format, options));
    // The file name is taken from the source model so the comparison rests on the document alone.
    read->SetFilename(model->Filename());
    EXPECT_EQ(read->ToJSON()->ToString(), expected) << static_cast<int>(format) << " " << options.Mask();
  }
}

TEST(NV3Read, AGzipWrapperReadsToo) {
  auto model = GoldenModel();
  const std::string text = model->ToJSON()->ToString();
  rtl::TBytesStream body;
  {
    // 15 + 16 window bits asks zlib for a full window with a gzip wrapper instead of a zlib
    // header; the block scope lets Finish and the stream's destruction complete the body before it
    // is copied.
    rtl::TZCompressionStream gzip(body, rtl::TZCompressionLevel::zcDefault, 15 + 16);
    gzip.WriteBuffer(text.data(), static_cast<rtl::Int64>(text.size()));
    gzip.Finish();
  }
  // Format 1 (JSON) with option 2 (Zipped), but a gzip body rather than the zlib stream the
  // exporter writes.
  const std::string bytes = File(1, 2, Bytes(body));
  // 0x1F opens the gzip header, so the read accepts that wrapper where the exporter would write
  // zlib.
  EXPECT_EQ(Byte(bytes, 32), 0x1Fu);
  EXPECT_EQ(Load(bytes)->Id(), "golden");
}

TEST(NV3Read, TheTagAndVersionAreNotChecked) {
  std::string bytes = Save(GoldenModel().get(), TNorvaleNV3Format::JSONFormat, {});
  // Overwrites the tag and version, the first 16 bytes, leaving the rest intact.
  bytes.replace(0, 16, std::string(16, 'x'));
  EXPECT_EQ(Load(bytes)->Id(), "golden");
}

TEST(NV3Read, ReadsThatFailSayWhy) {
  struct TCase {
    const char* Name;
    std::string Bytes;
    std::string Message;
  };
  // Each case gives the raw file and the message the read raises: the empty JSON and BSON bodies
  // fail in their parsers, format 2 fails at the header, and anything under 32 bytes fails before
  // a header is parsed.
  const TCase cases[] = {
      {"array top", File(1, 0, "[1, 2]"), "Invalid class typecast"},
      {"empty JSON", File(1, 0, ""), "failed to read json data"},
      {"broken JSON", File(1, 0, "{\"Id\": "), "failed to read json data"},
      {"empty BSON", File(0, 0, ""), "failed to read bson data"},
      {"format 2", File(2, 0, "{}"), "invalid NV3 format set"},
      {"31 bytes", std::string(31, '\0'), "invalid NV3 data - stream shorter than the 32-byte header"},
      {"empty stream", std::string(), "invalid NV3 data - stream shorter than the 32-byte header"},
  };
  for (const TCase& c : cases) EXPECT_EQ(MessageOf([&] { Load(c.Bytes); }), c.Message) << c.Name;
  // The array top raises rtl::EInvalidCast, not a loader exception.
  EXPECT_THROW(Load(File(1, 0, "[1, 2]")), rtl::EInvalidCast);
  // The thread mark set by the reads is cleared even when they throw.
  EXPECT_EQ(TNorvaleLoader::GetCurrentLoaderThreadInfo().Loader, nullptr);
}

// A BSON body whose text is not UTF-8 is refused when read: it would load, and then fail
// to be written as JSON text (found by fuzzing the loader).
TEST(NV3Read, BSONTextThatIsNotUtf8IsRefused) {
  const std::string file = Save(GoldenModel().get(), TNorvaleNV3Format::BSONFormat, {});
  struct TCase {
    const char* Name;
    std::string From;
    std::string To;
  };
  // Each replacement has the length of what it replaces, so the BSON length fields stay right and
  // only the text's encoding is wrong.
  const TCase cases[] = {
      {"a string", std::string("golden\0", 7), std::string("\x8b\x9a\x9a\x9b\xff\xfe\0", 7)},
      {"a key", std::string("\x02Type\0", 6), std::string("\x02T\xc3pe\0", 6)},
  };
  for (const TCase& c : cases) {
    std::string bytes = file;
    // Searching from 32 keeps the match inside the body.
    const std::size_t at = bytes.find(c.From, 32);
    ASSERT_NE(at, std::string::npos) << c.Name;
    bytes.replace(at, c.From.size(), c.To);
    // rfind at 0 checks that the message starts with the phrase; the whole message is printed when
    // it does not.
    EXPECT_EQ(MessageOf([&] { Load(bytes); }).rfind("BSON text that is not well-formed UTF-8", 0), 0u)
        << c.Name << ": " << MessageOf([&] { Load(bytes); });
  }
  EXPECT_EQ(TNorvaleLoader::GetCurrentLoaderThreadInfo().Loader, nullptr);
}

TEST(NV3Read, TheBodyRunsFromTheHeaderToTheStreamsEnd) {
  // A file that does not start at position 0 of its stream.
  const std::string file = Save(GoldenModel().get(), TNorvaleNV3Format::JSONFormat, {});
  // Seven filler bytes precede the file and the stream is set past them, so the header is read
  // from the current position rather than from 0.
  const std::string bytes = std::string(7, '#') + file;
  rtl::TBytesStream stream(rtl::TBytes(bytes.begin(), bytes.end()));
  stream.SetPosition(7);
  rtl::TOwned<TModelDef> def(TNorvaleLoader::GetLoaderByExtension(".nv3")->LoadModelDefFromStream(
      &stream, TNorvaleLoadOptions::Create("x.nv3", nullptr, nullptr)));
  EXPECT_EQ(def->Id(), "golden");
}

TEST(NV3Read, NamesOutsideASCIISurvive) {
  const std::string name = "Würfel_立方体_κύβος";
  auto model = GoldenModel(name);
  // Both formats must keep the model's id and the mesh child's id intact.
  for (auto format : {TNorvaleNV3Format::JSONFormat, TNorvaleNV3Format::BSONFormat}) {
    auto read = Load(Save(model.get(), format, {}));
    EXPECT_EQ(read->Id(), name);
    ASSERT_NE(read->Children(), nullptr);
    EXPECT_EQ((*read->Children())[0]->Id(), name + "_mesh");
  }
}

TEST(NV3Ids, AReadWithoutIdTakesTheNextCounterValue) {
  // A document with a type but no Id.
  const std::string bytes = File(1, 0, "{\"Type\": \"Norvale.DefTypes.TModelDef\"}");
  auto first = Load(bytes);
  auto second = Load(bytes);
  // Provisional ids are "NV3Model" followed by a number; the 8 skips that prefix before atoi.
  ASSERT_EQ(first->Id().rfind("NV3Model", 0), 0u) << first->Id();
  const int a = std::atoi(first->Id().c_str() + 8), b = std::atoi(second->Id().c_str() + 8);
  EXPECT_GT(a, 0);
  // Consecutive reads take consecutive values and the counter reports the last one issued; this
  // holds only while no other read runs at the same time.
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(NV3ModelCounter(), b);
}

TEST(NV3ThreadTest, TwoThreadsReadingAtOnceGetDistinctIds) {
  const std::string bytes = File(1, 0, "{\"Type\": \"Norvale.DefTypes.TModelDef\"}");
  constexpr int Reads = 50;
  // Each thread appends only to its own vector, so the vectors need no lock.
  std::vector<std::string> ids[2];
  auto reader = [&](int AIndex) {
    for (int i = 0; i < Reads; ++i) ids[AIndex].push_back(Load(bytes)->Id());
  };
  std::thread one(reader, 0), two(reader, 1);
  one.join();
  two.join();
  std::vector<std::string> all(ids[0]);
  all.insert(all.end(), ids[1].begin(), ids[1].end());
  // After sorting, unique returns end only when no id repeats; the size check then confirms all 2
  // x 50 reads gave an id.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), 2u * Reads);
}

TEST(NV3Python, DebianReadsTheBodyAsTheEngineWritesIt) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  // A definition read from a document repeats keys in its metadata: the raw walk keeps them.
  auto golden = GoldenModel();
  auto model = rtl::CreateOwned<TModelDef>();
  model->FromJSON(golden->ToJSON().get());
  // The process id in the folder name keeps concurrent runs apart.
  const auto dir = std::filesystem::temp_directory_path() / ("nv3-python-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const bool zipped : {true, false}) {
    TNorvaleNV3Options options;
    if (zipped) options.Include(TNorvaleNV3Option::Zipped);
    const std::string nv3 = Save(model.get(), TNorvaleNV3Format::BSONFormat, options);
    // The JSON file holds the body without its 32-byte header, for the script to compare with the
    // BSON file.
    const std::string json = Save(model.get(), TNorvaleNV3Format::JSONFormat, {}).substr(32);
    std::ofstream(dir / "model.nv3", std::ios::binary) << nv3;
    std::ofstream(dir / "model.json", std::ios::binary) << json;
    // Each path is wrapped in single quotes for the shell; the script must exit with 0.
    const std::string command = "/usr/bin/python3 '" + (kDir / "check_nv3.py").string() + "' '" +
                                (dir / "model.nv3").string() + "' '" + (dir / "model.json").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
