// The framework's 3D context layer without a GPU: a recording context class stands in for
// a backend, so the bracket, state, matrix, drawing and registry rules can be checked.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fmx/Bitmaps.h"
#include "fmx/CanvasLock.h"
#include "fmx/Context3D.h"
#include "fmx/Materials.h"
#include "fmx/Shaders.h"
#include "fmx/Textures.h"

using namespace fmx;

namespace {

// Stands in for a backend. Each TContext3D hook it overrides only records its arguments in the
// public fields below, so a test can check what the base class passed down, how often and in what
// order, all without a GPU.
class TRecordingContext : public TContext3D {
  NV_CLASS(TRecordingContext, TContext3D)
 public:
  // The class object that contexts are created through; texture and shader creation also go
  // through it. Its counters are mutable because the hooks are const. Since Class is one static
  // instance, the counters keep their values from test to test, which is why tests compare against
  // a value read beforehand.
  class TClass : public TContextClassOf<TRecordingContext, TContext3DClass> {
   public:
    // Reported as the context's pixel format and given to textures initialised through this class;
    // the tests check both as BGRA.
    TPixelFormat PixelFormat() const override { return TPixelFormat::BGRA; }
    // Pre-increments from 100, so the first handle is 101 and no handle is ever 0, the value the
    // tests read as no handle. Shaders draw from the same counter.
    void DoInitializeTexture(TTexture* ATexture) const override { ATexture->SetHandle(++LastHandle); }
    void DoFinalizeTexture(TTexture* /*ATexture*/) const override { ++Finalized; }
    // Keeps only the pitch; assigning a 4 by 4 bitmap gives 16, that is 4 pixels of 4 bytes each.
    void DoUpdateTexture(TTexture* /*ATexture*/, const void* /*ABits*/, Integer APitch) const override {
      LastPitch = APitch;
    }
    void DoInitializeShader(TContextShader* AShader) const override { AShader->SetHandle(++LastHandle); }
    mutable rtl::NativeUInt LastHandle = 100;
    mutable int Finalized = 0;
    mutable Integer LastPitch = 0;
  };
  // One class object for all instances; ContextClass hands it back, and the tests also call its
  // Create methods directly.
  static TClass Class;
  const TContext3DClass& ContextClass() const override { return Class; }

  // Clearing IsValid makes the context report itself invalid and makes DoBeginScene fail.
  bool Valid() const override { return IsValid; }

  bool IsValid = true;
  int BeginCalls = 0;
  int EndCalls = 0;
  int InitCalls = 0;
  // Every state passed to DoSetContextState, in call order, so a test can see which states were
  // applied again.
  std::vector<TContextState> Applied;
  // Counts and sizes from one DoDrawPrimitivesBatch call; the vertex and index data themselves are
  // not kept.
  struct TBatch {
    TPrimitivesKind Kind;
    Integer VertexCount, IndexCount, IndexSize, VertexSize;
  };
  std::vector<TBatch> Batches;
  // Each uniform set through the vector form, with its name and a copy of its data.
  std::vector<std::pair<std::string, std::vector<TVector3D>>> Uniforms;
  // The last vertex shader handed to DoSetShaders; the pixel shader argument is ignored.
  TContextShader* LastVS = nullptr;

