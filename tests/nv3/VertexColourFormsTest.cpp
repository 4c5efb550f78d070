// Vertex colours in NV3 files: the colours of importer records (kept as float colours) come
// back from every body form the exporter writes, JSON and BSON, plain and zipped.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Norvale.Loader.h"
#include "Norvale.NV3.Exporter.h"
#include "Norvale.NV3.Types.h"
#include "rtl/Streams.h"

using namespace Norvale;

namespace {

// Builds a one-triangle model whose three vertices each carry two colour sets. The values include
// a fully transparent black, a half alpha and fractional components, so a channel that a body form
// drops, reorders or quantises shows up as a mismatch.
rtl::TOwned<TModelDef> ColouredModel() {
  rtl::TOwned<TModelDef> model(rtl::Create<TModelDef>());
  model->SetId("painted");
  auto* mesh = rtl::Create<TMeshDef>(model.get());
  mesh->SetId("tri");
  // Row i holds the two colour sets of vertex i, and the column is the set index that ColorF(set,
  // i) reads back later.
  const fmx::TAlphaColorF colours[3][2] = {{{1, 0, 0, 1}, {0, 0, 0, 0}},
                                           {{0, 1, 0, 0.5f}, {0.2f, 0.4f, 0.6f, 0.8f}},
                                           {{1, 1, 1, 1}, {0, 0, 1, 1}}};
  std::vector<TVertexData> vertices(3);
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    vertices[i].Position = {Single(i), 1, 0};
    vertices[i].Colors = {colours[i][0], colours[i][1]};
  }
  // All three vertices go in before the single triangle refers to them as 0, 1 and 2.
  mesh->AddVertices(vertices, 0, 3);
  mesh->AddIndices(std::vector<TTriangleIndex>{{0, 1, 2}}, 0, 1, 0);
  model->AddMesh(mesh);
  return model;
}

// Writes AModel in the given format and options into an in-memory stream, rewinds it and reads it
// back through the loader registered for ".nv3". The rewind lets the loader start at the first
// byte written rather than at the stream's end. The caller owns the returned model.
rtl::TOwned<TModelDef> SaveAndLoad(TModelDef* AModel, TNorvaleNV3Format AFormat, TNorvaleNV3Options AOptions) {
  TNorvaleNV3Exporter exporter;
  exporter.SetFormat(AFormat);
  exporter.SetOptions(AOptions);
  rtl::TBytesStream stream;
  exporter.SaveToStream(AModel, &stream);
  stream.SetPosition(0);
  return rtl::TOwned<TModelDef>(TNorvaleLoader::GetLoaderByExtension(".nv3")->LoadModelDefFromStream(
      &stream, TNorvaleLoadOptions::Create("painted.nv3", nullptr, nullptr)));
}

TEST(NV3VertexColours, SurviveEveryBodyForm) {
  auto model = ColouredModel();
  // The round trip is compared with the built model's own vertex buffer rather than with the
  // literal table, so only what the exporter and loader change can fail.
  const fmx::TVertexBuffer* written = model->FindMeshById("tri", true)->VertexSource();
  ASSERT_EQ(written->Color(0, 0), fmx::TAlphaColor(0xFFFF0000));
  using O = TNorvaleNV3Option;
  // Each entry is one body form: JSON and BSON, each plain and zipped, with the zipped JSON also
  // beautified.
  const std::vector<std::pair<TNorvaleNV3Format, TNorvaleNV3Options>> settings{
      {TNorvaleNV3Format::JSONFormat, {}},
      {TNorvaleNV3Format::JSONFormat, {O::Zipped, O::Beautified}},
      {TNorvaleNV3Format::BSONFormat, {}},
      {TNorvaleNV3Format::BSONFormat, {O::Zipped}},
  };
  for (const auto& [format, options] : settings) {
    auto read = SaveAndLoad(model.get(), format, options);
    const fmx::TVertexBuffer* back = read->FindMeshById("tri", true)->VertexSource();
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->Length(), 3);
    // EXPECT rather than ASSERT lets one run report every mismatching set and vertex, each tagged
    // with format, option mask, set and vertex.
    for (Integer set = 0; set < 2; ++set)
      for (Integer i = 0; i < 3; ++i)
        EXPECT_EQ(back->ColorF(set, i), written->ColorF(set, i))
            << static_cast<int>(format) << " " << options.Mask() << " set " << set << " vertex " << i;
  }
}

}  // namespace
