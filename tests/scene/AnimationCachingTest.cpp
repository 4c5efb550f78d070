// A golden skinned model (two joints skinning a 10-vertex strip, the child turning 90
// degrees about Z over 1 s) loaded through the NV3 loader: played by the animation timer on
// the fake clock and compared with a CPU evaluation of the skinning formulas, then baked into
// frames (positions, compressed, without positions), with the bake's events and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Norvale.Animation.h"
#include "Norvale.Armature.h"
#include "Norvale.Context.Buffers.h"
#include "Norvale.Context.h"
#include "Norvale.DefTypes.Cache.h"
#include "Norvale.DefTypes.Utils.h"
#include "Norvale.Joint.h"
#include "Norvale.Model.h"
#include "Norvale.Utils.Duplication.h"
#include "Norvale.NV3.Exporter.h"
#include "Norvale.NV3.Loader.h"
#include "Norvale.Viewport.h"
#include "context/GLEnvironment.h"
#include "fmx/Forms.h"
#include "rtl/Threads.h"
#include "common/TestSupport.h"
#include "fmx/Animations.h"
#include "fmx/Platform.h"
#include "rtl/Clock.h"
#include "runtime/TempDir.h"

using namespace Norvale;
using nvtest::MessageOf;
using nvtest::ParseObject;

namespace {

// Registers the NV3 formats once before any test runs, so the exporter and loader that Load uses
// can write and read .nv3 files.
struct TNV3Environment : testing::Environment {
  void SetUp() override { InitializeNV3Formats(); }
};
// gtest takes ownership of the environment. The constant exists only so that registration happens
// during static initialisation.
[[maybe_unused]] testing::Environment* const GEnvironment = testing::AddGlobalTestEnvironment(new TNV3Environment);

constexpr int kVertices = 10;
// The child joint's bind transform sits 0.4 along X, on the boundary between columns 2 and 3 of
// the strip.
const fmx::TMatrix3D kChildBind = fmx::TMatrix3D::CreateTranslation({0.4f, 0, 0});
// The pose at key 1 is the bind transform multiplied by a quarter turn about Z. The first key
// holds the unrotated kChildBind, so key 0 leaves the strip flat.
const fmx::TMatrix3D kChildEnd = fmx::TMatrix3D::CreateRotationZ(3.14159265f / 2) * kChildBind;

// Matrices are written space-separated. The document's Transform and Value strings use this form.
std::string Mat(const fmx::TMatrix3D& M) { return Matrix3DToStr(M, nullptr, ' '); }

// Vertex k of the strip: x from -0.8 to 0.8 in five columns, y = -0.1 or 0.1.
fmx::TPoint3D StripVertex(int k) { return {-0.8f + 0.4f * static_cast<float>(k / 2), k % 2 ? 0.1f : -0.1f, 0}; }
// The child weight grows with the strip's column (k / 2) over four. For example, vertices 0 and 1
// get 0, vertex 5 (column 2) gets 0.5, and vertices 8 and 9 get 1. The root gets 1 minus that, so
// each vertex's weights add to 1.
float ChildWeight(int k) { return static_cast<float>(k / 2) / 4.0f; }

// AProperties is pasted raw inside the model's Properties array, so callers pass JSON objects with
// no surrounding brackets.
std::string GoldenDocument(const std::string& AProperties = "") {
  std::string positions, rootIdx, rootW, childIdx, childW;
  for (int k = 0; k < kVertices; ++k) {
    const fmx::TPoint3D p = StripVertex(k);
    // Positions are flattened as x,y,0 triples. std::to_string keeps six decimals, which is exact
    // enough for the 1e-4 tolerance used in ExpectStrip.
    positions += (k ? "," : "") + std::to_string(p.X) + "," + std::to_string(p.Y) + ",0";
    rootIdx += (k ? " " : "") + std::to_string(k);
    rootW += (k ? " " : "") + std::to_string(1 - ChildWeight(k));
    childIdx += (k ? " " : "") + std::to_string(k);
    childW += (k ? " " : "") + std::to_string(ChildWeight(k));
  }
  std::string indices;
  // Each of the four quads between neighbouring columns becomes two triangles, giving 24 indices
  // to match IndexCount. For example, c = 0 yields 0,2,3 and 0,3,1.
  for (int c = 0; c < 4; ++c) {
    const int a = 2 * c;
    indices += (c ? "," : "") + std::to_string(a) + "," + std::to_string(a + 2) + "," + std::to_string(a + 3) + "," +
               std::to_string(a) + "," + std::to_string(a + 3) + "," + std::to_string(a + 1);
  }
  const std::string identity = Mat(fmx::TMatrix3D::Identity());
  // Both joints list all ten vertices, with complementary weights. The single interpolator targets
  // joint C's TransformMatrix over Duration 1 and loops. Its keys at 0 and 1 hold the bind and end
  // matrices.
  return R"({"Id":"golden","Properties":[)" + AProperties + R"(],"Children":[{"Type":"Norvale.DefTypes.TMeshDef","Id":"strip",
      "VertexFormat":"Vertex","VertexCount":10,"VerticesDataType":"Values","Vertices":{"Positions":[)" +
         positions + R"(]},
      "IndexFormat":1,"IndexCount":24,"IndicesDataType":"Values","Indices":[)" +
         indices + R"(],"FaceOrientation":2}],
    "Armatures":[{"Id":"rig","Transform":")" +
         identity + R"(","Root":{"Id":"R","Transform":")" + identity + R"(","Joints":[{"Id":"C","Transform":")" +
         Mat(kChildBind) + R"("}]},"Controllers":["ctrl"]}],
    "Controllers":[{"Id":"ctrl","Target":"strip","Skin":{"Id":"skin","Skeletons":["R"],"LinkedJoints":[
      {"Joint":"R","Indices":")" +
         rootIdx + R"(","Weights":")" + rootW + R"("},{"Joint":"C","Indices":")" + childIdx + R"(","Weights":")" +
         childW + R"("}]}}],
    "Animations":[{"Id":"turn","Stages":[{"Id":"st","Reference":"C","Interpolators":[
      {"Type":"TTransformationInterpolatorDef","Id":"tr","Duration":1,"Loop":true,"Path":"TransformMatrix",
       "Keys":[{"Key":0,"Interpolation":0,"Value":")" +
         Mat(kChildBind) + R"("},{"Key":1,"Interpolation":0,"Value":")" + Mat(kChildEnd) + R"("}]}]}]}]})";
}