 protected:
  void InitContext() override { ++InitCalls; }
  // Counts every call, even on an invalid context. When IsValid is false it returns false without
  // calling the base, so the base's begin work is skipped and the scene count and canvas lock stay
  // as they were.
  bool DoBeginScene() override {
    ++BeginCalls;
    return IsValid && TContext3D::DoBeginScene();
  }
  // Counted before the base runs, so EndCalls shows how often the end hook was reached.
  void DoEndScene() override {
    ++EndCalls;
    TContext3D::DoEndScene();
  }
  void DoSetContextState(TContextState AState) override { Applied.push_back(AState); }
  void DoDrawPrimitivesBatch(TPrimitivesKind AKind, const void*, const void*, const TVertexDeclaration&,
                             Integer AVertexSize, Integer AVertexCount, Integer AIndexSize,
                             Integer AIndexCount) override {
    // The aggregate's field order is VertexCount, IndexCount, IndexSize, VertexSize, which differs
    // from the hook's parameter order, so the arguments are placed to match the field names.
    Batches.push_back({AKind, AVertexCount, AIndexCount, AIndexSize, AVertexSize});
  }
  void DoSetShaders(TContextShader* AVertexShader, TContextShader*) override { LastVS = AVertexShader; }
  // Copies the span into a vector because the span points at the caller's data, which need not
  // outlive the call.
  void DoSetShaderVariable(const std::string& AName, std::span<const TVector3D> AData) override {
    Uniforms.emplace_back(AName, std::vector<TVector3D>(AData.begin(), AData.end()));
  }
  using TContext3D::DoSetShaderVariable;
  // Fills the rectangle with a pattern: pixel (x, y) = 0xFF0000xx with x + 16 y.
  void DoCopyToBits(void* ABits, Integer APitch, const TRect& ARect) override {
    // For a rectangle with Left 4 and Top 2, the first pixel written is 0xFF000000 | (4 + 16 * 2),
    // the value the clipping test expects at bitmap pixel (4, 2).
    for (Integer y = 0; y < ARect.Height(); ++y) {
      // Rows advance by APitch bytes rather than by the rectangle width, because destination rows
      // may be longer than the rectangle.
      auto* row = reinterpret_cast<std::uint32_t*>(static_cast<rtl::Byte*>(ABits) + y * APitch);
      for (Integer x = 0; x < ARect.Width(); ++x) row[x] = 0xFF000000u | std::uint32_t(ARect.Left + x + 16 * (ARect.Top + y));
    }
  }
};
TRecordingContext::TClass TRecordingContext::Class;
NV_IMPLEMENT_CLASS(TRecordingContext, "Tests.Context3D")

// Makes the recording class the default for one test and puts the previous one back.
class TDefaultClassGuard {
 public:
  // Remembers the current default only when one is registered. Otherwise FPrevious is null, and
  // the destructor leaves the recording class registered as the default.
  TDefaultClassGuard() : FPrevious(TContextManager::HasDefaultContextClass() ? TContextManager::DefaultContextClass() : nullptr) {
    // The true argument makes this class the default, as the manager test checks right after
    // creating the guard.
    TContextManager::RegisterContext(&TRecordingContext::Class, true);
  }
  ~TDefaultClassGuard() {
    if (FPrevious) TContextManager::RegisterContext(FPrevious, true);
  }

 private:
  TContextClass FPrevious;
};

// Creates a recording context through its class with no window, no multisampling and a
// depth-stencil buffer. The downcast relies on this class creating TRecordingContext objects;
// TOwned takes ownership.
rtl::TOwned<TRecordingContext> MakeContext(Integer AWidth = 64, Integer AHeight = 32) {
  TWindowHandle* none = nullptr;
  return rtl::TOwned<TRecordingContext>(static_cast<TRecordingContext*>(
      TRecordingContext::Class.CreateFromWindow(none, AWidth, AHeight, TMultisample::None, true)));
}

}  // namespace

// Creation stores the size and the depth-stencil flag, runs InitContext exactly once, and starts
// with no texture and a scale of 1. Creating from a texture takes its size from that texture and
// refuses null.
TEST(Context3D, ConstructionStoresArgumentsAndRunsInitOnce) {
  auto ctx = MakeContext(64, 32);
  EXPECT_EQ(ctx->Width(), 64);
  EXPECT_EQ(ctx->Height(), 32);
  EXPECT_TRUE(ctx->DepthStencil());
  EXPECT_EQ(ctx->InitCalls, 1);
  EXPECT_EQ(ctx->Texture(), nullptr);
  EXPECT_FLOAT_EQ(ctx->Scale(), 1.0f);

  TTexture texture;
  texture.SetSize(48, 16);
  rtl::TOwned<TContext3D> fromTexture(TRecordingContext::Class.CreateFromTexture(&texture, TMultisample::None, false));
  EXPECT_EQ(fromTexture->Texture(), &texture);
  EXPECT_EQ(fromTexture->Width(), 48);
  EXPECT_EQ(fromTexture->Height(), 16);
  EXPECT_THROW(TRecordingContext::Class.CreateFromTexture(nullptr, TMultisample::None, false), rtl::EArgumentNilException);
}

