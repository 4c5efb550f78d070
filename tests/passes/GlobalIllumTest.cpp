// The global-illumination pass on the GL context: its block as GL lays it out, its
// properties, and its image over synthetic position and normal textures and a hand-filled
// grid, against a CPU port of the shader's cones and scattering.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "GLProgramSupport.h"
#include "Norvale.Controller.Passes.CustomBlur.h"
#include "Norvale.Controller.Passes.GlobalIllumination.h"
#include "Norvale.Controller.Passes.Voxelize.h"
#include "PassTestSupport.h"

using namespace Norvale;
using namespace nvtest;

namespace {

class GlobalIllum : public ::testing::Test {
 protected:
  void SetUp() override { NV_REQUIRE_GL(); }
};

// W and H are the size of the position and normals images. N is the edge of one grid level in
// cells.
constexpr int W = 64, H = 32, N = 32;

struct V3 {
  float x = 0, y = 0, z = 0;
  V3 operator+(V3 b) const { return {x + b.x, y + b.y, z + b.z}; }
  V3 operator-(V3 b) const { return {x - b.x, y - b.y, z - b.z}; }
  V3 operator*(float f) const { return {x * f, y * f, z * f}; }
  float Length() const { return std::sqrt(x * x + y * y + z * z); }
  V3 Normalized() const { return *this * (1.0f / Length()); }
};

// A float RGBA texture (rows bottom-up) with nearest sampling and clamped edges.
fmx::TTexture* MakeFloatTexture(const std::vector<float>& ARGBA) {
  TNorvaleTexture* texture = TNorvaleTexture::Create();
  texture->SetStyle({fmx::TTextureStyle::RenderTarget});
  texture->SetComponents(TPixelFormatEx::RGBA32F);
  texture->SetFormat(TPixelFormatEx::RGBA);
  texture->SetDataType(TNorvaleTextureDataType::dtFloat);
  texture->SetMinFilter(fmx::TTextureFilter::Nearest);
  texture->SetMagFilter(fmx::TTextureFilter::Nearest);
  texture->SetWrapS(TNorvaleTextureWrap::ClampToEdge);
  texture->SetWrapT(TNorvaleTextureWrap::ClampToEdge);
  texture->SetSize(W, H);
  texture->Initialize();
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture->Handle()));
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, W, H, GL_RGBA, GL_FLOAT, ARGBA.data());
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glBindTexture(GL_TEXTURE_2D, 0);
  return texture;
}

// The left half of the image at ALeft, the right half at ARight.
std::vector<float> Halves(V3 ALeft, V3 ARight) {
  // Rows come one after another and each pixel gets alpha 1. Columns 0 to 31 take ALeft and
  // columns 32 to 63 take ARight.
  std::vector<float> data;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const V3 v = x < W / 2 ? ALeft : ARight;
      data.insert(data.end(), {v.x, v.y, v.z, 1});
    }
  return data;
}

