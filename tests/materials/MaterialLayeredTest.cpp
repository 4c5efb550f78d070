// The layered material: its layers, the base shader pair, and the context's layered draw
// (the base pass, then each layer blended over it) on the GL context.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "MaterialTestSupport.h"
#include "Norvale.Material.Layered.h"
#include "context/GLEnvironment.h"
#include "fmx/Shaders.h"

using namespace Norvale;

namespace {

using TLayered = rtl::TOwned<TNorvaleLayeredMaterialSource>;

constexpr int Size = 32;

// Draws a quad over the whole target with AMaterial after clearing to AClear; returns the
// pixels (BGRA, rows top-down) and the draw calls made.
std::vector<std::uint32_t> DrawQuad(nvtest::TTextureContext& AContext, fmx::TMaterial* AMaterial,
                                    fmx::TAlphaColor AClear, Int64& ADrawCalls) {
  TNorvaleContext* ctx = AContext.Get();
  EXPECT_TRUE(ctx->BeginScene());
  ctx->Clear(AClear);
  ctx->SetCameraMatrix(fmx::TMatrix3D::Identity());
  ctx->SetProjectionMatrix(nvtest::HalfDepth());
  ctx->SetMatrix(fmx::TMatrix3D::Identity());
  ctx->SetContextState(fmx::TContextState::csZTestOff);
  ctx->SetContextState(fmx::TContextState::csAlphaBlendOff);
  const Int64 before = TNorvaleContext::DrawCalls;
  nvtest::DrawSquare(ctx, 1, AMaterial);
  ADrawCalls = TNorvaleContext::DrawCalls - before;
  EXPECT_EQ(ctx->CurrentLayeredMaterial(), nullptr) << "the draw clears the layered material";
  ctx->EndScene();
  return nvtest::ReadPixels(ctx, Size);
}

// An unlit source whose colour is its diffuse colour squared, with the diffuse alpha.
rtl::TOwned<TNorvaleDefaultMaterialSource> FlatSource(rtl::TComponent* AOwner, TAlphaColorF ADiffuse) {
  rtl::TOwned<TNorvaleDefaultMaterialSource> s(rtl::Create<TNorvaleDefaultMaterialSource>(AOwner));
  s->SetDiffuseF(ADiffuse);
  s->SetAmbientF(TAlphaColorF::Create(0, 0, 0, 0));
  s->SetSpecularF(TAlphaColorF::Create(0, 0, 0, 0));
  s->SetEmissiveF(TAlphaColorF::Create(0, 0, 0, 0));
  return s;
}

int Channel(std::uint32_t APixel, int AShift) { return static_cast<int>((APixel >> AShift) & 0xFF); }

}  // namespace

TEST(LayeredMaterial, LayersItemsAndShaderNames) {
  TLayered layered(rtl::Create<TNorvaleLayeredMaterialSource>(nullptr));
  auto* material = dynamic_cast<TNorvaleLayeredMaterial*>(layered->Material());
  ASSERT_NE(material, nullptr);
  EXPECT_EQ(material->Source(), layered.get());
  EXPECT_EQ(material->GetMaterialsCount(), 0);
  EXPECT_EQ(material->GetMaterialItem(nullptr, 0), nullptr);
  EXPECT_EQ(material->VertexShaderName().substr(0, 8), "Layered-");
  EXPECT_EQ(material->VertexShaderName().substr(material->VertexShaderName().size() - 4), ".fvs");
  EXPECT_NE(fmx::TShaderManager::GetSharedShader(material->VertexShaderName()), nullptr);
  EXPECT_NE(fmx::TShaderManager::GetSharedShader(material->FragmentShaderName()), nullptr);
  const std::string vertexName = material->VertexShaderName();

  auto owner = rtl::TOwned<rtl::TComponent>(rtl::Create<rtl::TComponent>(nullptr));
  auto* a = rtl::Create<TNorvaleDefaultMaterialSource>(owner.get());
  auto* b = rtl::Create<TNorvaleDefaultMaterialSource>(owner.get());
  TNorvaleLayeredMaterialItem* first = layered->AddLayer("first", a);
  layered->AddLayer("second", b);
  EXPECT_EQ(first->DisplayName(), "first");
  EXPECT_EQ(material->GetMaterialsCount(), 2);
  EXPECT_EQ(material->GetMaterialItem(nullptr, 1)->Material(), b);
  EXPECT_EQ(material->GetMaterialItem(nullptr, 2), nullptr) << "the count is past the layers";
  EXPECT_EQ(material->GetLayerMaterial(nullptr, 0), a->Material());
  // Freeing a layer's source leaves the layer, without its material.
  rtl::Free(a);
  EXPECT_EQ(material->GetMaterialsCount(), 2);
  EXPECT_EQ(first->Material(), nullptr);
  EXPECT_EQ(material->GetLayerMaterial(nullptr, 0), nullptr);

  // Assigning copies name and material.
  TLayered other(rtl::Create<TNorvaleLayeredMaterialSource>(nullptr));
  other->SetMaterials(layered->Materials());
  ASSERT_EQ(other->Materials()->Count(), 2);
  EXPECT_EQ(other->Materials()->Items(1)->DisplayName(), "second");
  EXPECT_EQ(other->Materials()->Items(1)->Material(), b);
  rtl::Free(b);
  EXPECT_EQ(other->Materials()->Items(1)->Material(), nullptr) << "the copy's owner hears of it too";

  // The pair goes with the material.
  layered.reset();
  EXPECT_EQ(fmx::TShaderManager::GetSharedShader(vertexName), nullptr);
}

