// The primitives at the edges of their settings: many subdivisions, settings whose meshes
// would not fit the buffers, and a capsule shorter than its two half spheres.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <string>

#include "Norvale.Capsule.h"
#include "Norvale.Cube.h"
#include "Norvale.Cylinder.h"
#include "context/GLEnvironment.h"
#include "rtl/Exceptions.h"

namespace {

using namespace Norvale;
using fmx::TPoint3D;

template <class T>
rtl::TOwned<T> Make() {
  return rtl::TOwned<T>(rtl::Create<T>(nullptr));
}

TMeshDef* DefOf(TNorvaleMesh* AMesh) { return dynamic_cast<TMeshDef*>(AMesh->Def()); }

struct TSubdivisionCase {
  int W, H, D;
};

// Every quad is written: each vertex has a unit normal and lies on the box, and the quads of
// one face row start one step apart from -0.5.
TEST(PrimitiveLimitsTest, CubeFaceLoopsRunExactlyTheirCount) {
  NV_REQUIRE_GL();
  const TSubdivisionCase cases[] = {{3, 3, 3}, {8193, 1, 1}, {1, 8193, 2}, {2, 1, 8193}, {10000, 1, 1}};
  for (const TSubdivisionCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.W) + " x " + std::to_string(c.H) + " x " + std::to_string(c.D));
    auto cube = Make<TNorvaleCube>();
    ASSERT_NO_THROW(cube->SetSubdivisionsWidth(c.W));
    ASSERT_NO_THROW(cube->SetSubdivisionsHeight(c.H));
    ASSERT_NO_THROW(cube->SetSubdivisionsDepth(c.D));
    EXPECT_EQ(cube->SubdivisionsWidth(), c.W);
    const long long quads = 2LL * c.W * c.D + 2LL * c.W * c.H + 2LL * c.D * c.H;
    fmx::TVertexBuffer* vb = DefOf(cube.get())->VertexSource();
    ASSERT_EQ(vb->Length(), 4 * quads);
    ASSERT_EQ(DefOf(cube.get())->IndexSource()->Length(), 6 * quads);
    for (int i = 0; i < vb->Length(); ++i) {
      const TPoint3D p = vb->Vertices(i), n = vb->Normals(i);
      ASSERT_NEAR(n.Length(), 1, 1e-6) << "vertex " << i << " has no normal";
      ASSERT_LE(std::max({std::fabs(p.X), std::fabs(p.Y), std::fabs(p.Z)}), 0.5f + 2e-3f) << "vertex " << i;
      // On the face its normal names.
      ASSERT_NEAR(p.X * n.X + p.Y * n.Y + p.Z * n.Z, 0.5f, 1e-6) << "vertex " << i;
    }
    // Face 1's first row: quad i starts at x = -0.5 + i / W.
    for (int i : {0, c.W / 2, c.W - 1})
      EXPECT_NEAR(vb->Vertices(4 * i).X, -0.5 + static_cast<double>(i) / c.W, 1e-3) << "quad " << i;
  }
}

// A setting whose mesh would not fit the buffers (or whose counts overflow 32 bits) is
// refused with a message naming it, before anything changes.
struct TTooLargeCase {
  const char* Name;
  std::function<rtl::TOwned<TNorvaleMesh>()> Make;
  std::function<void(TNorvaleMesh*)> Prepare;  // settings that fit
  std::function<void(TNorvaleMesh*)> Set;      // the one that does not
  std::function<int(TNorvaleMesh*)> Read;      // that setting's value
  const char* Setting;
};

