// A texture pool declared as one sampler array with entries in both stages: every split of
// the entries between the vertex and the pixel stage compiles, links and draws, each element
// reaching the shader with its own texture. The source's own switch (Bitmaps.DeclareAsArray)
// declares it as the material's does, and travels in the form text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "MaterialTestSupport.h"
#include "Norvale.Material.Default.h"
#include "context/GLEnvironment.h"
#include "fmx/Bitmaps.h"
#include "fmx/Types.h"
#include "rtl/Classes.h"
#include "rtl/Streams.h"
#include "rtl/StringList.h"

using namespace Norvale;

namespace {

using TSource = rtl::TOwned<TNorvaleDefaultMaterialSource>;
using fmx::TContextShaderKind;

constexpr int Size = 16;

std::string Text(const fmx::TContextShaderSource& ASource) { return std::string(ASource.Code.begin(), ASource.Code.end()); }

// Entry k of the pool is a single texel that adds 0x30 (times 1 + k / 3) to channel k % 3,
// so that the sum of the texels tells which ones the shader read.
std::uint32_t TexelOf(int AK) {
  const std::uint32_t value = 0x30u * static_cast<std::uint32_t>(1 + AK / 3);
  return 0xFF000000u | (value << (16 - 8 * (AK % 3)));
}

// The pool's entries in pool order: true for a vertex-stage entry.
struct TSplit {
  const char* Name;
  std::vector<bool> Vertex;
  bool Sample = true;  // false: the user functions stay empty
};

// The vertex function passes the sum of its stage's elements on as the vertex colour; the
// surface function adds its stage's elements to it. Elements are numbered in pool order
// over both stages.
void SetShaders(TNorvaleDefaultMaterialSource& ASource, const std::vector<bool>& AVertex) {
  rtl::TStringList vertex, surface;
  vertex.Add("void VertexShader(inout TLocals DATA){");
  vertex.Add("  DATA.Color0 = vec4(0.0);");
  surface.Add("void SurfaceShader(inout TLocals DATA){");
  surface.Add("  vec3 l_Sum = vars.v_Color0.rgb;");
  for (std::size_t k = 0; k < AVertex.size(); ++k) {
    const std::string element = "_PoolTexture[" + std::to_string(k) + "]";
    if (AVertex[k])
      vertex.Add("  DATA.Color0 += textureLod(" + element + ", vec2(0.5), 0.0);");
    else
      surface.Add("  l_Sum += texture(" + element + ", vec2(0.5)).rgb;");
  }
  vertex.Add("}");
  surface.Add("  DATA.BaseColor = vec4(l_Sum, 1.0);");
  surface.Add("}");
  ASource.SetVertexShader(&vertex);
  ASource.SetSurfaceShader(&surface);
}

std::vector<std::uint32_t> DrawQuad(nvtest::TTextureContext& AContext, fmx::TMaterial* AMaterial) {
  TNorvaleContext* ctx = AContext.Get();
  EXPECT_TRUE(ctx->BeginScene());
  ctx->Clear(fmx::TAlphaColor(0xFF000000));
  ctx->SetCameraMatrix(fmx::TMatrix3D::CreateTranslation({0, 0, -1}));
  ctx->SetProjectionMatrix(nvtest::HalfDepth());
  ctx->SetMatrix(fmx::TMatrix3D::Identity());
  ctx->SetContextState(fmx::TContextState::csZTestOff);
  ctx->SetContextState(fmx::TContextState::csAlphaBlendOff);
  struct TEnd {
    TNorvaleContext* Context;
    ~TEnd() { Context->EndScene(); }
  } end{ctx};
  nvtest::DrawSquare(ctx, 1, AMaterial);
  return nvtest::ReadPixels(ctx, Size);
}

}  // namespace