// Nested BeginScene calls on one context run the hooks only for the outermost pair, while each
// call takes the canvas lock once more and each EndScene gives one back.
TEST(Context3D, NestedScenesRunHooksOnceAndHoldTheCanvasLock) {
  auto ctx = MakeContext();
  const int lockBefore = TCanvasLock::LockCount();
  ASSERT_TRUE(ctx->BeginScene());
  ASSERT_TRUE(ctx->BeginScene());
  EXPECT_EQ(ctx->BeginCalls, 1);
  EXPECT_EQ(ctx->BeginSceneCount(), 2);
  EXPECT_EQ(TCanvasLock::LockCount(), lockBefore + 2);
  // The global count is 1 after two BeginScene calls because it counts contexts in a scene, not
  // nesting depth.
  EXPECT_EQ(TContext3D::GlobalBeginSceneCount(), 1);
  ctx->EndScene();
  // The first EndScene only lowers the nesting count; the end hook waits for the last one.
  EXPECT_EQ(ctx->EndCalls, 0);
  ctx->EndScene();
  EXPECT_EQ(ctx->EndCalls, 1);
  EXPECT_EQ(ctx->BeginSceneCount(), 0);
  EXPECT_EQ(TContext3D::GlobalBeginSceneCount(), 0);
  EXPECT_EQ(TCanvasLock::LockCount(), lockBefore);

  // A failed BeginScene must leave no scene count and no lock behind.
  ctx->IsValid = false;
  EXPECT_FALSE(ctx->BeginScene());
  EXPECT_EQ(ctx->BeginSceneCount(), 0);
  EXPECT_EQ(TCanvasLock::LockCount(), lockBefore);
  EXPECT_EQ(TContext3D::GlobalBeginSceneCount(), 0);
}

// A context that enters a scene while another context is inside one saves its states, and leaving
// restores them through DoSetContextState.
TEST(Context3D, SceneInsideAnotherContextsScenePushesAndPopsStates) {
  auto outer = MakeContext();
  auto inner = MakeContext();
  ASSERT_TRUE(outer->BeginScene());
  inner->SetContextState(TContextState::csZTestOn);
  ASSERT_TRUE(inner->BeginScene());
  inner->SetContextState(TContextState::csZTestOff);
  // Cleared so that only what EndScene applies again is recorded.
  inner->Applied.clear();
  inner->EndScene();
  outer->EndScene();
  // The pop re-applied the state recorded before the inner scene.
  EXPECT_TRUE(inner->CurrentState(TContextState::csZTestOn));
  EXPECT_FALSE(inner->CurrentState(TContextState::csZTestOff));
  ASSERT_EQ(inner->Applied.size(), 1u);
  EXPECT_EQ(inner->Applied[0], TContextState::csZTestOn);
}