// The grid: N x N x 8N RGBA8 cells, filled by a predicate on the cell centre in world
// units (grid centre at the origin).
struct TGrid {
  // 32*32*32*8*4 = 1,048,576 bytes. The eight levels are stacked along z, so level l fills slices
  // l*N to l*N+N-1.
  std::vector<std::uint8_t> Bytes = std::vector<std::uint8_t>(static_cast<size_t>(N) * N * N * 8 * 4, 0);
  void Fill(const std::function<bool(V3)>& AInside, std::array<std::uint8_t, 4> AColor) {
    // These match TPort::Scalings: level l covers the world cube from -scale to +scale, so coarser
    // levels reach farther out.
    const float scales[8] = {2, 4, 8, 16, 32, 48, 64, 128};
    for (int level = 0; level < 8; ++level)
      for (int z = 0; z < N; ++z)
        for (int y = 0; y < N; ++y)
          for (int x = 0; x < N; ++x) {
            // Example: cell x=0 at level 0 has centre (0.5/32)*2-1 = -0.96875, times 2 = -1.9375
            // world units.
            const V3 centre = V3{(x + 0.5f) / N * 2 - 1, (y + 0.5f) / N * 2 - 1, (z + 0.5f) / N * 2 - 1} * scales[level];
            if (!AInside(centre)) continue;
            // The z slice index is level*N+z, which is the layout Texel and the 3D upload in
            // TScene read back.
            std::uint8_t* cell = &Bytes[((static_cast<size_t>(level * N + z) * N + y) * N + x) * 4];
            std::copy(AColor.begin(), AColor.end(), cell);
          }
  }
  std::array<float, 4> Texel(int AX, int AY, int AZ) const {
    // Any cell outside the N x N x 8N volume reads as all zeros.
    if (AX < 0 || AY < 0 || AZ < 0 || AX >= N || AY >= N || AZ >= 8 * N) return {0, 0, 0, 0};  // border 0
    const std::uint8_t* cell = &Bytes[((static_cast<size_t>(AZ) * N + AY) * N + AX) * 4];
    return {cell[0] / 255.0f, cell[1] / 255.0f, cell[2] / 255.0f, cell[3] / 255.0f};
  }
  // GL's linear filter on the volume with a border of 0.
  std::array<float, 4> Sample(V3 AUVW) const {
    // Texel centres sit at (i+0.5)/N, hence the -0.5. Example: x = 0.5 gives u = 15.5, so i = 15
    // and a = 0.5, and texels 15 and 16 are blended equally.
    const float u = AUVW.x * N - 0.5f, v = AUVW.y * N - 0.5f, w = AUVW.z * 8 * N - 0.5f;
    const int i = static_cast<int>(std::floor(u)), j = static_cast<int>(std::floor(v)), k = static_cast<int>(std::floor(w));
    const float a = u - i, b = v - j, c = w - k;
    std::array<float, 4> result{};
    for (int dk = 0; dk < 2; ++dk)
      for (int dj = 0; dj < 2; ++dj)
        for (int di = 0; di < 2; ++di) {
          // The trilinear weight of each of the 8 neighbours; the weights sum to 1 for any a, b, c
          // in [0,1).
          const float weight = (di ? a : 1 - a) * (dj ? b : 1 - b) * (dk ? c : 1 - c);
          const std::array<float, 4> t = Texel(i + di, j + dj, k + dk);
          for (int ch = 0; ch < 4; ++ch) result[static_cast<size_t>(ch)] += weight * t[static_cast<size_t>(ch)];
        }
    return result;
  }
};

// The shader's functions, step for step.
struct TPort {
  // Grid is only borrowed. Center, VoxelSize, ShadowStrength and Reflection are copied by
  // TScene::Port from the pass's shader data.
  const TGrid* Grid = nullptr;
  V3 Center;
  int VoxelSize = N;
  float ShadowStrength = 0.4f, Reflection = 0;
  fmx::TMatrix3D View, Proj;
  static constexpr float Scalings[8] = {2, 4, 8, 16, 32, 48, 64, 128};

