// Writing and loading an NV3 model of 1,000 meshes with 1,000 vertices each (1,000,000
// vertices) as indented JSON, as BSON and as zipped BSON.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Norvale.AssetsManager.h"
#include "Norvale.Loader.h"
#include "Norvale.NV3.Exporter.h"
#include "Norvale.NV3.Loader.h"
#include "rtl/Streams.h"

namespace {

using namespace Norvale;

constexpr int kMeshes = 1000;
constexpr int kVertices = 1000;

rtl::TOwned<TModelDef> BigModel() {
  static const bool initialised = [] {
    InitializeAssetsManager();
    InitializeNV3Formats();
    return true;
  }();
  (void)initialised;
  rtl::TOwned<TModelDef> model(rtl::Create<TModelDef>());
  model->SetId("big");
  std::vector<TVertexData> vertices(kVertices);
  std::vector<TTriangleIndex> triangles;
  for (int i = 0; i < kVertices; ++i) {
    vertices[static_cast<std::size_t>(i)].Position = {i * 0.001f, (i % 7) * 0.1f, (i % 13) * 0.05f};
    vertices[static_cast<std::size_t>(i)].Normal = {0, 0, -1};
    vertices[static_cast<std::size_t>(i)].TexCoords = {{(i % 10) * 0.1f, (i % 11) * 0.09f}};
  }
  for (Cardinal i = 0; i + 2 < kVertices; i += 3) triangles.push_back({i, i + 1, i + 2});
  for (int m = 0; m < kMeshes; ++m) {
    auto* mesh = rtl::Create<TMeshDef>(model.get());
    mesh->SetId("mesh" + std::to_string(m));
    mesh->AddVertices(vertices, 0, kVertices);
    mesh->AddIndices(triangles, 0, static_cast<Integer>(triangles.size()), 0);
    model->AddMesh(mesh);
  }
  return model;
}

void Configure(TNorvaleNV3Exporter& AExporter, int AKind) {
  if (AKind == 0) return;  // indented JSON, as an exporter is made
  AExporter.SetFormat(TNorvaleNV3Format::BSONFormat);
  AExporter.SetOptions(AKind == 2 ? TNorvaleNV3Options{TNorvaleNV3Option::Zipped} : TNorvaleNV3Options{});
}

const char* KindName(int AKind) { return AKind == 0 ? "JSON" : AKind == 1 ? "BSON" : "zipped BSON"; }

void BM_WriteNV3(benchmark::State& AState) {
  auto model = BigModel();
  const int kind = static_cast<int>(AState.range(0));
  Int64 bytes = 0;
  for (auto _ : AState) {
    TNorvaleNV3Exporter exporter;
    Configure(exporter, kind);
    rtl::TBytesStream stream;
    exporter.SaveToStream(model.get(), &stream);
    bytes = stream.Size();
  }
  AState.SetLabel(KindName(kind));
  AState.counters["file_bytes"] = static_cast<double>(bytes);
}

void BM_LoadNV3(benchmark::State& AState) {
  const int kind = static_cast<int>(AState.range(0));
  rtl::TBytesStream file;
  {
    auto model = BigModel();
    TNorvaleNV3Exporter exporter;
    Configure(exporter, kind);
    exporter.SaveToStream(model.get(), &file);
  }
  TNorvaleLoader* loader = TNorvaleLoader::GetLoaderByExtension(".nv3");
  for (auto _ : AState) {
    file.SetPosition(0);
    rtl::TOwned<TModelDef> def(loader->LoadModelDefFromStream(&file, TNorvaleLoadOptions::Create("big.nv3", nullptr, nullptr)));
    benchmark::DoNotOptimize(def.get());
  }
  AState.SetLabel(KindName(kind));
}

}  // namespace

BENCHMARK(BM_WriteNV3)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadNV3)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);
