// The voxelization pass on the GL context: the uniform block as GL lays it out, the size
// and detail tables, the voxel texture, the lights it copies, and a unit cube voxelized
// through a viewport at VoxelSize 32, read back cell by cell.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "GLProgramSupport.h"
#include "Norvale.Controller.Passes.GlobalIllumination.h"
#include "Norvale.Controller.Passes.Voxelize.h"
#include "PassTestSupport.h"
#include "rtl/Log.h"

using namespace Norvale;
using namespace nvtest;

namespace {

class Voxelize : public ::testing::Test {
 protected:
  void SetUp() override { NV_REQUIRE_GL(); }
};

// Builds an enabled light at APosition, with a grey diffuse of ADiffuse, alpha 1, a position w of
// 1 and a constant attenuation of 1.
TNorvaleShaderLight PointLight(fmx::TPoint3D APosition, Single ADiffuse) {
  TNorvaleShaderLight light;
  light.LightType = 1;
  light.Position = {APosition.X, APosition.Y, APosition.Z, 1};
  light.Diffuse = fmx::TAlphaColorF::Create(ADiffuse, ADiffuse, ADiffuse, 1);
  light.ConstantAttenuation = 1;
  light.Enabled = 1;
  return light;
}

// Twelve triangles of an axis-aligned box with their face normals (position, normal).
std::vector<float> BoxTriangles(fmx::TPoint3D AMin, fmx::TPoint3D AMax) {
  std::vector<float> v;
  // Each quad a b c d becomes the triangles a-b-c and a-c-d: six vertices of six floats each. A
  // box is therefore 36 vertices or 216 floats.
  auto quad = [&](fmx::TPoint3D a, fmx::TPoint3D b, fmx::TPoint3D c, fmx::TPoint3D d, fmx::TPoint3D n) {
    for (const fmx::TPoint3D& p : {a, b, c, a, c, d}) v.insert(v.end(), {p.X, p.Y, p.Z, n.X, n.Y, n.Z});
  };
  // When AMin.Z equals AMax.Z, only the two z faces have area, and the other four quads collapse
  // to zero-area triangles.
  const fmx::TPoint3D l = AMin, h = AMax;
  quad({h.X, l.Y, l.Z}, {h.X, h.Y, l.Z}, {h.X, h.Y, h.Z}, {h.X, l.Y, h.Z}, {1, 0, 0});
  quad({l.X, l.Y, l.Z}, {l.X, l.Y, h.Z}, {l.X, h.Y, h.Z}, {l.X, h.Y, l.Z}, {-1, 0, 0});
  quad({l.X, h.Y, l.Z}, {l.X, h.Y, h.Z}, {h.X, h.Y, h.Z}, {h.X, h.Y, l.Z}, {0, 1, 0});
  quad({l.X, l.Y, l.Z}, {h.X, l.Y, l.Z}, {h.X, l.Y, h.Z}, {l.X, l.Y, h.Z}, {0, -1, 0});
  quad({l.X, l.Y, h.Z}, {h.X, l.Y, h.Z}, {h.X, h.Y, h.Z}, {l.X, h.Y, h.Z}, {0, 0, 1});
  quad({l.X, l.Y, l.Z}, {l.X, h.Y, l.Z}, {h.X, h.Y, l.Z}, {h.X, l.Y, l.Z}, {0, 0, -1});
  return v;
}

// Draws ATriangles (position, normal) as one instanced mesh with the identity model matrix.
void DrawMesh(fmx::TContext3D* AContext, const std::vector<float>& ATriangles, fmx::TMaterial* AMaterial) {
  // The vertex layout places the position at byte 0 and the normal at byte 12, with a 24-byte
  // stride, which is six floats of four bytes. The vertex count is the float count divided by six.
  auto* engine = dynamic_cast<TNorvaleContext*>(AContext);
  const fmx::TMatrix3D model = fmx::TMatrix3D::Identity();
  engine->SetMatrix(model);
  // The instanced path gets the same identity matrix as SetMatrix. UnsetInstances afterwards keeps
  // later draws on this context from being instanced.
  engine->SetInstances(1, &model);
  engine->DrawPrimitives(fmx::TPrimitivesKind::Triangles, ATriangles.data(), nullptr,
                         {{fmx::TVertexFormat::Vertex, 0}, {fmx::TVertexFormat::Normal, 12}}, 24,
                         static_cast<Integer>(ATriangles.size() / 6), 2, 0, AMaterial);
  engine->UnsetInstances();
}

// Runs the pass once with a render list drawing ATriangles; the grid centred on the origin
// (a camera 5 units away on +z looking at it).
void RunVoxelize(TFakeViewport& AViewport, TNorvaleRenderPassVoxelize* APass, const std::vector<float>& ATriangles) {
  // The frustum is set on the pass's own renderer context, with the eye at (0, 0, 5) looking along
  // -z.
  TNorvaleContext* passContext = APass->RendererContext();
  TNorvaleFrustum frustum;
  frustum.FPos = {0, 0, 5};
  frustum.FDir = {0, 0, -1};
  passContext->SetFrustum(frustum);
  // One lambda serves as both procedures of the render context. It draws through the pass's
  // renderer and material, so the geometry reaches the voxelization program and not the viewport's
  // own drawing.
  auto draw = [&](PRenderContext) { DrawMesh(APass->Renderer()->SharedContext(), ATriangles, APass->Material()); };
  TNorvaleContext* main = AViewport.MainContext();
  // The instance is owned by TOwned and freed when the function returns.
  rtl::TOwned<TRenderPass> instance(APass->CreateRenderPassInstance(main));
  const TRenderContext rc = TRenderContext::Create(main, &AViewport, draw, draw);
  main->ExecuteRenderPass(instance.get(), &rc);
}

// Cells are stored with x fastest, then y, then z. z runs through every level stacked one after
// another, so slice z of level L is at L * Size + z. Example at Size 32: cell (1, 2, 3) starts at
// byte ((3 * 32 + 2) * 32 + 1) * 4 = 12548.
struct TGrid {
  int Size = 0;
  std::vector<std::uint8_t> Bytes;  // RGBA
  const std::uint8_t* Cell(int AX, int AY, int AZ) const {
    return &Bytes[((static_cast<size_t>(AZ) * Size + AY) * Size + AX) * 4];
  }
};

// Reads level 0 of the whole volume, which is Size by Size by 8 * Size RGBA8 texels. At Size 32
// that is 1,048,576 bytes.
TGrid ReadGrid(TNorvaleRenderPassVoxelize* APass) {
  TGrid grid;
  grid.Size = APass->VoxelSize();
  grid.Bytes.assign(static_cast<size_t>(grid.Size) * grid.Size * grid.Size * 8 * 4, 0);
  glBindTexture(GL_TEXTURE_3D, static_cast<GLuint>(APass->GetTexture3D()->Handle()));
  // A pack alignment of 1 keeps the rows tightly packed, as Cell's byte arithmetic expects.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_3D, 0, GL_RGBA, GL_UNSIGNED_BYTE, grid.Bytes.data());
  glBindTexture(GL_TEXTURE_3D, 0);
  return grid;
}

// The viewport owns the new pass, and the pass is bound to it before its voxel size is set. The
// callers here hold the result in TOwned.
TNorvaleRenderPassVoxelize* MakeVoxelize(TFakeViewport& AViewport, Integer AVoxelSize) {
  auto* pass = rtl::Create<TNorvaleRenderPassVoxelize>(&AViewport, "voxels");
  pass->SetViewport(&AViewport);
  pass->SetVoxelSize(AVoxelSize);
  return pass;
}

}  // namespace

