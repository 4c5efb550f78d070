// The default material's block goes to the GPU only when its bytes changed: a draw that
// repeats the last bytes binds the material's buffer again instead, objects sharing the
// material still upload (their matrices differ) and draw at their own places, and another
// program's block drawn in between does not leak into the next draw.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "MaterialTestSupport.h"
#include "Norvale.Material.Default.h"
#include "context/GLEnvironment.h"

using namespace Norvale;

namespace {

constexpr int Size = 64;

using TSource = rtl::TOwned<TNorvaleDefaultMaterialSource>;

// A lit Lambert material whose colour is ADiffuse (ambient light only: no light is added).
TSource FlatSource(const TAlphaColorF& ADiffuse) {
  TSource s(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
  s->SetShadingModel(TNorvaleShadingModel::smLambert);
  s->SetUseLighting(false);
  s->SetDiffuseF(ADiffuse);
  s->SetAmbientF(ADiffuse);
  return s;
}

// One draw: a square of side 0.5 centred at (AX, 0) in a target that shows -1..1.
struct TDraw {
  TNorvaleDefaultMaterialSource* Source;
  float X;
};

// A frame of the draws in order on a black target, read back (rows top-down).
std::vector<std::uint32_t> Frame(nvtest::TTextureContext& AContext, const std::vector<TDraw>& ADraws) {
  TNorvaleContext* ctx = AContext.Get();
  EXPECT_TRUE(ctx->BeginScene());
  ctx->Clear(fmx::TAlphaColor(0xFF000000));
  ctx->ClearLights();
  ctx->SetCameraMatrix(fmx::TMatrix3D::CreateTranslation({0, 0, -1}));
  ctx->SetProjectionMatrix(nvtest::HalfDepth());
  ctx->SetContextState(fmx::TContextState::csZTestOff);
  ctx->SetContextState(fmx::TContextState::csAlphaBlendOff);
  for (const TDraw& d : ADraws) {
    ctx->SetMatrix(fmx::TMatrix3D::CreateTranslation({d.X, 0, 0}));
    nvtest::DrawSquare(ctx, 0.25f, d.Source->Material());
  }
  ctx->EndScene();
  return nvtest::ReadPixels(ctx, Size);
}

// The pixel at the centre of the square at AX.
std::uint32_t At(const std::vector<std::uint32_t>& APixels, float AX) {
  const int x = static_cast<int>((AX + 1) / 2 * Size);
  return APixels[static_cast<std::size_t>(Size / 2 * Size + x)] & 0x00FFFFFFu;
}

int Red(std::uint32_t APixel) { return static_cast<int>((APixel >> 16) & 0xFF); }
int Green(std::uint32_t APixel) { return static_cast<int>((APixel >> 8) & 0xFF); }

// Red clearly above green and blue: the red material's square.
bool IsRed(std::uint32_t APixel) { return Red(APixel) > 100 && Green(APixel) < 40 && (APixel & 0xFF) < 40; }
bool IsGreen(std::uint32_t APixel) { return Green(APixel) > 100 && Red(APixel) < 40 && (APixel & 0xFF) < 40; }

const TAlphaColorF RedColour = TAlphaColorF::Create(1, 0, 0, 1);
const TAlphaColorF GreenColour = TAlphaColorF::Create(0, 1, 0, 1);

}  // namespace

// The same object drawn again with nothing changed (the next frame of a still scene)
// uploads nothing: the block is that of the last upload.
TEST(MaterialBlockUpload, ARepeatedDrawUploadsTheBlockOnce) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx(Size, Size);
  TSource red = FlatSource(RedColour);
  const auto first = Frame(ctx, {{red.get(), -0.5f}});
  EXPECT_EQ(red->DefaultMaterial()->BlockUploads(), 1);
  const auto second = Frame(ctx, {{red.get(), -0.5f}, {red.get(), -0.5f}});
  EXPECT_EQ(red->DefaultMaterial()->BlockUploads(), 1);
  EXPECT_TRUE(IsRed(At(first, -0.5f)));
  EXPECT_EQ(first, second);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Two objects sharing one material: each draw has other matrices, so each uploads, and
// each square is where its own matrix puts it.
TEST(MaterialBlockUpload, ObjectsSharingAMaterialDrawAtTheirOwnPlaces) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx(Size, Size);
  TSource red = FlatSource(RedColour);
  for (int frame = 1; frame <= 2; ++frame) {
    const auto pixels = Frame(ctx, {{red.get(), -0.5f}, {red.get(), 0.5f}});
    EXPECT_EQ(red->DefaultMaterial()->BlockUploads(), 2 * frame);
    EXPECT_TRUE(IsRed(At(pixels, -0.5f))) << frame;
    EXPECT_TRUE(IsRed(At(pixels, 0.5f))) << frame;
    EXPECT_EQ(At(pixels, 0.0f), 0u) << frame;  // nothing between them
  }
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Another material's block takes the binding point between two equal draws of the first:
// the first draws with its own block again (its square, its colour) without an upload.
TEST(MaterialBlockUpload, AnotherProgramsBlockInBetweenDoesNotLeakIntoTheNextDraw) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx(Size, Size);
  TSource red = FlatSource(RedColour);
  TSource green = FlatSource(GreenColour);
  const struct {
    const char* Name;
    std::vector<TDraw> Draws;
  } frames[] = {
      {"red, then green", {{red.get(), -0.5f}, {green.get(), 0.5f}}},
      {"red alone", {{red.get(), -0.5f}}},
      {"green, then red", {{green.get(), 0.5f}, {red.get(), -0.5f}}},
  };
  for (const auto& f : frames) {
    const auto pixels = Frame(ctx, f.Draws);
    EXPECT_TRUE(IsRed(At(pixels, -0.5f))) << f.Name;
    EXPECT_EQ(At(pixels, 0.5f) != 0, f.Draws.size() == 2) << f.Name;
    if (f.Draws.size() == 2) {
      EXPECT_TRUE(IsGreen(At(pixels, 0.5f))) << f.Name;
    }
  }
  EXPECT_EQ(red->DefaultMaterial()->BlockUploads(), 1);
  EXPECT_EQ(green->DefaultMaterial()->BlockUploads(), 1);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A change of the block's bytes (here the colour) uploads again.
TEST(MaterialBlockUpload, ChangedBytesUploadAgain) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx(Size, Size);
  TSource s = FlatSource(RedColour);
  EXPECT_TRUE(IsRed(At(Frame(ctx, {{s.get(), -0.5f}}), -0.5f)));
  s->SetDiffuseF(GreenColour);
  s->SetAmbientF(GreenColour);
  EXPECT_TRUE(IsGreen(At(Frame(ctx, {{s.get(), -0.5f}}), -0.5f)));
  EXPECT_EQ(s->DefaultMaterial()->BlockUploads(), 2);
}