// The strip at animation time t (seconds), from the formulas: the child's matrix entries
// interpolated linearly, offset = inverse(bind) x pose, q = sum of w x (p x offset).
std::vector<fmx::TPoint3D> ExpectedStrip(float t) {
  fmx::TMatrix3D pose;
  const float* a = &kChildBind.m11;
  const float* b = &kChildEnd.m11;
  float* r = &pose.m11;
  // The pose interpolates each of the 16 matrix entries independently, not as a rotation. This
  // relies on the fields m11..m44 being contiguous floats. At t = 0.5 the result is not a pure
  // rotation, and the engine's output must match that.
  for (int i = 0; i < 16; ++i) r[i] = a[i] + (b[i] - a[i]) * t;
  // At t = 0 the offset is the identity, so every vertex stays where it was defined.
  const fmx::TMatrix3D offset = kChildBind.Inverse() * pose;
  std::vector<fmx::TPoint3D> result;
  for (int k = 0; k < kVertices; ++k) {
    const fmx::TPoint3D p = StripVertex(k);
    const float w = ChildWeight(k);
    // Vertices are treated as row vectors: x, y and z pick up rows 1 to 3, and the translation
    // comes from m41 to m43.
    const fmx::TPoint3D moved{p.X * offset.m11 + p.Y * offset.m21 + p.Z * offset.m31 + offset.m41,
                              p.X * offset.m12 + p.Y * offset.m22 + p.Z * offset.m32 + offset.m42,
                              p.X * offset.m13 + p.Y * offset.m23 + p.Z * offset.m33 + offset.m43};
    // The root joint keeps the identity, so its share is the rest position p. Vertices 0 and 1 (w
    // = 0) never move, and vertices 8 and 9 (w = 1) follow the child fully.
    result.push_back({p.X * (1 - w) + moved.X * w, p.Y * (1 - w) + moved.Y * w, p.Z * (1 - w) + moved.Z * w});
  }
  return result;
}