TEST(MaterialPoolArray, EverySplitBetweenTheStagesDraws) {
  NV_REQUIRE_GL();
  const TSplit splits[] = {
      {"1 vertex, 1 pixel", {true, false}},
      {"1 vertex, 1 pixel, not sampled", {true, false}, false},
      {"1 vertex, 3 pixel", {true, false, false, false}},
      {"3 pixel, 1 vertex", {false, false, false, true}},
      {"2 vertex, 2 pixel interleaved", {false, true, false, true}},
      {"3 vertex, 1 pixel", {true, true, true, false}},
      {"2 vertex only", {true, true}},
      {"2 pixel only", {false, false}},
  };
  nvtest::TTextureContext ctx(Size, Size);
  for (const TSplit& split : splits) {
    SCOPED_TRACE(split.Name);
    TSource s(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
    s->SetDiffuseF(TAlphaColorF::Create(1, 1, 1, 1));
    s->SetAmbientF(TAlphaColorF::Create(0, 0, 0, 1));
    s->SetSpecularF(TAlphaColorF::Create(0, 0, 0, 1));
    s->DefaultMaterial()->Textures()->SetDeclareAsArray(true);
    std::uint32_t r = 0, g = 0, b = 0;
    int vertexCount = 0;
    for (std::size_t k = 0; k < split.Vertex.size(); ++k) {
      const std::string name = "Pool" + std::to_string(k);
      const TContextShaderKind stage = split.Vertex[k] ? TContextShaderKind::VertexShader : TContextShaderKind::PixelShader;
      s->AddBitmap(name, TPixelFormatEx::RGBA8, TPixelFormatEx::BGRA, TNorvaleTextureDataType::dtUnsignedByte, false,
                   false, false, stage, TNorvaleTextureKind::Texture2D);
      TNorvaleBitmapPoolEntry* entry = s->FindBitmapEntryByName(name);
      ASSERT_NE(entry, nullptr);
      fmx::TBitmap texel(1, 1);
      texel.Clear(fmx::TAlphaColor(TexelOf(static_cast<int>(k))));
      entry->Bitmap()->Assign(&texel);
      entry->Changed();
      const std::uint32_t t = TexelOf(static_cast<int>(k));
      r += (t >> 16) & 0xFF;
      g += (t >> 8) & 0xFF;
      b += t & 0xFF;
      if (split.Vertex[k]) ++vertexCount;
    }
    if (split.Sample) SetShaders(*s, split.Vertex);
    const int total = static_cast<int>(split.Vertex.size());
    // Both stages that declare the array declare all of it, under one size.
    const std::string declaration = "uniform sampler2D _PoolTexture[" + std::to_string(total) + "];";
    EXPECT_NE(Text(s->DefaultMaterial()->FragmentShaderSource()).find(declaration), std::string::npos);
    if (vertexCount > 0) {
      EXPECT_NE(Text(s->DefaultMaterial()->VertexShaderSource()).find(declaration), std::string::npos);
    }
    EXPECT_EQ(s->DefaultMaterial()->ShaderData().Material.PoolTextures, total);

    std::vector<std::uint32_t> pixels;
    try {
      pixels = DrawQuad(ctx, s->Material());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the draw raised: " << e.what();
      continue;
    }
    if (!split.Sample) continue;
    const std::uint32_t centre = pixels[(Size / 2) * Size + Size / 2];
    const auto near = [](std::uint32_t AGot, std::uint32_t AWant) { return AGot + 2 >= AWant && AGot <= AWant + 2; };
    EXPECT_TRUE(near((centre >> 16) & 0xFF, r) && near((centre >> 8) & 0xFF, g) && near(centre & 0xFF, b))
        << std::hex << "centre pixel " << centre << ", want red " << r << " green " << g << " blue " << b;
  }
}

TEST(MaterialPoolArray, TheSourcesSwitchDeclaresTheArrayAndTravelsInTheFormText) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx(Size, Size);  // first: outlives the sources
  rtl::TOwned<fmx::TFmxObject> root(rtl::Create<fmx::TFmxObject>(nullptr));
  root->SetName("Root");
  auto* s = rtl::Create<TNorvaleDefaultMaterialSource>(root.get());
  s->SetName("Source");
  for (int k = 0; k < 2; ++k)
    s->AddBitmap("Pool" + std::to_string(k), TPixelFormatEx::RGBA8, TPixelFormatEx::BGRA,
                 TNorvaleTextureDataType::dtUnsignedByte, false, false, false, TContextShaderKind::PixelShader,
                 TNorvaleTextureKind::Texture2D);
  auto declared = [&](TNorvaleDefaultMaterialSource& ASource, int ASize = 3) {
    const std::string declaration = "uniform sampler2D _PoolTexture[" + std::to_string(ASize) + "];";
    return Text(ASource.DefaultMaterial()->FragmentShaderSource()).find(declaration) != std::string::npos;
  };
  ASSERT_FALSE(declared(*s, 2));
  s->Bitmaps()->SetDeclareAsArray(true);
  EXPECT_TRUE(s->DefaultMaterial()->Textures()->DeclareAsArray());
  EXPECT_TRUE(declared(*s, 2));
  EXPECT_EQ(s->DefaultMaterial()->ShaderData().Material.PoolTextures, 2);
  // Held while set: the pool made again (a new entry) keeps the array.
  s->AddBitmap("Pool2", TPixelFormatEx::RGBA8, TPixelFormatEx::BGRA, TNorvaleTextureDataType::dtUnsignedByte, false,
               false, false, TContextShaderKind::PixelShader, TNorvaleTextureKind::Texture2D);
  EXPECT_TRUE(declared(*s));
  EXPECT_NO_THROW(DrawQuad(ctx, s->Material()));

  rtl::TStringStream stream;
  {
    rtl::TWriter writer(stream);
    writer.WriteRootComponent(root.get());
  }
  const std::string text = stream.DataString();
  EXPECT_NE(text.find("Bitmaps.DeclareAsArray = True"), std::string::npos) << text;
  rtl::TOwned<fmx::TFmxObject> again(rtl::Create<fmx::TFmxObject>(nullptr));
  rtl::TReader reader(text);
  reader.ReadRootComponent(again.get());
  auto* read = dynamic_cast<TNorvaleDefaultMaterialSource*>(again->FindComponent("Source"));
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->Bitmaps()->DeclareAsArray());
  EXPECT_EQ(read->Bitmaps()->Count(), 3);
  EXPECT_TRUE(read->DefaultMaterial()->Textures()->DeclareAsArray());
  EXPECT_TRUE(declared(*read));

  // Switched off, the material's pool follows.
  s->Bitmaps()->SetDeclareAsArray(false);
  EXPECT_FALSE(s->DefaultMaterial()->Textures()->DeclareAsArray());
  EXPECT_FALSE(declared(*s));
}