TEST(PrimitiveLimitsTest, AMeshTooLargeForTheBuffersIsRefusedAndChangesNothing) {
  NV_REQUIRE_GL();
  auto cube = [](TNorvaleMesh* M) { return static_cast<TNorvaleCube*>(M); };
  auto cyl = [](TNorvaleMesh* M) { return static_cast<TNorvaleCylinder*>(M); };
  auto makeCube = [] { return rtl::TOwned<TNorvaleMesh>(Make<TNorvaleCube>().release()); };
  auto makeCylinder = [] { return rtl::TOwned<TNorvaleMesh>(Make<TNorvaleCylinder>().release()); };
  const TTooLargeCase cases[] = {
      {"cube 30000 each way", makeCube, [&](TNorvaleMesh* M) { cube(M)->SetSubdivisionsWidth(30000); },
       [&](TNorvaleMesh* M) { cube(M)->SetSubdivisionsHeight(30000); },
       [&](TNorvaleMesh* M) { return cube(M)->SubdivisionsHeight(); }, "SubdivisionsHeight"},
      {"cube width INT_MAX", makeCube, [](TNorvaleMesh*) {},
       [&](TNorvaleMesh* M) { cube(M)->SetSubdivisionsWidth(INT_MAX); },
       [&](TNorvaleMesh* M) { return cube(M)->SubdivisionsWidth(); }, "SubdivisionsWidth"},
      {"cube depth INT_MAX", makeCube,
       [&](TNorvaleMesh* M) { cube(M)->SetSubdivisionsHeight(7); },
       [&](TNorvaleMesh* M) { cube(M)->SetSubdivisionsDepth(INT_MAX); },
       [&](TNorvaleMesh* M) { return cube(M)->SubdivisionsDepth(); }, "SubdivisionsDepth"},
      {"cylinder 40000 each way", makeCylinder, [&](TNorvaleMesh* M) { cyl(M)->SetSubdivisionsCap(40000); },
       [&](TNorvaleMesh* M) { cyl(M)->SetSubdivisionsAxes(40000); },
       [&](TNorvaleMesh* M) { return cyl(M)->SubdivisionsAxes(); }, "SubdivisionsAxes"},
      {"cylinder axes INT_MAX", makeCylinder, [](TNorvaleMesh*) {},
       [&](TNorvaleMesh* M) { cyl(M)->SetSubdivisionsAxes(INT_MAX); },
       [&](TNorvaleMesh* M) { return cyl(M)->SubdivisionsAxes(); }, "SubdivisionsAxes"},
      {"cylinder height INT_MAX", makeCylinder, [&](TNorvaleMesh* M) { cyl(M)->SetSubdivisionsAxes(5); },
       [&](TNorvaleMesh* M) { cyl(M)->SetSubdivisionsHeight(INT_MAX); },
       [&](TNorvaleMesh* M) { return cyl(M)->SubdivisionsHeight(); }, "SubdivisionsHeight"},
  };
  for (const TTooLargeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    rtl::TOwned<TNorvaleMesh> mesh = c.Make();
    c.Prepare(mesh.get());
    const int before = c.Read(mesh.get());
    TMeshDef* def = DefOf(mesh.get());
    const int vertices = def->VertexSource()->Length(), indices = def->IndexSource()->Length();
    const TPoint3D first = def->VertexSource()->Vertices(vertices - 1);
    try {
      c.Set(mesh.get());
      ADD_FAILURE() << "no error";
    } catch (const rtl::Exception& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.Setting), std::string::npos) << message;
      EXPECT_NE(message.find("buffers hold at most"), std::string::npos) << message;
    }
    EXPECT_EQ(c.Read(mesh.get()), before) << "the setting keeps its old value";
    EXPECT_EQ(def->VertexSource()->Length(), vertices);
    EXPECT_EQ(def->IndexSource()->Length(), indices);
    EXPECT_EQ(def->VertexSource()->Vertices(vertices - 1), first);
  }
}

// The straight part is never negative: below twice the radius the capsule is a sphere of
// that radius, every triangle wound as on the default capsule (outwards along its normals).
TEST(PrimitiveLimitsTest, ACapsuleShorterThanItsTwoHalfSpheresIsASphere) {
  NV_REQUIRE_GL();
  for (const float height : {0.0f, 0.2f, 0.4999f, 0.5f, 1.0f, 3.0f}) {
    SCOPED_TRACE("Height " + std::to_string(height));
    auto capsule = Make<TNorvaleCapsule>();
    capsule->SetHeight(height);
    const float R = capsule->Radius(), h = std::max(0.0f, height - 2 * R) / 2;
    fmx::TVertexBuffer* vb = DefOf(capsule.get())->VertexSource();
    fmx::TIndexBuffer* ib = DefOf(capsule.get())->IndexSource();
    for (int i = 0; i < vb->Length(); ++i) {
      const TPoint3D p = vb->Vertices(i), n = vb->Normals(i);
      // Each vertex is R along its normal from the nearer end of the straight part.
      const TPoint3D centre = TPoint3D::Create(0, p.Y < 0 ? -h : h, 0);
      const TPoint3D d = p - centre;
      ASSERT_NEAR(d.Length(), R, 1e-5) << "vertex " << i;
      ASSERT_GT(d.X * n.X + d.Y * n.Y + d.Z * n.Z, 0.99f * R) << "vertex " << i;
    }
    int inward = 0, triangles = 0;
    for (int t = 0; t + 2 < ib->Length(); t += 3) {
      const int a = ib->Indices(t), b = ib->Indices(t + 1), c = ib->Indices(t + 2);
      const TPoint3D p0 = vb->Vertices(a), p1 = vb->Vertices(b), p2 = vb->Vertices(c);
      const TPoint3D cross = (p1 - p0).CrossProduct(p2 - p0);
      if (cross.Length() < 1e-9f) continue;
      const TPoint3D n = vb->Normals(a) + vb->Normals(b) + vb->Normals(c);
      ++triangles;
      // The engine's triangles turn clockwise seen from outside (Y down): their cross
      // product points inwards.
      if (cross.X * n.X + cross.Y * n.Y + cross.Z * n.Z > 0) ++inward;
    }
    EXPECT_GE(triangles, 960);  // without a straight part its 64 side triangles have no area
    EXPECT_EQ(inward, 0) << "triangles wound the other way";
  }
}

}  // namespace