// Each coordinate of each vertex must be within 1e-4. A size mismatch stops the comparison before
// indexing.
void ExpectStrip(const std::vector<fmx::TPoint3D>& AActual, float t) {
  const std::vector<fmx::TPoint3D> expected = ExpectedStrip(t);
  ASSERT_EQ(AActual.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_NEAR(AActual[k].X, expected[k].X, 1e-4f) << "vertex " << k << " at " << t;
    EXPECT_NEAR(AActual[k].Y, expected[k].Y, 1e-4f) << "vertex " << k << " at " << t;
    EXPECT_NEAR(AActual[k].Z, expected[k].Z, 1e-4f) << "vertex " << k << " at " << t;
  }
}

std::vector<fmx::TPoint3D> FromBytes(const void* AData, std::size_t ASize) {
  // Each point is read as three packed 4-byte floats, 12 bytes. Trailing bytes that do not fill a
  // whole point are dropped.
  std::vector<fmx::TPoint3D> points(ASize / 12);
  std::memcpy(points.data(), AData, points.size() * 12);
  return points;
}

class GoldenModel : public testing::Test {
 protected:
  // The animation timer is process-wide. Freeing it before and after each test gives every test a
  // fresh timer running on the fake clock.
  void SetUp() override { fmx::TAnimation::FreeAniThread(); }
  void TearDown() override {
    // The model is freed before the timer, so its animations are gone before the timer they run on
    // is released.
    Owner.reset();
    fmx::TAnimation::FreeAniThread();
  }
  // Written as NV3 and loaded through the loader.
  TNorvaleModel* Load(const std::string& AProperties = "", TAnimationCachingFlags ACaching = {},
                      const std::function<void(TModelDef*)>& AChange = nullptr) {
    rtl::TOwned<TModelDef> def(rtl::Create<TModelDef>(nullptr, nullptr));
    def->FromJSON(ParseObject(GoldenDocument(AProperties)).get());
    // AChange edits the definition before export, so the loaded model reflects the change, as the
    // drawing test's red material does.
    if (AChange) AChange(def.get());
    const std::string file = Dir.File("golden.nv3");
    TNorvaleNV3Exporter().SaveToFile(def.get(), file);
    // Replacing Owner frees any model from an earlier Load in the same test.
    Owner.reset(rtl::Create<rtl::TComponent>(nullptr));
    Model = rtl::Create<TNorvaleModel>(Owner.get());
    // Passing non-empty caching flags makes the load bake animations, as
    // ALoadWithCachingFlagsReturnsBaked checks.
    Model->LoadFromFile(nullptr, file, ACaching);
    return Model;
  }
  // Finds the mesh by its definition's id "strip". It returns null when the loaded model has no
  // such mesh.
  TNorvaleMesh* Strip() const {
    for (TNorvaleMesh* mesh : Model->Meshes())
      if (mesh->Def() && mesh->Def()->Id() == "strip") return mesh;
    return nullptr;
  }
  std::vector<fmx::TPoint3D> StripVertices() const {
    std::vector<fmx::TPoint3D> points;
    // This reads the mesh's live vertex buffer, which is where AnimateSkin writes the skinned
    // positions.
    fmx::TVertexBuffer* vb = Strip()->MeshData()->VertexBuffer();
    for (int k = 0; k < vb->Length(); ++k) points.push_back(vb->Vertices(k));
    return points;
  }
  TModelDef* Def() const { return dynamic_cast<TModelDef*>(Model->Def()); }
  TAnimationDef* Turn() const { return Def()->FindAnimationById("turn"); }
  TNorvaleArmature* Armature() const { return dynamic_cast<TNorvaleArmature*>(Model->GetFirstArmature()); }