TEST_F(Voxelize, TheBlockIsLaidOutAsGLLaysItOut) {
  // Links the three voxelization stages so GL can report how it laid out the uniform block. A C++
  // struct that differs would upload fields at the wrong offsets.
  const TLinkedProgram program({{GL_VERTEX_SHADER, TVoxelizeMaterial::VertexShaderText()},
                                {GL_GEOMETRY_SHADER, TVoxelizeMaterial::GeometryShaderText()},
                                {GL_FRAGMENT_SHADER, TVoxelizeMaterial::FragmentShaderText()}});
  ASSERT_TRUE(program.Linked()) << program.Log();
  EXPECT_EQ(program.BlockSize("VoxelizeShaderData"), static_cast<GLint>(sizeof(TVoxelizeShaderData)));
  EXPECT_EQ(program.Offset("_NumberOfLights"), static_cast<GLint>(offsetof(TVoxelizeShaderData, NumberOfLights)));
  EXPECT_EQ(program.Offset("_TextureOffset"), static_cast<GLint>(offsetof(TVoxelizeShaderData, TextureOffset)));
  // Element 7 of the light array checks the array stride against sizeof(TNorvaleShaderLight), and
  // _Material._Emissivity checks a nested member.
  EXPECT_EQ(program.Offset("_Lights[7]._Enabled"),
            static_cast<GLint>(offsetof(TVoxelizeShaderData, Lights) + 7 * sizeof(TNorvaleShaderLight) +
                               offsetof(TNorvaleShaderLight, Enabled)));
  EXPECT_EQ(program.Offset("_Material._Emissivity"),
            static_cast<GLint>(offsetof(TVoxelizeShaderData, Material) + offsetof(TVoxelMaterial, Emissivity)));
}