  // The thresholds are strict: a distance of exactly 2 stays at level 0, while 2.5 gives level 1.
  static int Level(V3 p) {
    const float d = p.Length();
    if (d > 64) return 7;
    if (d > 48) return 6;
    if (d > 32) return 5;
    if (d > 16) return 4;
    if (d > 8) return 3;
    if (d > 4) return 2;
    if (d > 2) return 1;
    return 0;
  }
  // Maps a point in the cube from -scale to +scale to [0,1]. Example: at level 0, p.x = 1 gives
  // (0.5+1)*0.5 = 0.75.
  static V3 ScaleAndBias(V3 p, int level) {
    return (V3{p.x / Scalings[level], p.y / Scalings[level], p.z / Scalings[level]} + V3{1, 1, 1}) * 0.5f;
  }
  static bool Inside(V3 q) { return std::abs(q.x) < 1 && std::abs(q.y) < 1 && std::abs(q.z) < 1; }
  // Picks the level's slab of the stacked volume. Example: level 2 with q.z = 0.5 gives w =
  // 0.0625+0.25 = 0.3125.
  std::array<float, 4> Voxel(V3 q, int level) const {
    return Grid->Sample({q.x, q.y, q.z / 8 + level / 8.0f});
  }
  // Same formula as GLSL smoothstep, with t clamped to [0,1].
  static float Smoothstep(float e0, float e1, float x) {
    const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3 - 2 * t);
  }
  // Marches from 0.1 along the normalized direction, relative to the grid centre. It stops at
  // min(128, maxDist), when occlusion reaches 0.95, or when the point leaves the range Inside
  // accepts. Occlusion gathers front to back, so each sample adds only its share of what is still
  // open. The step grows with distance, and at level 0 with VoxelSize 32 it is at least 2/32 =
  // 0.0625.
  float Shadow(V3 origin, V3 dir, float maxDist) const {
    dir = dir.Normalized();
    float occlusion = 0, dist = 0.1f;
    const float coneFactor = std::tan(0.375f);
    maxDist = std::min(128.0f, maxDist);
    origin = origin - Center;
    while (dist < maxDist && occlusion < 0.95f) {
      const V3 p = origin + dir * dist;
      const int level = Level(p);
      const float factor = std::max(0.015f, Scalings[level] / VoxelSize);
      const V3 q = ScaleAndBias(p, level);
      if (!Inside(q)) break;
      // Example: a light at z 1.5 gives maxDist 1.5, and the first sample has sqrt(0.1)*8 ≈ 2.53 ≥
      // 1.5, so its weight is already 1.
      const float read = Voxel(q, level)[3] * Smoothstep(0, maxDist, std::sqrt(dist) * 8);
      occlusion += (1 - occlusion) * read;
      dist += std::max(factor, factor * dist * coneFactor);
    }
    return occlusion * ShadowStrength;
  }
  // Unlike Shadow, the colour is summed without front-to-back weighting, and each channel is
  // clamped to [0,1] only at the end. The march stops at distance 128, at alpha 1, or on leaving
  // the range.
  V3 ReflectionCone(V3 origin, V3 dir) const {
    dir = dir.Normalized();
    V3 color;
    float dist = 0.1f, alpha = 0;
    const float coneFactor = std::tan(0.325f);
    origin = origin - Center;
    while (dist < 128 && alpha < 1) {
      const V3 p = origin + dir * dist;
      const int level = Level(p);
      const float diameter = 0.5f * dist * coneFactor;
      const float factor = std::max(0.025f, Scalings[level] / VoxelSize);
      const V3 q = ScaleAndBias(p, level);
      if (!Inside(q)) break;
      const std::array<float, 4> t = Voxel(q, level);
      const float s = Smoothstep(0, 128, std::sqrt(dist) * 4);
      color = color + V3{t[0], t[1], t[2]} * s;
      alpha += t[3] * s;
      dist += std::max(factor, factor * diameter);
    }
    return {std::clamp(color.x, 0.0f, 1.0f), std::clamp(color.y, 0.0f, 1.0f), std::clamp(color.z, 0.0f, 1.0f)};
  }
  // A directional light over a constant normals texture: the screen walk reads the same
  // normal at every sample.
  V3 Scattering(const TNorvaleShaderLight& ALight, V3 ANormal, float AAttenuation) const {
    const float intensity = ALight.Scattering.X;
    if (intensity < 0.0001f) return {};
    const float exposure = ALight.Scattering.Y, decay = ALight.Scattering.Z;
    float current = 1;
    V3 sum;
    const V3 n{std::abs(ANormal.x), std::abs(ANormal.y), std::abs(ANormal.z)};
    for (int s = 0; s < 100; ++s) {
      sum = sum + n * (current * 5.56f);
      current *= decay;
    }
    const float grey = 0.299f * sum.x + 0.587f * sum.y + 0.114f * sum.z;
    const float value = 1 - grey * exposure;
    const float f = ALight.Intensity * AAttenuation * intensity;
    return {value * ALight.Diffuse.R * f, value * ALight.Diffuse.G * f, value * ALight.Diffuse.B * f};
  }
  // The pixel for position P and normal Nrm with the given lights.
  std::array<double, 4> Pixel(V3 P, V3 Nrm, const std::vector<TNorvaleShaderLight>& ALights, bool AGrid) const {
    V3 color;
    if (AGrid && Reflection > 0.0001f) color = color + ReflectionCone(P, Nrm) * Reflection;
    float shadow = 0;
    V3 scattering;
    for (const TNorvaleShaderLight& light : ALights) {
      V3 dir;
      float dist = 0;
      const V3 position{light.Position.X, light.Position.Y, light.Position.Z};
      if (light.LightType == 0) {
        dist = (position - P).Length();
        dir = V3{-light.Direction.X, -light.Direction.Y, -light.Direction.Z};
      } else {
        dist = (position - P).Length();
        dir = (position - P).Normalized();
      }
      const float attenuation = 1.0f / (light.ConstantAttenuation + light.LinearAttenuation * dist +
                                        light.QuadraticAttenuation * dist * dist);
      if (AGrid) shadow += Shadow(P, dir, dist);
      scattering = scattering + Scattering(light, Nrm, attenuation);
    }
    const V3 rgb = color + scattering;
    return {std::clamp<double>(rgb.x, 0, 1), std::clamp<double>(rgb.y, 0, 1), std::clamp<double>(rgb.z, 0, 1),
            std::clamp<double>(0.4 * shadow, 0, 1)};
  }
};