  // Clock->Advance moves this fake clock, so timer processing sees exactly the elapsed time the
  // test chooses.
  rtl::TFakeClockScope Clock;
  nvtest::TTempDir Dir;
  rtl::TOwned<rtl::TComponent> Owner;
  TNorvaleModel* Model = nullptr;
};

TEST_F(GoldenModel, PlayedByTheTimerTheStripMatchesTheFormulas) {
  Load();
  ASSERT_NE(Strip(), nullptr);
  ASSERT_NE(Armature(), nullptr);
  TNorvaleAnimation* turn = Model->AnimationManager()->PlayAnimation("turn");
  ASSERT_NE(turn, nullptr);
  ASSERT_TRUE(turn->IsRunning());
  // 500 ms into the 1 s animation corresponds to t = 0.5 in ExpectedStrip.
  Clock->Advance(500);
  fmx::TPlatformTimerService::Default().ProcessTimers();
  Armature()->AnimateSkin(nullptr);  // what rendering the armature does
  ExpectStrip(StripVertices(), 0.5f);
}

TEST_F(GoldenModel, CurrentAnimationInTheDocumentPlaysOnceLoaded) {
  Load(R"({"Name":"CurrentAnimation","Value":"turn"})");
  ASSERT_NE(Model->AnimationManager()->Current(), nullptr);
  EXPECT_EQ(Model->AnimationManager()->Current()->Id(), "turn");
  EXPECT_TRUE(Model->AnimationManager()->Current()->IsRunning());
}

TEST_F(GoldenModel, BakingStoresOnePoseFramePerFrameTime) {
  Load();
  TAnimationDef* turn = Turn();
  std::vector<std::string> events;
  rtl::TOwned<TAnimationCaching> caching(rtl::Create<TAnimationCaching>(
      Def(), TAnimationCachingFlags{TAnimationCachingFlag::VertexPosition, TAnimationCachingFlag::Compressed}, Model));
  // Any state other than the expected one is recorded as "?", so a wrong state shows up as a
  // mismatch in the event list.
  caching->OnBeginAnimation = [&](TAnimationDef*, rtl::TObject*, TAnimationCachingState S) {
    events.push_back(S == TAnimationCachingState::Started ? "begin" : "?");
  };
  caching->OnEndAnimation = [&](TAnimationDef*, rtl::TObject*, TAnimationCachingState S) {
    events.push_back(S == TAnimationCachingState::Finished ? "end" : "?");
  };
  caching->OnBeginFrame = [&](TAnimationDef*, rtl::TObject*, rtl::Integer C, rtl::Integer T) {
    // Only frames 0 and 1 are recorded, which keeps the expected list short while still showing
    // the per-frame order.
    if (C < 2) events.push_back("frame " + std::to_string(C) + "/" + std::to_string(T));
  };
  caching->OnCached = [&](TAnimationDef*, rtl::TObject*, rtl::Integer C, TAnimationBuffer*) {
    if (C < 2) events.push_back("cached " + std::to_string(C));
  };
  caching->OnEndFrame = [&](TAnimationDef*, rtl::TObject*, rtl::Integer C, rtl::Integer) {
    if (C < 2) events.push_back("end frame " + std::to_string(C));
  };
  turn->Cache(caching.get());
  // The expected order is: begin, then for each frame begin, cached and end frame, then end. T is
  // the total frame count, 60.
  EXPECT_EQ(events, (std::vector<std::string>{"begin", "frame 0/60", "cached 0", "end frame 0", "frame 1/60",
                                              "cached 1", "end frame 1", "end"}));
  EXPECT_EQ(turn->BufferingState(), TAnimationBufferingState::Ready);
  // 60 frames over 1 s are spaced 1/59 apart (about 0.01695 s), so frame 0 falls at t = 0 and
  // frame 59 at t = 1.
  EXPECT_NEAR(caching->FrameTime(), 1.0 / 59, 1e-9);
  TMeshDef* strip = dynamic_cast<TMeshDef*>(Strip()->Def());
  ASSERT_NE(turn->Buffers(), nullptr);
  TAnimationBuffer* buffer = nullptr;
  ASSERT_TRUE(turn->Buffers()->TryGetValue(strip, buffer));
  ASSERT_EQ(buffer->Frames().Count(), 60);
  EXPECT_TRUE(buffer->IsBuffered);
  // The frames checked cover both ends, a step after the start, and frame 30 at t ≈ 0.508.
  for (int k : {0, 1, 30, 59}) {
    SCOPED_TRACE(k);
    // With the Compressed flag, the frame's vertex component is decompressed into a memory stream
    // of packed points.
    rtl::TOwned<rtl::TMemoryStream> frame = buffer->Frames()[k]->Decompress(TMeshBufferComponent::Vertex);
    ExpectStrip(FromBytes(frame->Memory(), static_cast<std::size_t>(frame->Size())), static_cast<float>(k) / 59);
  }
  // The playing model now draws the frames instead of skinning.
  TNorvaleAnimation* animation = Model->AnimationManager()->PlayAnimation("turn");
  // A freshly played animation shows frame 0. SetFixedCacheFrame pins the frame chosen for the
  // mesh.
  EXPECT_EQ(animation->GetCurrentCachedFrame(strip), buffer->Frames()[0]);
  animation->SetFixedCacheFrame(59);
  EXPECT_EQ(animation->GetCurrentCachedFrame(strip), buffer->Frames()[59]);
}

