// Physics debug drawing through a recording context: the pen, and each shape's outline and
// world box.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Norvale.Physics.Q3.Renderer.h"
#include "Q3TestSupport.h"
#include "Q3WorldSupport.h"
#include "fmx/Context3D.h"
#include "rtl/Exceptions.h"

using namespace Norvale;
using q3test::At;
using q3test::PointNear;
using q3test::TWorld;
using q3test::Turned;

namespace {

// Used below as kPi / 4, a 45 degree turn.
constexpr float kPi = 3.14159265f;

// Two unit boxes overlapping by a tenth, their pair added by hand (not yet solved).
PQ3ContactConstraint TwoOverlappingBoxesPaired(TWorld& AWorld) {
  TQ3Body* a = AWorld.Body({});
  // Unit boxes with centres 0.9 apart along y overlap by 0.1; the pair is added directly to the
  // contact manager without stepping the scene.
  TQ3Body* b = AWorld.Body({0, 0.9f, 0});
  TWorld::Box(a, {1, 1, 1});
  TWorld::Box(b, {1, 1, 1});
  return AWorld.Scene()->GetContactManager()->AddContact(a->GetFirstCollider(), b->GetFirstCollider(), 0);
}

// Records every batch: its kind, its vertex positions (the first element of each vertex)
// and the model matrix current while it was drawn.
class TRecordingContext : public fmx::TContext3D {
  NV_CLASS(TRecordingContext, fmx::TContext3D)
 public:
  class TClass : public fmx::TContextClassOf<TRecordingContext, fmx::TContext3DClass> {};
  static TClass Class;
  const fmx::TContext3DClass& ContextClass() const override { return Class; }
  bool Valid() const override { return true; }

  // Matrix is the context's current matrix when the batch was drawn, which lets tests check the
  // matrix a renderer set for its draw.
  struct TBatch {
    fmx::TPrimitivesKind Kind;
    std::vector<TPoint3D> Vertices;
    Integer IndexCount;
    TMatrix3D Matrix;
  };
  std::vector<TBatch> Batches;
  // Makes exactly one draw throw and then resets itself, so later draws record normally; the mesh
  // test uses it to check what a failed render restores.
  bool FailNextDraw = false;

  std::vector<TBatch> OfKind(fmx::TPrimitivesKind AKind) const {
    std::vector<TBatch> result;
    for (const TBatch& b : Batches)
      if (b.Kind == AKind) result.push_back(b);
    return result;
  }