// At an ample limit the table maps detail 1 to 7 onto 32, 64, 128, 192, 256, 384 and 512. Every
// row keeps the returned size times eight within Max3D: 7 at 2048 falls to 256 with detail 5,
// since 384 * 8 would be 3072. 1 at 128 returns 32 with detail 0, and 0 returns 64 with the detail
// left at 0.
TEST(VoxelizeSizes, DetailTableAndTheLargestVolume) {
  struct TCase {
    Integer Detail, Max3D, Size, DetailAfter;
  };
  const TCase cases[] = {
      {2, 1 << 20, 64, 2},  {1, 1 << 20, 32, 1},  {3, 1 << 20, 128, 3}, {4, 1 << 20, 192, 4},
      {5, 1 << 20, 256, 5}, {6, 1 << 20, 384, 6}, {7, 1 << 20, 512, 7}, {7, 2048, 256, 5},
      {7, 4096, 512, 7},    {6, 2048, 256, 5},    {1, 128, 32, 0},      {0, 2048, 64, 0},
  };
  for (const TCase& c : cases) {
    Integer detail = c.Detail;
    EXPECT_EQ(TNorvaleRenderPassVoxelize::GetVoxelSizeFromDetail(c.Max3D, detail), c.Size) << c.Detail << " " << c.Max3D;
    EXPECT_EQ(detail, c.DetailAfter) << c.Detail << " " << c.Max3D;
  }
  // Without a context: the table value, the detail untouched.
  for (Integer d : {2, 7, 9, -1}) {
    Integer detail = d;
    TNorvaleRenderPassVoxelize::GetVoxelSizeFromDetail(static_cast<fmx::TContext3D*>(nullptr), detail);
    EXPECT_EQ(detail, d);
  }
  Integer seven = 7;
  EXPECT_EQ(TNorvaleRenderPassVoxelize::GetVoxelSizeFromDetail(static_cast<fmx::TContext3D*>(nullptr), seven), 512);
}

// This is the 7-at-2048 row of the table, but taken from a real context. Any other limit skips the
// case.
TEST_F(Voxelize, TheContextsLargestVolumeLowersTheDetail) {
  TFakeViewport viewport(16, 16);
  if (TNorvaleContext::MaxTexture3DSize() != 2048) GTEST_SKIP() << "largest 3D texture " << TNorvaleContext::MaxTexture3DSize();
  Integer detail = 7;
  EXPECT_EQ(TNorvaleRenderPassVoxelize::GetVoxelSizeFromDetail(viewport.MainContext(), detail), 256);
  EXPECT_EQ(detail, 5);
}

// SetVoxelSize rounds down to a multiple of 32 (100 becomes 96), caps at 512 (1000 becomes 512),
// and raises anything below 32 to 32 (0, -40 and 31). The volume is Stored by Stored by 8 * Stored
// in RGBA8, and the pass's renderer context is Stored wide.
TEST_F(Voxelize, VoxelSizeRoundsCapsAndRebuildsTheVolume) {
  TFakeViewport viewport(16, 16);
  rtl::TOwned<TNorvaleRenderPassVoxelize> pass(MakeVoxelize(viewport, 128));
  struct TCase {
    Integer Value, Stored;
  };
  // Nothing below one 32-cell level: 0 and -40 would make an empty or negative grid.
  const TCase cases[] = {{100, 96}, {1000, 512}, {0, 32}, {-40, 32}, {64, 64}, {31, 32}};
  for (const TCase& c : cases) {
    pass->SetVoxelSize(c.Value);
    EXPECT_EQ(pass->VoxelSize(), c.Stored) << c.Value;
    if (c.Stored > 96) continue;  // the large volumes are not made on the GPU here
    fmx::TTexture* texture = pass->GetTexture3D();
    ASSERT_NE(texture, nullptr);
    glBindTexture(GL_TEXTURE_3D, static_cast<GLuint>(texture->Handle()));
    GLint w = 0, h = 0, d = 0, format = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_HEIGHT, &h);
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_DEPTH, &d);
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    glBindTexture(GL_TEXTURE_3D, 0);
    EXPECT_EQ(w, c.Stored);
    EXPECT_EQ(h, c.Stored);
    EXPECT_EQ(d, 8 * c.Stored);
    EXPECT_EQ(format, GL_RGBA8);
    EXPECT_EQ(pass->Renderer()->SharedContext()->Width(), c.Stored);
  }
}