// Only these fields are set; every other field keeps the TNorvaleShaderLight default.
TNorvaleShaderLight Light(int AType, V3 APosition, V3 ADirection) {
  TNorvaleShaderLight light;
  light.LightType = AType;
  light.Position = {APosition.x, APosition.y, APosition.z, 1};
  light.Direction = {ADirection.x, ADirection.y, ADirection.z, 0};
  light.Diffuse = fmx::TAlphaColorF::Create(1, 1, 1, 1);
  light.ConstantAttenuation = 1;
  light.Intensity = 1;
  light.Enabled = 1;
  return light;
}

// The scene of one run: the voxelization pass holding the hand-filled grid, the
// global-illumination pass as a composite renderer makes and runs it.
struct TScene {
  // Viewport is declared first, so it is built before the passes that take it as owner and
  // destroyed after them.
  TFakeViewport Viewport{W, H};
  rtl::TOwned<TNorvaleRenderPassVoxelize> Voxels;
  rtl::TOwned<TNorvaleRenderPassEmbeddedGlobalIllum> Pass;
  rtl::TOwned<fmx::TTexture> Position, Normals;

  TScene(V3 ALeft, V3 ARight, V3 ANormal, const TGrid& AGrid) {
    Voxels.reset(rtl::Create<TNorvaleRenderPassVoxelize>(&Viewport, "voxels"));
    Voxels->SetViewport(&Viewport);
    // The upload below covers N x N x 8N texels, so the volume that SetVoxelSize(N) makes must be
    // at least that large.
    Voxels->SetVoxelSize(N);
    fmx::TTexture* volume = Voxels->GetTexture3D();
    glBindTexture(GL_TEXTURE_3D, static_cast<GLuint>(volume->Handle()));
    // An alignment of 1 matches the tightly packed RGBA8 rows of Bytes.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, N, N, 8 * N, GL_RGBA, GL_UNSIGNED_BYTE, AGrid.Bytes.data());
    glBindTexture(GL_TEXTURE_3D, 0);
    // The voxelization pass never runs here, so the flag it would leave set on its volume (see the
    // frame test) is set by hand.
    dynamic_cast<TNorvaleTexture*>(volume)->SetImageAccessable(true);
    Pass.reset(rtl::Create<TNorvaleRenderPassEmbeddedGlobalIllum>(&Viewport, "gi"));
    Position.reset(MakeFloatTexture(Halves(ALeft, ARight)));
    Normals.reset(MakeFloatTexture(Halves(ANormal, ANormal)));
    Pass->SetPosition(Position.get());
    Pass->SetNormals(Normals.get());
    Pass->SetVoxelGeometry(Voxels.get());
  }
  // Frees both passes before the position and normals textures the pass was given, and the pass
  // before the voxelization pass it names.
  ~TScene() {
    Pass.reset();
    Voxels.reset();
  }
  // The lights live in the pass's renderer context only for this run and are cleared afterwards,
  // so each Run starts with none. Returns the output texture's pixels, as ReadTexture gives them.
  std::vector<std::uint32_t> Run(const std::vector<TNorvaleShaderLight>& ALights) {
    TNorvaleContext* context = Pass->RendererContext();
    context->ClearLights();
    for (const TNorvaleShaderLight& light : ALights) context->AddLight(light);
    TNorvaleContext* main = Viewport.MainContext();
    rtl::TOwned<TRenderPass> instance(Pass->CreateRenderPassInstance(main));
    const TRenderContext rc = Viewport.MakeRenderContext();
    main->ExecuteRenderPass(instance.get(), &rc);
    context->ClearLights();
    return ReadTexture(Pass->GetOutputTexture());
  }
  // Copies what the last Run wrote into the shader data, so it must be called after Run to match
  // that image.
  TPort Port(const TGrid& AGrid) const {
    TPort port;
    port.Grid = &AGrid;
    const TGlobalIllumShaderData& data = Pass->Material()->ShaderData();
    port.Center = {data.VoxelCenter.X, data.VoxelCenter.Y, data.VoxelCenter.Z};
    port.VoxelSize = data.VoxelSize;
    port.ShadowStrength = data.ShadowStrength;
    port.Reflection = data.Reflection;
    port.View = data.ViewMatrix;
    port.Proj = data.ProjMatrix;
    return port;
  }
};