 protected:
  // Each vertex is read at stride AVertexSize, and only its first sizeof(TPoint3D) bytes are
  // copied: with a 28-byte vertex, vertex 2's position starts at byte 56.
  void DoDrawPrimitivesBatch(fmx::TPrimitivesKind AKind, const void* AVertices, const void*,
                             const fmx::TVertexDeclaration&, Integer AVertexSize, Integer AVertexCount, Integer,
                             Integer AIndexCount) override {
    if (FailNextDraw) {
      FailNextDraw = false;
      throw rtl::Exception("draw failed");
    }
    // The failure check comes first, so a draw that throws records no batch.
    TBatch batch{AKind, {}, AIndexCount, CurrentMatrix()};
    for (Integer i = 0; i < AVertexCount; ++i) {
      TPoint3D p;
      std::memcpy(&p, static_cast<const rtl::Byte*>(AVertices) + size_t(i) * size_t(AVertexSize), sizeof p);
      batch.Vertices.push_back(p);
    }
    Batches.push_back(batch);
  }
};
TRecordingContext::TClass TRecordingContext::Class;
NV_IMPLEMENT_CLASS(TRecordingContext, "Tests.Q3Render")

struct TPen {
  rtl::TOwned<TRecordingContext> Context{new TRecordingContext()};
  TQ3Render Render{};
  // The pen draws into the recording context that TPen owns, so every Render call shows up in
  // Context->Batches.
  TPen() { Render.Context = Context.get(); }
};

// Extent of the axis-aligned box around all of a batch's vertices; it starts from vertex 0, so the
// batch needs at least one vertex.
TPoint3D CubeSize(const TRecordingContext::TBatch& ACube) {
  TQ3AABB box{ACube.Vertices[0], ACube.Vertices[0]};
  for (const TPoint3D& v : ACube.Vertices) box = {VecMin(box.Min, v), VecMax(box.Max, v)};
  return box.GetSize();
}

TPoint3D CubeCentre(const TRecordingContext::TBatch& ACube) {
  TQ3AABB box{ACube.Vertices[0], ACube.Vertices[0]};
  for (const TPoint3D& v : ACube.Vertices) box = {VecMin(box.Min, v), VecMax(box.Max, v)};
  return box.GetPosition();
}

// Both lines start at (1, 2, 3), so Line does not move the pen; the point draws as one line batch,
// a small cube centred on the pen; the triangle adds three more batches, six in all.
TEST(Q3Render, PenDrawsFromItsPositionWithoutMoving) {
  TPen pen;
  pen.Render.SetPenPosition(1, 2, 3);
  pen.Render.Line(4, 5, 6);
  pen.Render.Line(7, 8, 9);
  pen.Render.SetScale(10, 10, 10);
  pen.Render.SetTriNormal(0, 1, 0);
  pen.Render.Point();
  pen.Render.Triangle(1, 1, 1, 1, 1, 1, 1, 1, 1);
  const auto& b = pen.Context->Batches;
  ASSERT_EQ(b.size(), 6u);
  EXPECT_EQ(b[0].Vertices, (std::vector<TPoint3D>{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_EQ(b[1].Vertices, (std::vector<TPoint3D>{{1, 2, 3}, {7, 8, 9}}));
  EXPECT_EQ(b[2].Kind, fmx::TPrimitivesKind::Lines);
  EXPECT_TRUE(PointNear(CubeSize(b[2]), {0.1f, 0.1f, 0.1f}, 1e-6f));
  EXPECT_TRUE(PointNear(CubeCentre(b[2]), {1, 2, 3}, 1e-6f));
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(b[i].Vertices, (std::vector<TPoint3D>{{1, 1, 1}, {1, 1, 1}}));
}

TEST(Q3Render, BoxDrawsThirtySixLinesThenItsWorldBox) {
  TWorld w;
  TQ3Body* body = w.Body({1, 2, 3});
  // A cube of half size 1 turned 45 degrees about z: each corner lies sqrt(3) from the centre, and
  // in x and y its world box widens to 2 * sqrt(2) while z stays 2.
  TQ3BoxCollider* box = TWorld::Box(body, {2, 2, 2}, Turned({}, {0, 0, 1}, kPi / 4));
  TPen pen;
  box->Render(body->GetTransform(), true, &pen.Render);
  const auto& b = pen.Context->Batches;
  // 36 outline batches, then one batch for the world box.
  ASSERT_EQ(b.size(), 37u);
  for (size_t i = 0; i < 36; ++i) {
    ASSERT_EQ(b[i].Kind, fmx::TPrimitivesKind::Lines);
    // Every outline corner lies on the turned box: at distance sqrt(3) from its centre.
    for (const TPoint3D& v : b[i].Vertices) EXPECT_NEAR(VecLength(v - TPoint3D{1, 2, 3}), std::sqrt(3.0f), 1e-5f);
  }
  EXPECT_EQ(b[36].Kind, fmx::TPrimitivesKind::Lines);
  // 24 indices make 12 line segments, one per edge of the world box.
  EXPECT_EQ(b[36].IndexCount, 24);
  EXPECT_TRUE(PointNear(CubeCentre(b[36]), {1, 2, 3}, 1e-5f));
  EXPECT_TRUE(PointNear(CubeSize(b[36]), {2 * std::sqrt(2.0f), 2 * std::sqrt(2.0f), 2}, 1e-5f));
  // The box leaves the pen in its outline colour.
  EXPECT_EQ(pen.Render.FPenColor, fmx::TAlphaColorF::Create(0.2f, 0.4f, 0.7f, 0.5f));
}

TEST(Q3Render, SpheresDrawTheirWorldBoxAndCapsulesTheirOutline) {
  TWorld w;
  TQ3Body* body = w.Body({});
  TQ3SphereCollider* s = TWorld::Sphere(body, 0.5f, At({1, 0, 0}));
  TQ3CapsuleCollider* c = TWorld::Capsule(body, 0.25f, 1);
  TPen pen;
  // Drawn with false, the sphere gives only its world box: diameter 1, centred on its local offset
  // (1, 0, 0).
  s->Render(body->GetTransform(), false, &pen.Render);
  ASSERT_EQ(pen.Context->Batches.size(), 1u);
  EXPECT_TRUE(PointNear(CubeCentre(pen.Context->Batches[0]), {1, 0, 0}, 1e-6f));
  EXPECT_TRUE(PointNear(CubeSize(pen.Context->Batches[0]), {1, 1, 1}, 1e-6f));
  pen.Context->Batches.clear();
  c->Render(body->GetTransform(), false, &pen.Render);
  ASSERT_EQ(pen.Context->Batches.size(), 37u);
  // The capsule gives 36 outline batches and then its world box: 0.5 wide (twice the 0.25 radius)
  // and 1.5 tall (1 + 2 * 0.25 along y).
  EXPECT_TRUE(PointNear(CubeSize(pen.Context->Batches[36]), {0.5f, 1.5f, 0.5f}, 1e-6f));
  // The body draws each of its colliders.
  pen.Context->Batches.clear();
  body->Render(&pen.Render);
  // 38 is the sphere's 1 batch plus the capsule's 37.
  EXPECT_EQ(pen.Context->Batches.size(), 38u);
}

TEST(Q3Render, MeshDrawsItsLinesUnderItsMatrixAndRestoresTheContextMatrix) {
  TWorld w;
  TQ3Body* body = w.Body({0, 5, 0});
  TQ3MeshCollider* mesh = TWorld::Mesh(body, q3test::ClosedCubeVertices(1));
  TPen pen;
  const TMatrix3D before = TMatrix3D::CreateScaling({2, 2, 2});
  pen.Context->SetMatrix(before);
  mesh->Render(body->GetTransform(), true, &pen.Render);
  ASSERT_EQ(pen.Context->Batches.size(), 1u);
  const auto& lines = pen.Context->Batches[0];
  EXPECT_EQ(lines.Kind, fmx::TPrimitivesKind::Lines);
  // The closed cube's 12 triangles give 36 vertices, which stay in mesh coordinates because the
  // body transform is carried in the batch matrix.
  EXPECT_EQ(lines.Vertices.size(), 36u);  // mesh coordinates, three per triangle
  EXPECT_EQ(lines.Matrix, body->GetTransform().ToMatrix3D());
  EXPECT_EQ(pen.Context->CurrentMatrix(), before);

  pen.Context->FailNextDraw = true;
  // After the throw, the context matrix must still be the one set before the call, and the mesh's
  // material colour must be unchanged.
  EXPECT_THROW(mesh->Render(body->GetTransform(), true, &pen.Render), rtl::Exception);
  EXPECT_EQ(pen.Context->CurrentMatrix(), before);
  EXPECT_EQ(mesh->Material()->Color(), fmx::TAlphaColor(0xFF6495ED));
}

TEST(Q3Render, SceneDrawsBodiesThenTouchingContacts) {
  TWorld w;
  PQ3ContactConstraint c = TwoOverlappingBoxesPaired(w);
  ASSERT_NE(c, nullptr);
  TPen pen;
  w.Scene()->Render(&pen.Render);
  // Each box gives 37 batches; no contact is drawn before the pair is solved.
  EXPECT_EQ(pen.Context->Batches.size(), 2u * 37);  // not touching yet: no contact drawn
  c->SolveCollision();
  ASSERT_EQ(c->Manifold().ContactCount, 4);
  c->Manifold().Contacts[0].WarmStarted = 255;
  pen.Context->Batches.clear();
  w.Scene()->GetContactManager()->RenderContacts(&pen.Render);
  const auto& batches = pen.Context->Batches;
  ASSERT_EQ(batches.size(), 8u);  // a point and a normal line per contact
  for (int i = 0; i < 4; ++i) {
    const TPoint3D p = c->Manifold().Contacts[i].Position;
    EXPECT_TRUE(PointNear(CubeCentre(batches[size_t(2 * i)]), p, 1e-6f));
    EXPECT_EQ(batches[size_t(2 * i + 1)].Vertices, (std::vector<TPoint3D>{p, p + TPoint3D{0, 0.5f, 0}}));
  }
  // After drawing contacts, the pen is left at unit scale and white.
  EXPECT_EQ(pen.Render.FScale, (TPoint3D{1, 1, 1}));
  EXPECT_EQ(pen.Render.FPenColor, fmx::TAlphaColorF::Create(1, 1, 1, 1));
}

// Drawing only reads: a pair without a manifold of its own draws nothing and is given none.
TEST(Q3Render, ContactsOfAPairWithoutAManifoldDrawNothing) {
  TWorld w;
  PQ3ContactConstraint c = TwoOverlappingBoxesPaired(w);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->StoredManifold(), nullptr);
  // Marking the pair as colliding makes RenderContacts consider it even though it has no stored
  // manifold.
  c->AddFlag(ckColliding);
  TPen pen;
  w.Scene()->GetContactManager()->RenderContacts(&pen.Render);
  EXPECT_TRUE(pen.Context->Batches.empty());
  // Rendering must not create a manifold for the pair.
  EXPECT_EQ(c->StoredManifold(), nullptr);
}

}  // namespace
