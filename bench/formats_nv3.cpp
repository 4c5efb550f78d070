// Writing and loading an NV3 model of 1,000 meshes with 1,000 vertices each (1,000,000
// vertices) as indented JSON, as BSON and as zipped BSON, and duplicating the loaded model
// component.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Norvale.AssetsManager.h"
#include "Norvale.Loader.h"
#include "Norvale.Model.h"
#include "Norvale.NV3.Exporter.h"
#include "Norvale.NV3.Loader.h"
#include "rtl/Streams.h"

namespace {

using namespace Norvale;

// 1,000 meshes that each hold the same 1,000 vertices make up the model's 1,000,000 vertices.
constexpr int kMeshes = 1000;
constexpr int kVertices = 1000;

rtl::TOwned<TModelDef> BigModel() {
  // The static's initializer runs only on the first call, so the asset manager, the NV3 formats
  // and the model component are set up once however many models get built; BM_LoadNV3 relies on
  // this having run before it asks for the .nv3 loader.
  static const bool initialised = [] {
    InitializeAssetsManager();
    InitializeNV3Formats();
    InitializeModelComponent();
    return true;
  }();
  (void)initialised;
  // Every call builds a new model, which the caller owns.
  rtl::TOwned<TModelDef> model(rtl::Create<TModelDef>());
  model->SetId("big");
  std::vector<TVertexData> vertices(kVertices);
  std::vector<TTriangleIndex> triangles;
  for (int i = 0; i < kVertices; ++i) {
    vertices[static_cast<std::size_t>(i)].Position = {i * 0.001f, (i % 7) * 0.1f, (i % 13) * 0.05f};
    vertices[static_cast<std::size_t>(i)].Normal = {0, 0, -1};
    vertices[static_cast<std::size_t>(i)].TexCoords = {{(i % 10) * 0.1f, (i % 11) * 0.09f}};
  }
  // Steps of three while i + 2 < 1000: i runs 0, 3, ..., 996, which gives 333 triangles and leaves
  // vertex 999 in none.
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

// Writes AModel into AStream in the file kind AKind: 0 indented JSON (as an exporter is
// made), 1 BSON, 2 zipped BSON.
void Save(TModelDef* AModel, int AKind, rtl::TStream& AStream) {
  TNorvaleNV3Exporter exporter;
  // Kind 0 keeps the exporter's defaults; kinds 1 and 2 switch to BSON, and only kind 2 adds
  // Zipped.
  if (AKind != 0) {
    exporter.SetFormat(TNorvaleNV3Format::BSONFormat);
    exporter.SetOptions(AKind == 2 ? TNorvaleNV3Options{TNorvaleNV3Option::Zipped} : TNorvaleNV3Options{});
  }
  exporter.SaveToStream(AModel, &AStream);
}

// The model saved in the file kind AKind.
rtl::TOwned<rtl::TBytesStream> BigFile(int AKind) {
  rtl::TOwned<rtl::TBytesStream> file(rtl::Create<rtl::TBytesStream>());
  Save(BigModel().get(), AKind, *file);
  // Rewound so that a loader reads from the first byte.
  file->SetPosition(0);
  return file;
}

TNorvaleLoadOptions BigOptions() { return TNorvaleLoadOptions::Create("big.nv3", nullptr, nullptr); }

const char* KindName(int AKind) { return AKind == 0 ? "JSON" : AKind == 1 ? "BSON" : "zipped BSON"; }

void BM_WriteNV3(benchmark::State& AState) {
  // The model is built outside the timing; each iteration writes into a new stream, so the
  // stream's growth counts.
  auto model = BigModel();
  const int kind = static_cast<int>(AState.range(0));
  Int64 bytes = 0;
  for (auto _ : AState) {
    rtl::TBytesStream stream;
    Save(model.get(), kind, stream);
    // Every iteration writes the same model, so the size from the last one becomes the file_bytes
    // counter.
    bytes = stream.Size();
  }
  AState.SetLabel(KindName(kind));
  AState.counters["file_bytes"] = static_cast<double>(bytes);
}

void BM_LoadNV3(benchmark::State& AState) {
  const int kind = static_cast<int>(AState.range(0));
  auto file = BigFile(kind);
  // Asked for only after BigFile, whose BigModel call has registered the NV3 formats.
  TNorvaleLoader* loader = TNorvaleLoader::GetLoaderByExtension(".nv3");
  for (auto _ : AState) {
    // Rewound every iteration because the previous load moved the position to the end.
    file->SetPosition(0);
    rtl::TOwned<TModelDef> def(loader->LoadModelDefFromStream(file.get(), BigOptions()));
    benchmark::DoNotOptimize(def.get());
  }
  AState.SetLabel(KindName(kind));
}

// A model component loaded from the BSON file, copied into another owner: its 1,000
// sub-meshes, sharing the definition and the material sources.
void BM_DuplicateNV3(benchmark::State& AState) {
  auto file = BigFile(1);
  rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
  auto* model = rtl::Create<TNorvaleModel>(owner.get());
  model->SetName("Big");
  model->LoadFromStream(file.get(), BigOptions());
  std::size_t meshes = 0;
  for (auto _ : AState) {
    rtl::TOwned<rtl::TComponent> other(rtl::Create<rtl::TComponent>(nullptr));
    // Copied into a new owner each iteration; other is freed at the end of the iteration, inside
    // the timing.
    auto* copy = dynamic_cast<TNorvaleModel*>(model->Duplicate(other.get(), false));
    meshes = copy ? copy->Meshes().size() : 0;
  }
  // Only the last copy is checked: a failed cast gives 0 meshes, and any count other than 1,000
  // fails the run.
  if (meshes != static_cast<std::size_t>(kMeshes)) AState.SkipWithError("the copy lacks sub-meshes");
  AState.counters["meshes"] = static_cast<double>(meshes);
}

}  // namespace

// DenseRange(0, 2) runs the kinds 0, 1 and 2 (JSON, BSON, zipped BSON), with three fixed
// iterations each.
BENCHMARK(BM_WriteNV3)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadNV3)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DuplicateNV3)->Unit(benchmark::kMillisecond)->Iterations(3);