// Three steps of an 8-bit channel.
constexpr double Tolerance = 3.0 / 255;
// Row 10, column 8 gives index 648 (left half); row 20, column 48 gives 1328 (right half).
const int ProbeLeft = 10 * W + 8, ProbeRight = 20 * W + 48;  // one pixel in each half

}  // namespace

TEST_F(GlobalIllum, TheBlockIsLaidOutAsGLLaysItOut) {
  const TLinkedProgram program({{GL_VERTEX_SHADER, TGlobalIllumMaterial::VertexShaderText()},
                                {GL_FRAGMENT_SHADER, TGlobalIllumMaterial::FragmentShaderText()}});
  ASSERT_TRUE(program.Linked()) << program.Log();
  // The C++ struct is uploaded as raw bytes, so its size and each member offset must equal what GL
  // reports for the linked block.
  EXPECT_EQ(program.BlockSize("GlobalIllumShaderData"), static_cast<GLint>(sizeof(TGlobalIllumShaderData)));
  using D = TGlobalIllumShaderData;
  const std::pair<const char*, size_t> members[] = {
      {"_ProjMatrix", offsetof(D, ProjMatrix)},       {"_VoxelSize", offsetof(D, VoxelSize)},
      {"_Reflection", offsetof(D, Reflection)},       {"_NumberOfLights", offsetof(D, NumberOfLights)},
      {"_VoxelCenter", offsetof(D, VoxelCenter)},     {"_GlobalIllum", offsetof(D, GlobalIllum)},
      {"_ShadowStrength", offsetof(D, ShadowStrength)},
      {"_Lights[7]._Enabled", offsetof(D, Lights) + 7 * sizeof(TNorvaleShaderLight) + offsetof(TNorvaleShaderLight, Enabled)},
  };
  for (const auto& [name, offset] : members) EXPECT_EQ(program.Offset(name), static_cast<GLint>(offset)) << name;
  GLint rowMajor = 0;
  GLuint index = GL_INVALID_INDEX;
  const char* name = "_ViewMatrix";
  glGetUniformIndices(program.Handle(), 1, &name, &index);
  glGetActiveUniformsiv(program.Handle(), 1, &index, GL_UNIFORM_IS_ROW_MAJOR, &rowMajor);
  EXPECT_EQ(rowMajor, 1) << "the engine's matrices are uploaded as they are stored";
}