// The two states in each pair exclude each other, so setting one clears its partner. The face
// modes also have a third state, csAllFace, which clears both.
TEST(Context3D, ContextStatesRecordPairsAndFaceModes) {
  auto ctx = MakeContext();
  struct TCase {
    TContextState Set, Cleared;
  };
  const TCase cases[] = {
      {TContextState::cs3DScene, TContextState::cs2DScene},
      {TContextState::csZWriteOff, TContextState::csZWriteOn},
      {TContextState::csAlphaBlendOn, TContextState::csAlphaBlendOff},
      {TContextState::csStencilOff, TContextState::csStencilOn},
      {TContextState::csColorWriteOn, TContextState::csColorWriteOff},
      {TContextState::csScissorOff, TContextState::csScissorOn},
      {TContextState::csBackFace, TContextState::csFrontFace},
  };
  // The partner is set first, so the check proves that setting c.Set actually removed it.
  for (const auto& c : cases) {
    ctx->SetContextState(c.Cleared);
    ctx->SetContextState(c.Set);
    EXPECT_TRUE(ctx->CurrentState(c.Set)) << static_cast<int>(c.Set);
    EXPECT_FALSE(ctx->CurrentState(c.Cleared)) << static_cast<int>(c.Set);
  }
  ctx->SetContextState(TContextState::csAllFace);
  EXPECT_FALSE(ctx->CurrentState(TContextState::csBackFace));
  EXPECT_FALSE(ctx->CurrentState(TContextState::csFrontFace));
  EXPECT_TRUE(ctx->CurrentStates().Contains(TContextState::csAllFace));
  EXPECT_EQ(ctx->Applied.back(), TContextState::csAllFace);
}

// A 64 by 32 context has an aspect ratio of 2, so the x scale m11 is half the y scale m22. At 60
// degrees m22 is cot 30°, about 1.732, and m11 is about 0.866.
TEST(Context3D, ProjectionFollowsAngleAspectAndCenterOffset) {
  auto ctx = MakeContext(64, 32);
  ctx->SetCameraAngleOfView(60);
  const TMatrix3D p = ctx->CurrentProjectionMatrix();
  // 2 atan(1 / m22) recovers the vertical angle of view from the y scale.
  EXPECT_NEAR(2 * std::atan(1 / p.m22), 60 * M_PI / 180, 1e-5);
  EXPECT_NEAR(p.m22 / p.m11, 2.0, 1e-5);
  ctx->SetCenterOffset({0.25f, -0.5f});
  const TMatrix3D q = ctx->CurrentProjectionMatrix();
  // The offset shifts clip-space x and y by offset * w.
  const TVector3D v = TVector3D::Create(0, 0, -10, 1) * q;
  EXPECT_NEAR(v.X / v.W, 0.25, 1e-5);
  EXPECT_NEAR(v.Y / v.W, -0.5, 1e-5);
}

// Vectors are rows multiplied from the left, so the model matrix applies first, then the camera,
// then the projection.
TEST(Context3D, ModelViewProjectionIsModelCameraProjection) {
  auto ctx = MakeContext(32, 32);
  const TMatrix3D model = TMatrix3D::CreateTranslation({1, 2, 3});
  // The camera sits at z = 10 looking at the origin, with up along negative y.
  const TMatrix3D camera = TMatrix3D::CreateLookAtRH({0, 0, 10}, {0, 0, 0}, {0, -1, 0});
  ctx->SetMatrix(model);
  ctx->SetCameraMatrix(camera);
  const TMatrix3D expected = model * camera * ctx->CurrentProjectionMatrix();
  const TMatrix3D mvp = ctx->CurrentModelViewProjectionMatrix();
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(mvp.M(r, c), expected.M(r, c));
}

