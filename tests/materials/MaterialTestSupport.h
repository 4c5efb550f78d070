// Shared helpers of the materials tests: a stand-in driver for the builders' driver
// queries, builders of both stages, and the define sets of the shading variants with the
// texture slots the default material declares for them.
#pragma once

#include <gtest/gtest.h>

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

// The text with line numbers, for failure messages.
std::string Numbered(const std::string& AText);

}  // namespace nvtest
