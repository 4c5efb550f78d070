// What generating the GLSL of the demo's Blinn-Phong material costs. Materials regenerate
// both stages whenever a define or the texture pool changes, so this runs on every such
// change. The driver strings come from a fixed stand-in (no GL context is needed).
#include <benchmark/benchmark.h>

#include <string>

#include "Norvale.Material.GLSL.Nodes.h"
#include "Norvale.Material.GLSL.h"

using namespace Norvale;

namespace {

struct TBlinnPhongMaterial {
  TBlinnPhongMaterial() {
    SetGLSLDriverQuery([] {
      return TNorvaleGLSLDriverInfo{"Mesa/X.org", "llvmpipe (LLVM 15.0.6, 256 bits)",
                                    "4.5 (Compatibility Profile) Mesa 22.3.6",
                                    "GL_ARB_uniform_buffer_object GL_ARB_texture_compression GL_EXT_direct_state_access"};
    });
    Vertex.reset(rtl::Create<TNorvaleGLSLVertexShader>(static_cast<fmx::TMaterial*>(nullptr)));
    Fragment.reset(rtl::Create<TNorvaleGLSLFragmentShader>(static_cast<fmx::TMaterial*>(nullptr)));
    for (const char* define : {"LIGHTING", "USE_SPECULAR", "USE_TEXTURE", "CLIPPINGPLANE", "BLINNPHONG"}) {
      Vertex->AddDefine(define);
      Fragment->AddDefine(define);
    }
    Fragment->AddDefine("USE_TEXTURE0");
    auto* texture = rtl::Create<TNorvaleGLSLTextureUniformNode>(static_cast<TNorvaleNodeBuilder*>(Fragment.get()));
    Fragment->Globals()->Uniforms()->Textures()->Add(texture);
  }
  ~TBlinnPhongMaterial() { SetGLSLDriverQuery(nullptr); }

  rtl::TOwned<TNorvaleGLSLVertexShader> Vertex;
  rtl::TOwned<TNorvaleGLSLFragmentShader> Fragment;
};

void BM_BlinnPhongVertexText(benchmark::State& AState) {
  TBlinnPhongMaterial material;
  for (auto _ : AState) {
    std::string text = material.Vertex->ToString();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_BlinnPhongVertexText);

void BM_BlinnPhongFragmentText(benchmark::State& AState) {
  TBlinnPhongMaterial material;
  for (auto _ : AState) {
    std::string text = material.Fragment->ToString();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_BlinnPhongFragmentText);

// Both stages, as a material rebuild does.
void BM_BlinnPhongRebuild(benchmark::State& AState) {
  TBlinnPhongMaterial material;
  for (auto _ : AState) {
    std::string vertex = material.Vertex->ToString();
    std::string fragment = material.Fragment->ToString();
    benchmark::DoNotOptimize(vertex.data());
    benchmark::DoNotOptimize(fragment.data());
  }
  AState.SetBytesProcessed(AState.iterations() *
                           static_cast<std::int64_t>(material.Vertex->ToString().size() + material.Fragment->ToString().size()));
}
BENCHMARK(BM_BlinnPhongRebuild);

}  // namespace