// A standalone pass runs 8 iterations as a Pre pass with list rendering and is not internal, while
// the embedded subclass is internal. It accepts triangles but not points.
TEST_F(Voxelize, DefaultsFocalLengthAndTheWarningWithoutAVolume) {
  TFakeViewport viewport(16, 16);
  rtl::TOwned<TNorvaleRenderPassVoxelize> pass(MakeVoxelize(viewport, 32));
  EXPECT_EQ(pass->GetIterations(), 8);
  EXPECT_EQ(pass->Type(), TRenderPassType::Pre);
  EXPECT_EQ(pass->GetRenderProc(), TRenderPassRenderingProc::ListRendering);
  EXPECT_FALSE(pass->InternalRenderPass());
  EXPECT_TRUE(rtl::Create<TNorvaleRenderPassEmbeddedVoxelize>(nullptr, "e")->InternalRenderPass());
  EXPECT_TRUE(pass->IsPrimitivesKindSupported(fmx::TPrimitivesKind::Triangles));
  EXPECT_FALSE(pass->IsPrimitivesKindSupported(fmx::TPrimitivesKind::Points));
  EXPECT_EQ(pass->FocalLength(), 10.0f);
  // Focal length is clamped to [1, 50]: 0.5 becomes 1, 75 becomes 50, and 20 is kept.
  for (auto [value, stored] : {std::pair{0.5f, 1.0f}, {75.0f, 50.0f}, {20.0f, 20.0f}}) {
    pass->SetFocalLength(value);
    EXPECT_EQ(pass->FocalLength(), stored) << value;
  }
  const TVoxelizeShaderData& params = pass->Material()->Params();
  EXPECT_EQ(params.Material.DiffuseReflectivity, 0.75f);
  EXPECT_EQ(params.Material.SpecularColor.X, 0.5f);
  EXPECT_EQ(params.Material.Emissivity, 0.1f);
  EXPECT_EQ(pass->Material()->SceneScale(), 64.0f);
  // Without a viewport: nil and no warning.
  rtl::TLogCapture capture;
  rtl::TOwned<TNorvaleRenderPassVoxelize> loose(rtl::Create<TNorvaleRenderPassVoxelize>(nullptr, "loose"));
  EXPECT_EQ(loose->GetOutputTexture(), nullptr);
  EXPECT_EQ(loose->GetTexture3D(), nullptr);
  EXPECT_FALSE(capture.Contains("Output-Texture"));
}

TEST_F(Voxelize, OnlyTheFirstEightEnabledLightsAreCopied) {
  TFakeViewport viewport(16, 16);
  rtl::TOwned<TNorvaleRenderPassVoxelize> pass(MakeVoxelize(viewport, 32));
  // The lights go to the pass's renderer context, which is the context the material reads on
  // Apply.
  TNorvaleContext* context = pass->RendererContext();
  context->ClearLights();
  for (int i = 0; i < 14; ++i) {
    TNorvaleShaderLight light = PointLight({static_cast<Single>(i), 0, 0}, 1);
    light.Enabled = (i % 3 == 1) ? 0 : 1;  // 1, 4, 7, 10 and 13 are off: ten enabled
    context->AddLight(light);
  }
  // The Apply and Reset pair fills Params and then leaves the context as Apply found it.
  context->ApplyMaterial(pass->Material());
  context->ResetMaterial(pass->Material());
  const TVoxelizeShaderData& params = pass->Material()->Params();
  EXPECT_EQ(params.NumberOfLights, 8);
  // The enabled lights, in order, sit at x = 0, 2, 3, 5, 6, 8, 9, 11 and 12. Only the first eight
  // are copied, so the light at 12 is dropped.
  const float expected[8] = {0, 2, 3, 5, 6, 8, 9, 11};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(params.Lights[i].Position.X, expected[i]) << i;
  // The lights are cleared so that later cases in the process do not inherit these fourteen.
  context->ClearLights();
}

