// LZ4 frames of vertex components: what packing, compressing and decompressing one
// component of a 100,000-vertex mesh costs (a baked animation frame of a mid-sized mesh).
// No GL context is needed: the frames are made and read on the CPU.
#include <benchmark/benchmark.h>

#include <cmath>

#include "Norvale.Context.Buffers.h"
#include "fmx/MeshData.h"

using namespace Norvale;
using fmx::TVertexFormat;

namespace {

constexpr int VertexCount = 100000;

// A wavy 400 x 250 grid with normals and texture coordinates: smooth data, as skinned
// positions are, interleaved as a mesh holds it.
const fmx::TVertexBuffer& Mesh() {
  static const fmx::TVertexBuffer mesh = [] {
    fmx::TVertexBuffer buffer({TVertexFormat::Vertex, TVertexFormat::Normal, TVertexFormat::TexCoord0}, VertexCount);
    for (int i = 0; i < VertexCount; ++i) {
      const float x = static_cast<float>(i % 400) * 0.01f, z = static_cast<float>(i / 400) * 0.01f;
      buffer.SetVertices(i, fmx::TPoint3D::Create(x, 0.2f * std::sin(x * 3.0f) * std::cos(z * 2.0f), z));
      buffer.SetNormals(i, fmx::TPoint3D::Create(0, 1, 0));
      buffer.SetTexCoord0(i, fmx::TPointF::Create(x / 4.0f, z / 2.5f));
    }
    return buffer;
  }();
  return mesh;
}

void BM_PackPositions(benchmark::State& AState) {
  for (auto _ : AState) benchmark::DoNotOptimize(TAnimationFrameCompression::GetSourceStream(TVertexFormat::Vertex, &Mesh()));
  AState.SetBytesProcessed(AState.iterations() * VertexCount * 12);
}
BENCHMARK(BM_PackPositions);

void BM_CompressPositions(benchmark::State& AState) {
  rtl::Int64 frameSize = 0;
  for (auto _ : AState) {
    auto frame = TAnimationFrameCompression::Compress(TVertexFormat::Vertex, &Mesh());
    frameSize = frame->Size();
    benchmark::DoNotOptimize(frame);
  }
  AState.SetBytesProcessed(AState.iterations() * VertexCount * 12);
  AState.counters["ratio"] = static_cast<double>(VertexCount * 12) / static_cast<double>(frameSize);
}
BENCHMARK(BM_CompressPositions);

void BM_DecompressPositions(benchmark::State& AState) {
  const auto frame = TAnimationFrameCompression::Compress(TVertexFormat::Vertex, &Mesh());
  for (auto _ : AState) {
    frame->SetPosition(0);
    benchmark::DoNotOptimize(TAnimationFrameCompression::Decompress(*frame));
  }
  AState.SetBytesProcessed(AState.iterations() * VertexCount * 12);
}
BENCHMARK(BM_DecompressPositions);

// The whole interleaved vertices (32 bytes each), as frames that keep every attribute.
void BM_CompressDecompressAll(benchmark::State& AState) {
  const fmx::TVertexBuffer& mesh = Mesh();
  for (auto _ : AState) {
    auto frame = TAnimationFrameCompression::Compress(mesh.Buffer(), mesh.Size());
    benchmark::DoNotOptimize(TAnimationFrameCompression::Decompress(*frame));
  }
  AState.SetBytesProcessed(AState.iterations() * static_cast<rtl::Int64>(mesh.Size()));
}
BENCHMARK(BM_CompressDecompressAll);

}  // namespace