// From a camera at z = 10, the centre pixel of a 64 by 64 view gives a ray that starts at the
// camera and points straight down negative z.
TEST(Context3D, PickGivesTheRayThroughTheScreenPoint) {
  auto ctx = MakeContext(64, 64);
  ctx->SetCameraMatrix(TMatrix3D::CreateLookAtRH({0, 0, 10}, {0, 0, 0}, {0, -1, 0}));
  TVector3D pos, dir;
  ctx->Pick(32, 32, TProjection::Camera, pos, dir);
  EXPECT_NEAR(pos.X, 0, 1e-4);
  EXPECT_NEAR(pos.Z, 10, 1e-4);
  EXPECT_NEAR(dir.X, 0, 1e-4);
  EXPECT_NEAR(dir.Y, 0, 1e-4);
  EXPECT_NEAR(dir.Z, -1, 1e-4);
  // Any point along the ray projects back onto the picked pixel (Y down on the screen).
  const struct {
    Single X, Y;
  } points[] = {{48, 48}, {3, 60}, {60, 5}};
  for (const auto& pt : points) {
    ctx->Pick(pt.X, pt.Y, TProjection::Camera, pos, dir);
    // A point 7 units along the picked ray, as a homogeneous vector with w equal to 1.
    const TVector3D world = TVector3D::Create(pos.ToPoint3D() + dir.ToPoint3D() * 7, 1);
    const TVector3D clip = world * (ctx->CurrentCameraMatrix() * ctx->CurrentProjectionMatrix());
    // Normalised x in -1..1 maps to 0..64 pixels, and y is flipped; for example, normalised (0.5,
    // -0.5) becomes pixel (48, 48).
    EXPECT_NEAR((clip.X / clip.W + 1) / 2 * 64, pt.X, 1e-2);
    EXPECT_NEAR((1 - clip.Y / clip.W) / 2 * 64, pt.Y, 1e-2);
  }
}

// Each helper ends in one batch. FillCube sends 24 vertices (4 per face over 6 faces) and 36
// two-byte indices (2 triangles of 3 per face), and DrawLine sends 2 vertices as lines.
TEST(Context3D, DrawingReachesTheBatchHook) {
  auto ctx = MakeContext();
  ctx->FillCube({0, 0, 0}, {1, 1, 1}, 1, claRed);
  ctx->DrawLine({0, 0, 0}, {1, 1, 1}, 0.5f, claBlue);
  ctx->DrawCube({0, 0, 0}, {1, 1, 1}, 1, claRed);
  ctx->DrawPrimitives(TPrimitivesKind::Triangles, nullptr, nullptr, {}, 12, 3, 2, 3);  // no vertices: nothing
  ASSERT_EQ(ctx->Batches.size(), 3u);
  EXPECT_EQ(ctx->Batches[0].Kind, TPrimitivesKind::Triangles);
  EXPECT_EQ(ctx->Batches[0].VertexCount, 24);
  EXPECT_EQ(ctx->Batches[0].IndexCount, 36);
  EXPECT_EQ(ctx->Batches[0].IndexSize, 2);
  EXPECT_EQ(ctx->Batches[1].Kind, TPrimitivesKind::Lines);
  EXPECT_EQ(ctx->Batches[1].VertexCount, 2);
  // DrawCube is the outline: twelve edges.
  EXPECT_EQ(ctx->Batches[2].Kind, TPrimitivesKind::Lines);
  // 8 corners joined by 12 edges of 2 indices each make 24 indices.
  EXPECT_EQ(ctx->Batches[2].VertexCount, 8);
  EXPECT_EQ(ctx->Batches[2].IndexCount, 24);
}

// The material is applied before the cube's batch and reset after it, each exactly once.
TEST(Context3D, MaterialIsAppliedAroundTheDraw) {
  // Logs each call into a vector that the test owns.
  struct TProbeMaterial : TMaterial {
    std::vector<std::string>* Log;
    void DoApply(TContext3D*) override { Log->push_back("apply"); }
    void DoReset(TContext3D*) override { Log->push_back("reset"); }
  };
  std::vector<std::string> log;
  TProbeMaterial material;
  material.Log = &log;
  auto ctx = MakeContext();
  ctx->DrawCube({0, 0, 0}, {1, 1, 1}, 1, claRed, &material);
  EXPECT_EQ(log, (std::vector<std::string>{"apply", "reset"}));
  EXPECT_EQ(material.GetMaterialProperty(TMaterial::TProperty::ModelView), "");
}