TEST_F(GlobalIllum, PropertiesDefaultsAndTheVoxelGeometryReference) {
  TFakeViewport viewport(W, H);
  rtl::TOwned<TNorvaleRenderPassGlobalIllum> pass(rtl::Create<TNorvaleRenderPassGlobalIllum>(&viewport, "gi"));
  EXPECT_TRUE(pass->InternalRenderPass());
  EXPECT_EQ(pass->Type(), TRenderPassType::Post);
  EXPECT_EQ(pass->GetMethod(), TRenderPassMethod::RectToFBO);
  EXPECT_EQ(pass->ShadowStrength(), 0.4f);
  EXPECT_EQ(pass->ReflectionStrength(), 0.0f);
  // Out-of-range values (20, -3) are stored as given, with no clamping.
  pass->SetShadowStrength(20);
  EXPECT_EQ(pass->ShadowStrength(), 20.0f);
  pass->SetReflectionStrength(-3);
  EXPECT_EQ(pass->ReflectionStrength(), -3.0f);
  // Another pass class is stored as nil.
  rtl::TOwned<TNorvaleRenderPassBlur> blur(rtl::Create<TNorvaleRenderPassBlur>(&viewport, "blur"));
  pass->SetVoxelGeometry(blur.get());
  EXPECT_EQ(pass->VoxelGeometry(), nullptr);
  // A voxelization pass is kept until it goes.
  auto* voxels = rtl::Create<TNorvaleRenderPassVoxelize>(&viewport, "voxels");
  pass->SetVoxelGeometry(voxels);
  EXPECT_EQ(pass->VoxelGeometry(), voxels);
  voxels->Free();
  EXPECT_EQ(pass->VoxelGeometry(), nullptr);
}

TEST_F(GlobalIllum, AProgramMadeAgainGetsTheBlock) {
  TFakeViewport viewport(W, H);
  rtl::TOwned<TNorvaleRenderPassEmbeddedGlobalIllum> pass(rtl::Create<TNorvaleRenderPassEmbeddedGlobalIllum>(&viewport, "gi"));
  TNorvaleContext* context = pass->RendererContext();
  TGlobalIllumMaterial* material = pass->Material();
  material->Apply(context);
  TShaderProgram* first = TNorvaleContext::GetCurrentProgram();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->GetUniformBufferByName("GlobalIllumShaderData"), nullptr);
  material->Reset(context);
  // The next program is often made at the freed one's address.
  TNorvaleContext::RemoveProgram(first);
  material->Apply(context);
  TShaderProgram* again = TNorvaleContext::GetCurrentProgram();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->GetUniformBufferByName("GlobalIllumShaderData"), nullptr);
  material->Reset(context);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(GlobalIllum, NoEnabledLightGivesNothing) {
  TGrid grid;
  grid.Fill([](V3 c) { return c.z > 0.5f && c.z < 1.0f; }, {255, 255, 255, 255});
  TScene scene({0, 0, 0}, {1.9f, 0, 0}, {0, 0, 1}, grid);
  TNorvaleShaderLight off = Light(1, {0, 0, 1.5f}, {});
  off.Enabled = 0;
  const std::vector<std::uint32_t> image = scene.Run({off});
  for (int probe : {ProbeLeft, ProbeRight}) EXPECT_TRUE(PixelNear(image[static_cast<size_t>(probe)], {0, 0, 0, 0}, Tolerance));
  // With its only light disabled, the pass counts no lights and the output is transparent black.
  EXPECT_EQ(scene.Pass->Material()->ShaderData().NumberOfLights, 0);
}

