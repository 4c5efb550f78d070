// A model document of 1,000 meshes (a 24-vertex box each), every one with its own material:
// writing it as JSON, the JSON text, and reading it back with the late resolution, so that
// the cost of the document's JSON path is known.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Norvale.DefTypes.h"
#include "rtl/Json.h"

using namespace Norvale;

namespace {

// Each mesh gets a material of its own, so the document holds 1,000 meshes and 1,000 materials.
constexpr int kMeshes = 1000;

rtl::TOwned<TModelDef> MakeModel() {
  rtl::TOwned<TModelDef> model(rtl::Create<TModelDef>(nullptr, nullptr));
  model->SetId("Bench");
  std::vector<TVertexData> vertices(24);
  for (int v = 0; v < 24; ++v) {
    // Bits 0, 1 and 2 of v give x, y and z, so the positions repeat every 8 vertices: v = 5 and v
    // = 13 both give (1, 0, 1); the texture coordinates take bits 0 and 1 the same way.
    vertices[v].Position = {float(v & 1), float((v >> 1) & 1), float((v >> 2) & 1)};
    vertices[v].TexCoords = {{float(v & 1), float((v >> 1) & 1)}};
  }
  std::vector<Cardinal> indices;
  // Twelve triangles of 36 indices in all; t runs to 11, so the largest index is 13 and the modulo
  // leaves every value as it is.
  for (Cardinal t = 0; t < 12; ++t) indices.insert(indices.end(), {t, (t + 1) % 24, (t + 2) % 24});
  for (int i = 0; i < kMeshes; ++i) {
    // The model is the owner of the material, and the mesh refers to it through
    // SetMaterialReference, so the JSON holds a reference between two of the document's objects.
    TMaterialDef* material = rtl::Create<TMaterialDef>(model.get(), "Material" + std::to_string(i));
    material->SetKind(TMaterialDefKind::mkPhong);
    TMeshDef* mesh = rtl::Create<TMeshDef>(model.get());
    mesh->SetId("Mesh" + std::to_string(i));
    mesh->AddVertices(vertices, 0, 24);
    mesh->AddIndices(indices, 0, static_cast<Integer>(indices.size()), 0);
    mesh->SetMaterialReference(material);
    model->AddMesh(mesh);
  }
  return model;
}

void BM_DocumentToJSON(benchmark::State& AState) {
  rtl::TOwned<TModelDef> model = MakeModel();
  // The model is built once before the loop, so each iteration times only ToJSON.
  for (auto _ : AState) benchmark::DoNotOptimize(model->ToJSON());
}
BENCHMARK(BM_DocumentToJSON)->Unit(benchmark::kMillisecond);

void BM_DocumentToText(benchmark::State& AState) {
  rtl::TOwned<TModelDef> model = MakeModel();
  // Each iteration times ToJSON and then turning the JSON object into text.
  for (auto _ : AState) benchmark::DoNotOptimize(model->ToJSON()->ToString());
}
BENCHMARK(BM_DocumentToText)->Unit(benchmark::kMillisecond);

void BM_DocumentFromJSON(benchmark::State& AState) {
  // The JSON is made once; each iteration reads it into a new, empty model, so no read starts from
  // a model that already holds meshes.
  rtl::TOwned<rtl::TJSONObject> document = MakeModel()->ToJSON();
  for (auto _ : AState) {
    rtl::TOwned<TModelDef> model(rtl::Create<TModelDef>(nullptr, nullptr));
    model->FromJSON(document.get());
    benchmark::DoNotOptimize(model.get());
  }
}
BENCHMARK(BM_DocumentFromJSON)->Unit(benchmark::kMillisecond);

void BM_DocumentFromText(benchmark::State& AState) {
  // Each iteration times both the parse of the text and FromJSON on the parsed object.
  const std::string text = MakeModel()->ToJSON()->ToString();
  for (auto _ : AState) {
    rtl::TOwned<rtl::TJSONObject> document(
        rtl::TJSONObject::ParseJSONValue(text, true, true)->AsKindOf<rtl::TJSONObject>());
    rtl::TOwned<TModelDef> model(rtl::Create<TModelDef>(nullptr, nullptr));
    model->FromJSON(document.get());
    benchmark::DoNotOptimize(model.get());
  }
}
BENCHMARK(BM_DocumentFromText)->Unit(benchmark::kMillisecond);

}  // namespace