TEST_F(GoldenModel, UncompressedFramesHoldTheSamePositions) {
  Load();
  rtl::TOwned<TAnimationCaching> caching(
      rtl::Create<TAnimationCaching>(Def(), TAnimationCachingFlags{TAnimationCachingFlag::VertexPosition}, Model));
  Turn()->Cache(caching.get());
  TAnimationBuffer* buffer = nullptr;
  ASSERT_TRUE(Turn()->Buffers()->TryGetValue(dynamic_cast<TMeshDef*>(Strip()->Def()), buffer));
  ASSERT_EQ(buffer->Frames().Count(), 60);
  for (int k : {0, 30, 59}) {
    SCOPED_TRACE(k);
    // Without compression the frame keeps its positions in a buffer object holding 10 × 12 = 120
    // bytes.
    TBufferObject* positions = buffer->Frames()[k]->GetComponent(TMeshBufferComponent::Vertex);
    ASSERT_EQ(positions->Size(), kVertices * 12);
    // The buffer must be bound before mapping, and unmapped before it is unbound. The points are
    // copied out while the mapping is live.
    positions->Bind();
    const void* mapped = positions->SynchronizedMap(TBufferAccessMode::ReadOnly);
    const std::vector<fmx::TPoint3D> points = FromBytes(mapped, static_cast<std::size_t>(positions->Size()));
    positions->SynchronizedUnmap();
    positions->Unbind();
    ExpectStrip(points, static_cast<float>(k) / 59);
  }
}

TEST_F(GoldenModel, WithoutPositionsTheBakeStoresNothingAndTheStripStillMoves) {
  Load();
  rtl::TOwned<TAnimationCaching> caching(
      rtl::Create<TAnimationCaching>(Def(), TAnimationCachingFlags{TAnimationCachingFlag::AllAttributes}, Model));
  int frames = 0;
  caching->OnEndFrame = [&](TAnimationDef*, rtl::TObject*, rtl::Integer, rtl::Integer) { ++frames; };
  Turn()->Cache(caching.get());
  // Frame events still fire for all 60 frames even though nothing is stored.
  EXPECT_EQ(frames, 60);
  EXPECT_EQ(Turn()->BufferingState(), TAnimationBufferingState::Ready);
  // No stored frame exists for the strip, so playback falls back to skinning, which the rest of
  // the test checks at t = 0.5.
  EXPECT_EQ(Turn()->GetNextCacheFrame(dynamic_cast<TMeshDef*>(Strip()->Def()), 0), nullptr);
  Model->AnimationManager()->PlayAnimation("turn");
  Clock->Advance(500);
  fmx::TPlatformTimerService::Default().ProcessTimers();
  Armature()->AnimateSkin(nullptr);
  ExpectStrip(StripVertices(), 0.5f);
}