// A matrix uniform reaches the vector hook as four vectors, one per row of the transposed matrix.
TEST(Context3D, MatrixUniformGoesAsFourTransposedRows) {
  auto ctx = MakeContext();
  TMatrix3D m = TMatrix3D::Identity();
  m.m41 = 7;  // translation x
  ctx->SetShaderVariable("MVP", m);
  ASSERT_EQ(ctx->Uniforms.size(), 1u);
  ASSERT_EQ(ctx->Uniforms[0].second.size(), 4u);
  EXPECT_FLOAT_EQ(ctx->Uniforms[0].second[0].W, 7);  // row 0 of the transpose ends in m41
}

// The source rectangle from (4, 2) to (20, 20) is clipped to the 8 by 4 bitmap, so only pixels
// (4..7, 2..3) are written, each with its own coordinates; pixel (7, 3) gets 7 + 16 * 3.
TEST(Context3D, CopyToBitmapClipsToTheBitmap) {
  auto ctx = MakeContext(16, 16);
  TBitmap bitmap(8, 4);
  ctx->CopyToBitmap(&bitmap, TRect::Create(4, 2, 20, 20));
  TBitmapData data;
  ASSERT_TRUE(bitmap.Map(TMapAccess::Read, data));
  EXPECT_EQ(AlphaColorToCardinal(data.GetPixel(0, 0)), 0u);  // outside the rectangle
  EXPECT_EQ(AlphaColorToCardinal(data.GetPixel(4, 2)), 0xFF000000u | (4 + 16 * 2));
  EXPECT_EQ(AlphaColorToCardinal(data.GetPixel(7, 3)), 0xFF000000u | (7 + 16 * 3));
  bitmap.Unmap(data);
  EXPECT_THROW(ctx->CopyToBitmap(nullptr, {}), rtl::EArgumentNilException);
}

// While the guard is in place, the manager creates contexts through the recording class, and the
// context reports that class's pixel format.
TEST(Context3D, ManagerCreatesThroughTheDefaultClass) {
  TDefaultClassGuard guard;
  EXPECT_EQ(TContextManager::DefaultContextClass(), &TRecordingContext::Class);
  rtl::TOwned<TContext3D> ctx(TContextManager::CreateFromWindow(nullptr, 8, 8, TMultisample::None, false));
  EXPECT_TRUE(rtl::Is<TRecordingContext>(ctx.get()));
  EXPECT_EQ(ctx->PixelFormat(), TPixelFormat::BGRA);
}

