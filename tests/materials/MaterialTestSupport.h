// Shared helpers of the materials tests: a stand-in driver for the builders' driver
// queries, builders of both stages, and the define sets of the shading variants with the
// texture slots the default material declares for them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Norvale.Context.Texturing.h"
#include "Norvale.Context.h"
#include "Norvale.Controller.h"
#include "Norvale.Material.Default.h"
#include "Norvale.Material.GLSL.Nodes.h"
#include "Norvale.Material.GLSL.h"
#include "Norvale.Material.Types.h"
#include "fmx/Textures.h"

namespace nvtest {

// Puts a fixed driver in front of the builders for the object's lifetime.
class TFakeDriver {
 public:
  explicit TFakeDriver(Norvale::TNorvaleGLSLDriverInfo AInfo = {"Acme Graphics", "Acme Renderer 9",
                                                                  "4.6.0 Build 31", "GL_ARB_one GL_EXT_two"}) {
    Norvale::SetGLSLDriverQuery([AInfo] { return AInfo; });
  }
  ~TFakeDriver() { Norvale::SetGLSLDriverQuery(nullptr); }
  TFakeDriver(const TFakeDriver&) = delete;
  TFakeDriver& operator=(const TFakeDriver&) = delete;
};

using TVertexBuilder = rtl::TOwned<Norvale::TNorvaleGLSLVertexShader>;
using TFragmentBuilder = rtl::TOwned<Norvale::TNorvaleGLSLFragmentShader>;

inline TVertexBuilder MakeVertexBuilder() {
  return TVertexBuilder(rtl::Create<Norvale::TNorvaleGLSLVertexShader>(static_cast<fmx::TMaterial*>(nullptr)));
}
inline TFragmentBuilder MakeFragmentBuilder() {
  return TFragmentBuilder(rtl::Create<Norvale::TNorvaleGLSLFragmentShader>(static_cast<fmx::TMaterial*>(nullptr)));
}

// A texture sampler the material declares: its pool entry name, kind and stage.
struct TTextureSlot {
  std::string Name;
  Norvale::TNorvaleTextureKind Kind = Norvale::TNorvaleTextureKind::Texture2D;
  bool Vertex = false;
};

// One define set: the defines both builders get, those of the fragment builder alone, and
// the texture pool entries the variant keeps beside the default slots.
struct TDefineSet {
  std::string Name;
  std::vector<std::string> Both;
  std::vector<std::string> FragmentOnly;
  std::vector<TTextureSlot> VariantTextures;
};

// The default slots the material keeps while its defines allow them, in slot order, then
// the variant's entries.
std::vector<TTextureSlot> TextureSlotsFor(const Norvale::TNorvaleGLSLVertexShader& AVertex,
                                          const Norvale::TNorvaleGLSLFragmentShader& AFragment,
                                          const std::vector<TTextureSlot>& AVariant);

// Applies the set to both builders and declares its texture samplers in each stage's
// Globals.Uniforms.Textures, as the default material does.
void ApplyDefineSet(const TDefineSet& ASet, Norvale::TNorvaleGLSLVertexShader& AVertex,
                    Norvale::TNorvaleGLSLFragmentShader& AFragment);

// The default texture slots a material source keeps while the material's defines allow
// them (after UpdateAllowedTextures), as bitmap-pool entries with the slots' formats,
// kinds, stages and flags, in slot order.
void AddDefaultSlots(Norvale::TNorvaleBitmapPool& APool, const Norvale::TNorvaleDefaultMaterial& AMaterial);

// A render context drawing into a texture of its own (on the default context class).
class TTextureContext {
 public:
  explicit TTextureContext(int AWidth = 32, int AHeight = 32);
  Norvale::TNorvaleContext* operator->() const { return FContext.get(); }
  Norvale::TNorvaleContext* Get() const { return FContext.get(); }

 private:
  fmx::TTexture FTexture;  // declared first: outlives the context
  rtl::TOwned<Norvale::TNorvaleContext> FContext;
};

// A render pass whose output texture, texture matrix and input pass the test sets.
class TTestPass : public Norvale::TNorvaleRenderPassController {
  NV_CLASS(TTestPass, Norvale::TNorvaleRenderPassController)
 public:
  explicit TTestPass(rtl::TComponent* AOwner, std::string AId = std::string())
      : TNorvaleRenderPassController(AOwner, std::move(AId)) {}
  fmx::TTexture* Output = nullptr;
  fmx::TMatrix3D Matrix = fmx::TMatrix3D::Identity();
  fmx::TTexture* GetOutputTexture() override { return Output; }
  fmx::TMatrix3D GetTextureMatrix(fmx::TContext3D*, bool) override { return Matrix; }
  // The pass has no shader source to keep an input pass in: the test sets it here.
  Norvale::TNorvaleRenderPassController* Input = nullptr;
  Norvale::TNorvaleRenderPassController* GetInputPass() const override { return Input; }

 protected:
  Norvale::TNorvaleRenderPassMaterialSource* CreateShaderSource() override { return nullptr; }
};

// Every line break is CR LF.
bool OnlyCRLF(const std::string& AText);

// The vertex of the pixel tests' squares: position, normal, texture coordinate.
struct TQuadVertex {
  float X, Y, Z, NX, NY, NZ, U, V;
};
inline const fmx::TVertexDeclaration QuadDeclaration = {
    {fmx::TVertexFormat::Vertex, 0}, {fmx::TVertexFormat::Normal, 12}, {fmx::TVertexFormat::TexCoord0, 24}};

// Draws a square of half side AHalf in the z = 0 plane facing +z (texture v 0 at the top)
// with AMaterial under the context's current matrices and states.
inline void DrawSquare(Norvale::TNorvaleContext* AContext, float AHalf, fmx::TMaterial* AMaterial) {
  const TQuadVertex quad[4] = {{-AHalf, -AHalf, 0, 0, 0, 1, 0, 1},
                               {AHalf, -AHalf, 0, 0, 0, 1, 1, 1},
                               {AHalf, AHalf, 0, 0, 0, 1, 1, 0},
                               {-AHalf, AHalf, 0, 0, 0, 1, 0, 0}};
  const std::uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
  AContext->DrawPrimitives(fmx::TPrimitivesKind::Triangles, quad, indices, QuadDeclaration, sizeof(TQuadVertex), 4,
                           2, 6, AMaterial);
}

// A projection that keeps x and y and halves z, so the squares at z = 0 stay inside the depth range.
inline fmx::TMatrix3D HalfDepth() {
  fmx::TMatrix3D projection = fmx::TMatrix3D::Identity();
  projection.m33 = 0.5f;
  return projection;
}

// The pixels of an ASize x ASize target (BGRA, rows top-down).
inline std::vector<std::uint32_t> ReadPixels(Norvale::TNorvaleContext* AContext, int ASize) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(ASize) * ASize);
  AContext->CopyToBits(pixels.data(), ASize * 4, fmx::TRect(0, 0, ASize, ASize));
  return pixels;
}

// The text with line numbers, for failure messages.
std::string Numbered(const std::string& AText);

// A white point light at (AX, AY, AZ) with a dim ambient part and no attenuation.
Norvale::TNorvaleShaderLight PointLight(float AX, float AY, float AZ);

// The sampler uniforms of the current program by texture unit: their GL types (empty
// without a current program).
std::map<int, std::vector<unsigned>> SamplerTypesByUnit();

}  // namespace nvtest