TEST_F(GoldenModel, AFailingFrameEndsTheBakeRestoresTheTimerAndPropagates) {
  Load();
  // Playing first creates and enables the shared timer, so the test can check that the bake leaves
  // it enabled.
  Model->AnimationManager()->PlayAnimation("turn");
  fmx::TAnimationTimer* timer = fmx::TAnimation::ExistingAniThread();
  ASSERT_NE(timer, nullptr);
  ASSERT_TRUE(timer->Enabled());
  rtl::TOwned<TAnimationCaching> caching(
      rtl::Create<TAnimationCaching>(Def(), TAnimationCachingFlags{TAnimationCachingFlag::VertexPosition}, Model));
  std::vector<int> ended;
  bool finished = false;
  caching->OnBeginFrame = [&](TAnimationDef*, rtl::TObject*, rtl::Integer C, rtl::Integer) {
    // The exception is thrown from frame 3's begin event.
    if (C == 3) throw rtl::Exception("frame 3 failed");
  };
  caching->OnEndFrame = [&](TAnimationDef*, rtl::TObject*, rtl::Integer C, rtl::Integer) { ended.push_back(C); };
  caching->OnEndAnimation = [&](TAnimationDef*, rtl::TObject*, TAnimationCachingState) { finished = true; };
  EXPECT_EQ(MessageOf([&] { Turn()->Cache(caching.get()); }), "frame 3 failed");
  // OnEndFrame still runs for the failing frame 3, and no frame after it is started.
  EXPECT_EQ(ended, (std::vector<int>{0, 1, 2, 3}));
  // OnEndAnimation is not called when a frame fails, but the exception reaches the caller with its
  // message intact.
  EXPECT_FALSE(finished);
  EXPECT_TRUE(fmx::TAnimation::ExistingAniThread()->Enabled());
  EXPECT_EQ(Turn()->BufferingState(), TAnimationBufferingState::Ready);
}

TEST_F(GoldenModel, ALoadWithCachingFlagsReturnsBaked) {
  Load("", TAnimationCachingFlags{TAnimationCachingFlag::VertexPosition});
  EXPECT_EQ(Turn()->BufferingState(), TAnimationBufferingState::Ready);
  // Frame 10 is present right after loading, showing that the bake happened inside LoadFromFile.
  EXPECT_NE(Turn()->GetNextCacheFrame(dynamic_cast<TMeshDef*>(Strip()->Def()), 10), nullptr);
}

TEST(AnimationCaching, OtherComponentClassesRaiseAndEmptyAnimationsFireNothing) {
  rtl::TOwned<TModelDef> def(rtl::Create<TModelDef>(nullptr, nullptr));
  rtl::TOwned<rtl::TComponent> other(rtl::Create<rtl::TComponent>(nullptr));
  // A component that is not a TNorvaleModel is rejected at construction with this message.
  EXPECT_EQ(MessageOf([&] { rtl::TOwned<TAnimationCaching>(rtl::Create<TAnimationCaching>(def.get(), TAnimationCachingFlags{}, other.get())); }),
            "failed to cache model animations - model not a valid TNorvaleModel");
  TAnimationDef* empty = def->AddEmptyAnimation("empty");
  // Without a model: a temporary one shows the definition and leaves it to its owner.
  rtl::TOwned<TAnimationCaching> caching(
      rtl::Create<TAnimationCaching>(def.get(), TAnimationCachingFlags{TAnimationCachingFlag::VertexPosition}, nullptr));
  // Passing no model makes the caching object create a temporary one.
  EXPECT_TRUE(caching->IsModelTemp());
  int events = 0;
  caching->OnBeginAnimation = [&](TAnimationDef*, rtl::TObject*, TAnimationCachingState) { ++events; };
  caching->OnBeginFrame = [&](TAnimationDef*, rtl::TObject*, rtl::Integer, rtl::Integer) { ++events; };
  // An animation with no stages yields no begin events and no frame events, and its buffering
  // state stays None.
  empty->Cache(caching.get());
  EXPECT_EQ(events, 0);
  EXPECT_EQ(empty->BufferingState(), TAnimationBufferingState::None);
  caching.reset();
  // Caching an empty list with no model leaves the definition's animations in place.
  def->CacheAnimations({}, TAnimationCachingFlags{TAnimationCachingFlag::VertexPosition}, nullptr);
  EXPECT_EQ(def->FindAnimationById("empty"), empty);
}