TEST_F(GlobalIllum, ALightBehindAFilledBlockShadowsAndAnOpenDirectionDoesNot) {
  TGrid grid;
  // A block with x and y within ±0.5 and z from 0.5 to 1 sits between the origin and the light at
  // z 1.5. The right-half position at x 1.9 lies outside it in x.
  grid.Fill([](V3 c) { return std::abs(c.x) < 0.5f && std::abs(c.y) < 0.5f && c.z > 0.5f && c.z < 1.0f; },
            {255, 255, 255, 255});
  TScene scene({0, 0, 0}, {1.9f, 0, 0}, {0, 0, 1}, grid);
  scene.Pass->SetShadowStrength(2);
  const std::vector<TNorvaleShaderLight> lights = {Light(1, {0, 0, 1.5f}, {})};
  const std::vector<std::uint32_t> image = scene.Run(lights);
  const TPort port = scene.Port(grid);
  const std::array<double, 4> occluded = port.Pixel({0, 0, 0}, {0, 0, 1}, lights, true);
  const std::array<double, 4> open = port.Pixel({1.9f, 0, 0}, {0, 0, 1}, lights, true);
  EXPECT_GT(occluded[3], 0.5);
  EXPECT_EQ(open[3], 0.0);
  EXPECT_TRUE(PixelNear(image[ProbeLeft], occluded, Tolerance));
  EXPECT_TRUE(PixelNear(image[ProbeRight], open, Tolerance));
  // Without a grid nothing is traced, however the lights stand.
  scene.Pass->SetVoxelGeometry(nullptr);
  const std::vector<std::uint32_t> untraced = scene.Run(lights);
  EXPECT_EQ(scene.Pass->Material()->ShaderData().GlobalIllum, 0);
  for (int probe : {ProbeLeft, ProbeRight})
    EXPECT_TRUE(PixelNear(untraced[static_cast<size_t>(probe)], {0, 0, 0, 0}, Tolerance));
}

TEST_F(GlobalIllum, TheReflectionConeGivesTheColourAboveAndNothingAtStrengthZero) {
  TGrid grid;
  // Every cell above z 0.5 is coloured, so the cone from the origin along +z reaches it. The
  // right-half point at z -1 starts farther away.
  grid.Fill([](V3 c) { return c.z > 0.5f; }, {200, 100, 50, 255});
  TScene scene({0, 0, 0}, {0.5f, 0.5f, -1}, {0, 0, 1}, grid);
  for (float strength : {0.5f, 0.0f}) {
    SCOPED_TRACE(strength);
    scene.Pass->SetReflectionStrength(strength);
    // The same scene is reused for both strengths. Run clears lights, and the reflection strength
    // is set before each run.
    const std::vector<std::uint32_t> image = scene.Run({});
    const TPort port = scene.Port(grid);
    const std::array<double, 4> left = port.Pixel({0, 0, 0}, {0, 0, 1}, {}, true);
    const std::array<double, 4> right = port.Pixel({0.5f, 0.5f, -1}, {0, 0, 1}, {}, true);
    if (strength > 0) {
      EXPECT_GT(left[0], 0.1);
    } else {
      EXPECT_EQ(left[0], 0.0);
    }
    EXPECT_TRUE(PixelNear(image[ProbeLeft], left, Tolerance));
    EXPECT_TRUE(PixelNear(image[ProbeRight], right, Tolerance));
  }
}

TEST_F(GlobalIllum, ScatteringAddsTheWalkedSumAboveItsThreshold) {
  TGrid grid;  // empty: no shadows
  // The grid is empty, so no shadow or reflection term adds anything and the pixel is the
  // scattering sum alone.
  TScene scene({0, 0, 0}, {0.5f, 0, 0}, {0, 0, 1}, grid);
  for (float intensity : {0.00005f, 0.3f}) {
    SCOPED_TRACE(intensity);
    TNorvaleShaderLight light = Light(0, {0, 0, 3}, {0, 0, -1});
    light.Diffuse = fmx::TAlphaColorF::Create(1, 0.5f, 0.25f, 1);
    // Light() leaves Scattering unset, so each field (intensity, exposure, decay, last) is set
    // here. TPort::Scattering reads only the first three.
    light.Scattering = {intensity, 0.01f, 0.9f, 0.5f};
    const std::vector<std::uint32_t> image = scene.Run({light});
    const TPort port = scene.Port(grid);
    const std::array<double, 4> expected = port.Pixel({0, 0, 0}, {0, 0, 1}, {light}, true);
    if (intensity < 0.0001f)
      EXPECT_EQ(expected[0], 0.0);
    else
      EXPECT_GT(expected[0], 0.05);
    EXPECT_TRUE(PixelNear(image[ProbeLeft], expected, Tolerance));
  }
}