TEST(LayeredMaterial, WithoutLayersOnlyTheBasePassRuns) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx(Size, Size);
  TLayered layered(rtl::Create<TNorvaleLayeredMaterialSource>(nullptr));
  Int64 draws = 0;
  const auto pixels = DrawQuad(ctx, layered->Material(), fmx::TAlphaColor(0xFF20A040), draws);
  EXPECT_EQ(draws, 1);
  // The base pass writes zero colour.
  EXPECT_EQ(pixels[16 * Size + 16], 0u);
  EXPECT_EQ(pixels[2 * Size + 30], 0u);
}

TEST(LayeredMaterial, AFreedLayerIsSkipped) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx(Size, Size);
  auto owner = rtl::TOwned<rtl::TComponent>(rtl::Create<rtl::TComponent>(nullptr));
  TLayered layered(rtl::Create<TNorvaleLayeredMaterialSource>(nullptr));
  auto kept = FlatSource(nullptr, TAlphaColorF::Create(1, 1, 1, 1));
  auto* freed = rtl::Create<TNorvaleDefaultMaterialSource>(owner.get());
  layered->AddLayer("freed", freed);
  layered->AddLayer("kept", kept.get());
  rtl::Free(freed);
  Int64 draws = 0;
  const auto pixels = DrawQuad(ctx, layered->Material(), fmx::TAlphaColor(0xFF000000), draws);
  EXPECT_EQ(draws, 2) << "the base and the kept layer";
  EXPECT_EQ(pixels[16 * Size + 16] & 0x00FFFFFFu, 0x00FFFFFFu) << "the kept layer drew white";
}

TEST(LayeredMaterial, TwoTranslucentLayersBlendOverTheBase) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx(Size, Size);
  TLayered layered(rtl::Create<TNorvaleLayeredMaterialSource>(nullptr));
  // Unlit: each layer writes its diffuse colour squared with the diffuse alpha.
  auto red = FlatSource(nullptr, TAlphaColorF::Create(0.5f, 0, 0, 0.5f));
  auto green = FlatSource(nullptr, TAlphaColorF::Create(0, 0.6f, 0, 0.5f));
  layered->AddLayer("red", red.get());
  layered->AddLayer("green", green.get());
  const TBlendSettings before = ctx->Blendings();
  Int64 draws = 0;
  const auto pixels = DrawQuad(ctx, layered->Material(), fmx::TAlphaColor(0xFF2080F0), draws);
  EXPECT_EQ(draws, 3);
  // Over the base's zero: red (0.25, 0, 0, 0.5); then green (0, 0.36, 0, 0.5) with
  // src + dst * (1 - src colour) and alpha src + dst * (1 - src alpha).
  const std::uint32_t p = pixels[16 * Size + 16];
  EXPECT_NEAR(Channel(p, 16), 0.25 * 255, 2);
  EXPECT_NEAR(Channel(p, 8), 0.36 * 255, 2);
  EXPECT_NEAR(Channel(p, 0), 0, 2);
  EXPECT_NEAR(Channel(p, 24), 0.75 * 255, 2);
  // The settings of the draw buffers come back (those past the driver's draw buffers are
  // never stored as given).
  const TBlendSettings after = ctx->Blendings();
  for (int i = 0; i < TNorvaleContext::MaxDrawBufferCount && i < BlendSettingCount; ++i)
    EXPECT_EQ(after[i], before[i]) << "blend setting " << i;
  EXPECT_FALSE(ctx->CurrentState(fmx::TContextState::csAlphaBlendOn)) << "blending was off and is again";
}