// --- Drawing ---------------------------------------------------------------------------------------

constexpr std::uint32_t kBackground = 0xFF000000;
// Frames are 64 × 64 pixels. kBackground is opaque black in ARGB order, the value every empty
// pixel is compared with.
constexpr int kSize = 64;

// A headless 64x64 viewport looking at the origin from -6 on z.
struct TRenderScene {
  rtl::TOwned<fmx::TForm> Form;
  TNorvaleViewport* Viewport = nullptr;

  TRenderScene() {
    Form.reset(rtl::Create<fmx::TForm>(nullptr));
    Form->SetClientSize(kSize, kSize);
    Viewport = rtl::Create<TNorvaleViewport>(Form.get());
    Viewport->SetColor(fmx::TAlphaColor(kBackground));
    auto* camera = rtl::Create<fmx::TCamera>(Form.get());
    camera->SetParent(Viewport);
    camera->Position()->SetPoint({0, 0, -6});
    Viewport->SetCamera(camera);
    // The scene's own camera is used instead of the design camera, so At projects with the same
    // matrices the frame was drawn with.
    Viewport->SetUsingDesignCamera(false);
  }
  const std::vector<std::uint32_t>& Frame() {
    // Queued main-thread calls are drained in up to four rounds before the frame timer draws, so
    // pending updates reach the model.
    for (int i = 0; i < 4; ++i) rtl::CheckSynchronize(0);
    Viewport->DoOnFrameTimer(nullptr);
    return Viewport->Bitmap()->Pixels();
  }
  std::uint32_t At(const std::vector<std::uint32_t>& APixels, const fmx::TPoint3D& APoint) {
    auto* context = dynamic_cast<TNorvaleContext*>(Viewport->GetContext());
    // The point is transformed as a row vector by the camera matrix, then the projection matrix.
    // Dividing by W gives coordinates from -1 to 1.
    const fmx::TVector3D clip = fmx::TVector3D{APoint.X, APoint.Y, APoint.Z, 1} * context->CurrentCameraMatrix() *
                                context->CurrentProjectionMatrix();
    const int x = static_cast<int>((clip.X / clip.W + 1) / 2 * kSize);
    // Y is flipped because pixel rows run downward. For example, clip X/W = 0 lands in column 32,
    // and Y/W = 1 lands in row 0.
    const int y = static_cast<int>((1 - clip.Y / clip.W) / 2 * kSize);
    // Pixels are stored row by row, kSize per row.
    return APixels[static_cast<std::size_t>(y * kSize + x)];
  }
};

int Channel(std::uint32_t APixel, int AShift) { return (APixel >> AShift) & 0xFF; }
// Shifts 16, 8 and 0 select red, green and blue in ARGB. A pixel counts as reddish when red
// exceeds 100 and green and blue both stay below 60.
bool Reddish(std::uint32_t P) { return Channel(P, 16) > 100 && Channel(P, 8) < 60 && Channel(P, 0) < 60; }

// The strip in unlit red.
void RedStrip(TModelDef* ADef) {
  // The material is unlit, with diffuse, emissive and ambient all red, so a covered pixel comes
  // out red whatever the lighting.
  auto* material = rtl::Create<TMaterialDef>(ADef, "red");
  material->SetKind(TMaterialDefKind::mkColor);
  const fmx::TAlphaColorF red{1, 0, 0, 1};
  material->SetDiffuse(red);
  material->SetEmissive(red);
  material->SetAmbient(red);
  material->SetUseLighting(false);
  dynamic_cast<TMeshDef*>(ADef->FindChildById("strip", true))->SetMaterialReference(material);
}