TEST_F(Voxelize, AUnitCubeFillsItsCellsAndTheLitFaceHoldsItsLight) {
  TFakeViewport viewport(32, 32);
  rtl::TOwned<TNorvaleRenderPassVoxelize> pass(MakeVoxelize(viewport, 32));
  TNorvaleContext* context = pass->RendererContext();
  context->ClearLights();
  // The +z face lies at z = 0.5, so the light sits 0.5 in front of it, along that face's normal.
  context->AddLight(PointLight({0, 0, 1.0f}, 0.5f));  // 0.5 in front of the +z face
  RunVoxelize(viewport, pass.get(), BoxTriangles({-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  auto* volume = dynamic_cast<TNorvaleTexture*>(pass->GetTexture3D());
  ASSERT_NE(volume, nullptr);
  EXPECT_TRUE(volume->ImageAccessable());
  EXPECT_EQ(pass->VoxelCenter().Length(), 0.0f);
  const TGrid grid = ReadGrid(pass.get());
  const int n = grid.Size;
  // Level L with scale s covers -s to +s along each axis in n cells. Only the first three levels
  // are checked.
  const Single scales[3] = {2, 4, 8};
  for (int level = 0; level < 3; ++level) {
    SCOPED_TRACE(level);
    const Single s = scales[level];
    // These are the cells of -0.5 and +0.5. For n = 32: at s = 2, lo = int(16 * 0.75) = 12 and hi
    // = int(16 * 1.25) = 20. At s = 4 they are 14 and 18, and at s = 8 they are 15 and 17.
    const int lo = static_cast<int>(0.5f * (-0.5f / s + 1) * n);
    const int hi = static_cast<int>(0.5f * (0.5f / s + 1) * n);
    int occupied = 0, outside = 0;
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
          // Alpha 255 marks an occupied cell. Any occupied cell outside the lo to hi cube is
          // counted as a spill.
          if (grid.Cell(x, y, level * n + z)[3] != 255) continue;
          ++occupied;
          if (x < lo || x > hi || y < lo || y > hi || z < lo || z > hi) ++outside;
        }
    EXPECT_GT(occupied, 0);
    EXPECT_EQ(outside, 0);
    // Every face is covered: its plane's cells across the face's pixel range.
    int missing = 0;
    // For each pair (a, b) in [lo, hi), each of the two planes lo and hi is tested in all three
    // orientations, one per pair of opposite faces.
    for (int a = lo; a < hi; ++a)
      for (int b = lo; b < hi; ++b)
        for (int plane : {lo, hi}) {
          missing += grid.Cell(plane, a, level * n + b)[3] != 255;
          missing += grid.Cell(a, plane, level * n + b)[3] != 255;
          missing += grid.Cell(a, b, level * n + plane)[3] != 255;
        }
    EXPECT_EQ(missing, 0);
    // Inner cells of the lit face (+z) and of the opposite face.
    for (int y = lo + 1; y < hi - 1; ++y)
      for (int x = lo + 1; x < hi - 1; ++x) {
        // The fragment lit the cell at its pixel centre, in world units.
        const double wx = ((x + 0.5) / n * 2 - 1) * s, wy = ((y + 0.5) / n * 2 - 1) * s;
        // This is the cosine between the +z normal and the direction to the light, 0.5 along z.
        // For the centre cell at s = 2, wx = wy = 0.0625, giving about 0.992 and an expected value
        // near (0.5 * 0.992 + 0.1) * 255 ≈ 152.
        const double ndotl = 0.5 / std::sqrt(wx * wx + wy * wy + 0.25);
        const double expected = (0.5 * std::max(ndotl, 0.0) + 0.1) * 255;
        const std::uint8_t* lit = grid.Cell(x, y, level * n + hi);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(lit[c], expected, 2.0) << x << "," << y;
        const std::uint8_t* dark = grid.Cell(x, y, level * n + lo);
        // 26 is 0.1 * 255 rounded, which is the lit formula with no light term, for the face
        // turned away from the light.
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(dark[c], 26, 2.0) << x << "," << y;
      }
  }
}

TEST_F(Voxelize, APositionOnTheFarEdgeStaysInItsLevel) {
  TFakeViewport viewport(32, 32);
  rtl::TOwned<TNorvaleRenderPassVoxelize> pass(MakeVoxelize(viewport, 32));
  pass->RendererContext()->ClearLights();
  // A flat box at z = 2: exactly +1 in level 0 (scale 2).
  RunVoxelize(viewport, pass.get(), BoxTriangles({-0.5f, -0.5f, 2.0f}, {0.5f, 0.5f, 2.0f}));
  const TGrid grid = ReadGrid(pass.get());
  const int n = grid.Size;
  int lastSliceOfLevel0 = 0, firstSliceOfLevel1 = 0;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // Slice n - 1 is the last slice of level 0, and slice n is the first slice of level 1. The
      // edge must land in the former and leave the latter empty.
      lastSliceOfLevel0 += grid.Cell(x, y, n - 1)[3] == 255;
      firstSliceOfLevel1 += grid.Cell(x, y, n)[3] == 255;
    }
  EXPECT_GT(lastSliceOfLevel0, 0);
  EXPECT_EQ(firstSliceOfLevel1, 0);
}

TEST_F(Voxelize, IterationsBeyondTheEighthUseTheLastLevel) {
  TFakeViewport viewport(32, 32);
  rtl::TOwned<TNorvaleRenderPassVoxelize> pass(MakeVoxelize(viewport, 32));
  pass->RendererContext()->ClearLights();
  // Ten iterations against the eight levels.
  pass->SetIterations(10);
  std::vector<std::pair<Single, Single>> seen;
  pass->OnBeginRender = [&](rtl::TObject*, fmx::TContext3D*, Integer, TRenderPass*) {};
  auto draw = [&](PRenderContext) {
    // Each draw records the scale and slice offset that the material holds at that moment, once
    // per iteration.
    seen.emplace_back(pass->Material()->SceneScale(), pass->Material()->TextureOffset().Z);
  };
  TNorvaleContext* main = viewport.MainContext();
  rtl::TOwned<TRenderPass> instance(pass->CreateRenderPassInstance(main));
  const TRenderContext rc = TRenderContext::Create(main, &viewport, draw, draw);
  main->ExecuteRenderPass(instance.get(), &rc);
  ASSERT_EQ(seen.size(), 10u);
  const Single scales[8] = {2, 4, 8, 16, 32, 48, 64, 128};
  for (int i = 0; i < 10; ++i) {
    // Iterations 8 and 9 repeat level 7: scale 128 and offset 224, which is 7 * 32 at VoxelSize
    // 32.
    const int level = std::min(i, 7);
    EXPECT_EQ(seen[static_cast<size_t>(i)].first, scales[level]) << i;
    EXPECT_EQ(seen[static_cast<size_t>(i)].second, static_cast<Single>(level * 32)) << i;
  }
}

// Binding the volume as image again makes the driver finish every queued draw that writes
// to it, and the block's bytes only change with the level: three meshes per level bind the
// volume once per pass and upload the block once per level, the grid as before.
TEST_F(Voxelize, TheVolumeIsBoundOncePerPassAndTheBlockUploadedOncePerLevel) {
  TFakeViewport viewport(32, 32);
  rtl::TOwned<TNorvaleRenderPassVoxelize> pass(MakeVoxelize(viewport, 32));
  pass->RendererContext()->ClearLights();
  pass->RendererContext()->AddLight(PointLight({0, 0, 1.0f}, 0.5f));
  // The three half-size boxes share faces, so each level draws three meshes between one volume
  // bind and one block upload.
  const std::vector<std::vector<float>> meshes = {BoxTriangles({-0.5f, -0.5f, -0.5f}, {0.0f, 0.0f, 0.0f}),
                                                  BoxTriangles({0.0f, 0.0f, 0.0f}, {0.5f, 0.5f, 0.5f}),
                                                  BoxTriangles({-0.5f, 0.0f, -0.5f}, {0.0f, 0.5f, 0.0f})};
  TNorvaleContext* passContext = pass->RendererContext();
  TNorvaleFrustum frustum;
  frustum.FPos = {0, 0, 5};
  frustum.FDir = {0, 0, -1};
  passContext->SetFrustum(frustum);
  auto draw = [&](PRenderContext) {
    for (const std::vector<float>& mesh : meshes) DrawMesh(pass->Renderer()->SharedContext(), mesh, pass->Material());
  };
  TNorvaleContext* main = viewport.MainContext();
  rtl::TOwned<TRenderPass> instance(pass->CreateRenderPassInstance(main));
  const TRenderContext rc = TRenderContext::Create(main, &viewport, draw, draw);
  main->ExecuteRenderPass(instance.get(), &rc);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  EXPECT_EQ(pass->Material()->ImageBinds(), 1);
  EXPECT_EQ(pass->Material()->ParamsUploads(), VoxelLevels);
  const TGrid first = ReadGrid(pass.get());
  // The next pass binds the volume again (something else may hold image unit 0 by then).
  main->ExecuteRenderPass(instance.get(), &rc);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  EXPECT_EQ(pass->Material()->ImageBinds(), 2);
  EXPECT_EQ(pass->Material()->ParamsUploads(), 2 * VoxelLevels);
  const TGrid second = ReadGrid(pass.get());
  // Both runs draw the same scene, so the grids must match byte for byte.
  EXPECT_TRUE(first.Bytes == second.Bytes);
  int occupied = 0;
  for (size_t i = 3; i < first.Bytes.size(); i += 4) occupied += first.Bytes[i] == 255;
  // A non-empty volume is required, so two empty grids cannot pass the comparison.
  EXPECT_GT(occupied, 0);
}

// Image unit 0 holds one volume: a material applied after another voxelization material
// bound its own volume there binds its volume again, and only then.
TEST_F(Voxelize, AMaterialBindsItsVolumeAgainAfterAnotherVoxelizationBoundItsOwn) {
  TFakeViewport viewport(32, 32);
  rtl::TOwned<TNorvaleRenderPassVoxelize> first(MakeVoxelize(viewport, 32));
  rtl::TOwned<TNorvaleRenderPassVoxelize> second(MakeVoxelize(viewport, 32));
  const std::vector<float> box = BoxTriangles({-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f});
  // Each pass runs once. The second one is the last to bind its volume to image unit 0.
  RunVoxelize(viewport, first.get(), box);
  RunVoxelize(viewport, second.get(), box);
  ASSERT_EQ(first->Material()->ImageBinds(), 1);
  ASSERT_EQ(second->Material()->ImageBinds(), 1);
  TNorvaleContext* context = first->RendererContext();
  // Only the first of these two applies finds another volume in the unit, so the first pass's
  // total goes from 1 to exactly 2.
  for (int i = 0; i < 2; ++i) {
    first->Material()->Apply(context);
    first->Material()->Reset(context);
  }
  EXPECT_EQ(first->Material()->ImageBinds(), 2);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A program keeps its uniforms: an apply sets the matrix, the grid centre and the level's
// scale only when one differs from what the program holds, and the program then holds the
// values of the latest apply.
TEST_F(Voxelize, UniformsGoToTheProgramOnlyWhenTheyChange) {
  TFakeViewport viewport(32, 32);
  rtl::TOwned<TNorvaleRenderPassVoxelize> pass(MakeVoxelize(viewport, 32));
  TNorvaleContext* context = pass->RendererContext();
  TVoxelizeMaterial* material = pass->Material();
  const fmx::TMatrix3D here = fmx::TMatrix3D::Identity();
  const fmx::TMatrix3D there = fmx::TMatrix3D::CreateTranslation({1, 2, 3});
  struct TStep {
    const char* What;
    fmx::TMatrix3D Model;
    Single Scale;
    fmx::TPoint3D Eye;
    int Uploads;
  };
  const TStep steps[] = {
      {"the first apply sets all three", here, 2, {0, 0, 5}, 3},
      {"the same object again sets none", here, 2, {0, 0, 5}, 0},
      {"another object sets its matrix", there, 2, {0, 0, 5}, 1},
      {"the next level sets its scale", there, 4, {0, 0, 5}, 1},
      {"a moved camera sets the centre", there, 4, {1, 0, 5}, 1},
      {"back to the first object and level", here, 2, {1, 0, 5}, 2},
  };
  // Each step reads the three uniforms back from GL. The centre is compared with the material's
  // own VoxelCenter, and the matrix is compared byte for byte with the context's 16 floats from
  // m11 on.
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    TNorvaleFrustum frustum;
    frustum.FPos = step.Eye;
    frustum.FDir = {0, 0, -1};
    context->SetFrustum(frustum);
    context->SetMatrix(step.Model);
    material->SetSceneScale(step.Scale);
    // UniformUploads is a running total, so the difference across one Apply is the number of
    // uniforms that this step set.
    const Integer before = material->UniformUploads();
    material->Apply(context);
    EXPECT_EQ(material->UniformUploads() - before, step.Uploads);
    const TShaderProgram* program = TNorvaleContext::GetCurrentProgram();
    ASSERT_NE(program, nullptr);
    const auto prog = static_cast<GLuint>(program->Prog());
    float scale = 0, center[3] = {}, mvp[16] = {};
    glGetUniformfv(prog, glGetUniformLocation(prog, "_SceneScale"), &scale);
    glGetUniformfv(prog, glGetUniformLocation(prog, "_VoxelCenter"), center);
    glGetUniformfv(prog, glGetUniformLocation(prog, "_ModelViewProjectionMatrix"), mvp);
    EXPECT_EQ(scale, step.Scale);
    EXPECT_EQ(center[0], material->VoxelCenter().X);
    EXPECT_EQ(center[1], material->VoxelCenter().Y);
    EXPECT_EQ(center[2], material->VoxelCenter().Z);
    const fmx::TMatrix3D expected = context->CurrentModelViewProjectionMatrix();
    EXPECT_EQ(std::memcmp(mvp, &expected.m11, sizeof(mvp)), 0);
    // Reset follows every Apply, so each step starts from a material that has been reset.
    material->Reset(context);
  }
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A rebuilt volume (a new VoxelSize after a pass ran) is the one the next pass binds and
// fills: the material follows the pass's current output texture.
TEST_F(Voxelize, APassAfterANewVoxelSizeFillsTheNewVolume) {
  TFakeViewport viewport(32, 32);
  rtl::TOwned<TNorvaleRenderPassVoxelize> pass(MakeVoxelize(viewport, 32));
  const std::vector<float> box = BoxTriangles({-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f});
  RunVoxelize(viewport, pass.get(), box);
  ASSERT_EQ(pass->Material()->ImageBinds(), 1);
  pass->SetVoxelSize(64);
  RunVoxelize(viewport, pass.get(), box);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  EXPECT_EQ(pass->Material()->ImageBinds(), 2);
  auto* volume = dynamic_cast<TNorvaleTexture*>(pass->GetTexture3D());
  ASSERT_NE(volume, nullptr);
  EXPECT_TRUE(volume->ImageAccessable());
  const TGrid grid = ReadGrid(pass.get());
  ASSERT_EQ(grid.Size, 64);
  int occupied = 0;
  for (size_t i = 3; i < grid.Bytes.size(); i += 4) occupied += grid.Bytes[i] == 255;
  EXPECT_GT(occupied, 0);
}

// A program made again (the old one freed; the new one may take its address) gets the block
// and the values before the next draw reads them.
TEST_F(Voxelize, AProgramMadeAgainGetsTheBlockAndTheValues) {
  TFakeViewport viewport(32, 32);
  rtl::TOwned<TNorvaleRenderPassVoxelize> pass(MakeVoxelize(viewport, 32));
  TNorvaleContext* context = pass->RendererContext();
  TVoxelizeMaterial* material = pass->Material();
  // Scale 4 is set before the first apply, so the new program can only hold 4 if the value is set
  // again after the old program is removed.
  material->SetSceneScale(4);
  material->Apply(context);
  TShaderProgram* first = TNorvaleContext::GetCurrentProgram();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->GetUniformBufferByName("VoxelizeShaderData"), nullptr);
  material->Reset(context);
  // The program is removed between a Reset and the next Apply. The material must not trust its
  // record of what the program already holds.
  TNorvaleContext::RemoveProgram(first);
  const Integer uploads = material->ParamsUploads();
  material->Apply(context);
  TShaderProgram* again = TNorvaleContext::GetCurrentProgram();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->GetUniformBufferByName("VoxelizeShaderData"), nullptr);
  // Exactly one more block upload: the new program gets the block once.
  EXPECT_EQ(material->ParamsUploads(), uploads + 1);
  const auto prog = static_cast<GLuint>(again->Prog());
  float scale = 0;
  glGetUniformfv(prog, glGetUniformLocation(prog, "_SceneScale"), &scale);
  EXPECT_EQ(scale, 4.0f);
  material->Reset(context);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Applied and reset on its own (outside a pass run), the material leaves the GL states it
// changes as they were, on the context's record and on GL: a colour write mask left at
// 0000 makes every later draw of the process draw nothing.
TEST_F(Voxelize, ResetRestoresTheStatesApplyChanged) {
  TFakeViewport viewport(32, 32);
  rtl::TOwned<TNorvaleRenderPassVoxelize> pass(MakeVoxelize(viewport, 32));
  TNorvaleContext* context = pass->RendererContext();
  TVoxelizeMaterial* material = pass->Material();
  using S = fmx::TContextState;
  struct TCase {
    TFMXContextStates Before;
    GLboolean DepthTest, Blend, ColourWrite, Cull;
  };
  // The three cases cover depth test and blend both on and both off, colour write on and off, and
  // front, back and all faces. Culling is expected to be enabled except for csAllFace.
  const TCase cases[] = {
      {{S::csZTestOn, S::csAlphaBlendOn, S::csColorWriteOn, S::csFrontFace}, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE},
      {{S::csZTestOff, S::csAlphaBlendOff, S::csColorWriteOn, S::csBackFace}, GL_FALSE, GL_FALSE, GL_TRUE, GL_TRUE},
      {{S::csZTestOn, S::csAlphaBlendOff, S::csColorWriteOff, S::csAllFace}, GL_TRUE, GL_FALSE, GL_FALSE, GL_FALSE},
  };
  for (const TCase& c : cases) {
    context->SetContextStates(c.Before);
    material->Apply(context);
    GLboolean mask[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
    // A red mask of false while the material is applied shows that the voxelization draws write no
    // colour.
    glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    EXPECT_EQ(mask[0], GL_FALSE);  // the draws write no colour
    material->Reset(context);
    for (S state : {S::csZTestOn, S::csZTestOff, S::csAlphaBlendOn, S::csAlphaBlendOff, S::csColorWriteOn,
                    S::csColorWriteOff, S::csFrontFace, S::csBackFace, S::csAllFace}) {
      // The context's record after Reset must hold exactly the states of Before, neither adding
      // one nor dropping one.
      EXPECT_EQ(context->CurrentState(state), c.Before.Contains(state)) << static_cast<int>(state);
    }
    glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    for (GLboolean m : mask) EXPECT_EQ(m, c.ColourWrite);
    // GL itself must agree with the record, not only the context's bookkeeping.
    EXPECT_EQ(glIsEnabled(GL_DEPTH_TEST), c.DepthTest);
    EXPECT_EQ(glIsEnabled(GL_BLEND), c.Blend);
    EXPECT_EQ(glIsEnabled(GL_CULL_FACE), c.Cull);
  }
  // As the other cases of the process expect it.
  context->SetContextStates({S::csZTestOff, S::csAlphaBlendOff, S::csColorWriteOn, S::csAllFace});
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}