// Textures and shaders get their handles from the default context class, which the guard sets to
// the recording class.
TEST(Context3D, TextureAndShaderHandlesComeFromTheDefaultClass) {
  TDefaultClassGuard guard;
  const int finalizedBefore = TRecordingContext::Class.Finalized;
  {
    TTexture texture;
    texture.Initialize();  // empty: nothing
    EXPECT_EQ(texture.Handle(), 0u);
    texture.SetSize(4, 4);
    // Once the texture has a size, Initialize reaches DoInitializeTexture and takes a handle from
    // the counter.
    texture.Initialize();
    EXPECT_NE(texture.Handle(), 0u);
    EXPECT_EQ(texture.PixelFormat(), TPixelFormat::BGRA);  // taken from the class
    TBitmap bitmap(4, 4);
    // Assigning a bitmap uploads it through DoUpdateTexture with the bitmap's pitch.
    texture.Assign(&bitmap);
    EXPECT_EQ(TRecordingContext::Class.LastPitch, 16);
    EXPECT_THROW(texture.SetSize(-1, 4), rtl::EArgumentOutOfRangeException);
  }
  // Leaving the block destroyed the texture, which finalised it exactly once.
  EXPECT_EQ(TRecordingContext::Class.Finalized, finalizedBefore + 1);

  auto ctx = MakeContext();
  // The shader has only a GLSL source, so asking for another architecture gives a source that is
  // not defined.
  auto* vs = TShaderManager::RegisterShaderFromData(
      "Context3DTest.VS", TContextShaderKind::VertexShader, "",
      {TContextShaderSource::Create(TContextShaderArch::GLSL, std::string("void main(){}"), {})});
  EXPECT_EQ(TShaderManager::GetShader("Context3DTest.VS"), vs);
  // 13 is the length of the GLSL text.
  EXPECT_EQ(vs->GetSourceByArch(TContextShaderArch::GLSL).Code.size(), 13u);
  EXPECT_FALSE(vs->GetSourceByArch(TContextShaderArch::DX11).IsDefined());
  // SetShaders gives the shader a handle from the class counter before passing it to the hook.
  ctx->SetShaders(vs, nullptr);
  EXPECT_NE(vs->Handle(), 0u);
  EXPECT_EQ(ctx->LastVS, vs);
  // The name goes to a new shader; a holder keeps the one it had.
  std::shared_ptr<TContextShader> held = TShaderManager::GetSharedShader("Context3DTest.VS");
  // Registering the same name again, even with another kind, replaces the registry entry.
  auto* replacement = TShaderManager::RegisterShaderFromData("Context3DTest.VS", TContextShaderKind::PixelShader, "", {});
  EXPECT_NE(replacement, vs);
  EXPECT_EQ(TShaderManager::GetShader("Context3DTest.VS"), replacement);
  EXPECT_EQ(held.get(), vs);
  EXPECT_EQ(vs->GetSourceByArch(TContextShaderArch::GLSL).Code.size(), 13u);
  // A separately created shader whose name is already registered is refused with
  // EInvalidOperation, so the test frees it itself.
  auto* other = rtl::Create<TContextShader>();
  other->LoadFromData("Context3DTest.VS", TContextShaderKind::VertexShader, "", {});
  EXPECT_THROW(TShaderManager::RegisterShader(other), rtl::EInvalidOperation);
  other->Free();
  vs->SetHandle(0);  // the handle is the recording class's, not a GPU name
  TShaderManager::UnregisterShader("Context3DTest.VS");
  EXPECT_EQ(TShaderManager::GetShader("Context3DTest.VS"), nullptr);
}

// A write mapping refuses a second Map and a resize, bounds-checks pixel access, and shows its
// writes in Pixels after Unmap.
TEST(Bitmap, MapUnmapAndPixelAccess) {
  TBitmap bitmap(3, 2);
  TBitmapData data;
  ASSERT_TRUE(bitmap.Map(TMapAccess::Write, data));
  EXPECT_FALSE(bitmap.Map(TMapAccess::Read, data)) << "a mapped bitmap cannot be mapped again";
  // The pitch is 3 pixels times 4 bytes.
  EXPECT_EQ(data.Pitch, 12);
  data.SetPixel(2, 1, claRed);
  EXPECT_THROW(data.SetPixel(3, 0, claRed), rtl::EArgumentOutOfRangeException);
  EXPECT_THROW(data.GetPixel(0, 2), rtl::EArgumentOutOfRangeException);
  EXPECT_THROW(bitmap.SetSize(1, 1), rtl::EInvalidOperation);
  bitmap.Unmap(data);
  // Pixel (2, 1) sits at index 1 * 3 + 2 = 5 in the row-major pixel array.
  EXPECT_EQ(bitmap.Pixels()[5], AlphaColorToCardinal(claRed));
  TBitmap empty;
  EXPECT_FALSE(empty.Map(TMapAccess::Read, data));
}

// Checks the positions of two formats in the enumeration and the bytes per pixel of three formats,
// with None counting as 0 bytes.
TEST(Bitmap, PixelFormatTableHas24ValuesInOrder) {
  EXPECT_EQ(static_cast<int>(TPixelFormat::RGBA32F), 23);
  EXPECT_EQ(static_cast<int>(TPixelFormat::A), 17);
  EXPECT_EQ(PixelFormatBytes(TPixelFormat::BGRA), 4);
  EXPECT_EQ(PixelFormatBytes(TPixelFormat::RGBA32F), 16);
  EXPECT_EQ(PixelFormatBytes(TPixelFormat::None), 0);
}