// Returns the average of the listed points. With vertices 6 to 9 this is the centre of the last
// quad.
fmx::TPoint3D Middle(const std::vector<fmx::TPoint3D>& APoints, std::initializer_list<int> AIndices) {
  fmx::TPoint3D sum{0, 0, 0};
  for (int i : AIndices) sum = {sum.X + APoints[i].X, sum.Y + APoints[i].Y, sum.Z + APoints[i].Z};
  const float n = static_cast<float>(AIndices.size());
  return {sum.X / n, sum.Y / n, sum.Z / n};
}

TEST_F(GoldenModel, FixedCacheFramesDrawTheStripsTwoPoses) {
  NV_REQUIRE_GL();
  TRenderScene scene;
  // RedStrip runs on the definition before export, and the caching flags bake the frames during
  // the load.
  Load("", TAnimationCachingFlags{TAnimationCachingFlag::VertexPosition}, RedStrip);
  Model->SetParent(scene.Viewport);
  ASSERT_EQ(Turn()->BufferingState(), TAnimationBufferingState::Ready);
  TNorvaleAnimation* turn = Model->AnimationManager()->PlayAnimation("turn");
  // The last column of the strip: flat at frame 0, turned up at frame 59.
  const fmx::TPoint3D flat = Middle(ExpectedStrip(0), {6, 7, 8, 9});
  const fmx::TPoint3D turned = Middle(ExpectedStrip(1), {6, 7, 8, 9});
  turn->SetFixedCacheFrame(0);
  std::vector<std::uint32_t> pixels = scene.Frame();
  // At frame 0 the flat quad's centre is covered, and the turned position shows only background.
  EXPECT_TRUE(Reddish(scene.At(pixels, flat))) << std::hex << scene.At(pixels, flat);
  EXPECT_EQ(scene.At(pixels, turned), kBackground) << std::hex << scene.At(pixels, turned);
  turn->SetFixedCacheFrame(59);
  pixels = scene.Frame();
  EXPECT_TRUE(Reddish(scene.At(pixels, turned))) << std::hex << scene.At(pixels, turned);
  EXPECT_EQ(scene.At(pixels, flat), kBackground) << std::hex << scene.At(pixels, flat);
  // The model is owned by Owner but parented to the viewport. Freeing it here happens while the
  // scene still exists.
  Owner.reset();
}

TEST_F(GoldenModel, APlayedDuplicateMovesItsOwnStripNotTheSources) {
  Load();
  // Another owner: the copy carries its source's name.
  rtl::TOwned<rtl::TComponent> copyOwner(rtl::Create<rtl::TComponent>(nullptr));
  TNorvaleDuplicator duplicator;
  // The copy belongs to a different owner so that it can keep its source's name.
  auto* copy = dynamic_cast<TNorvaleModel*>(duplicator.Duplicate(Model, copyOwner.get(), {}));
  ASSERT_NE(copy, nullptr);
  // Swapping the fixture's Model lets Strip, Armature and StripVertices act on the copy. The
  // source is kept for the second half of the test.
  TNorvaleModel* source = std::exchange(Model, copy);
  TNorvaleMesh* copyStrip = Strip();
  ASSERT_NE(copyStrip, nullptr);
  ASSERT_NE(Armature(), nullptr);
  ASSERT_NE(Model->AnimationManager(), nullptr);
  TNorvaleAnimation* turn = Model->AnimationManager()->PlayAnimation("turn");
  ASSERT_NE(turn, nullptr);
  ASSERT_TRUE(turn->IsRunning());
  Clock->Advance(500);
  fmx::TPlatformTimerService::Default().ProcessTimers();
  Armature()->AnimateSkin(nullptr);
  {
    SCOPED_TRACE("copy");
    ExpectStrip(StripVertices(), 0.5f);
  }
  Model = source;
  // The copy has its own mesh instance.
  ASSERT_NE(Strip(), copyStrip);
  // Only the copy's animation was played, so skinning the source must still give its rest pose at
  // t = 0.
  Armature()->AnimateSkin(nullptr);
  {
    SCOPED_TRACE("source");
    ExpectStrip(StripVertices(), 0.0f);
  }
}

}  // namespace
