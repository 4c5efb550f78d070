/*
 * Builds TQ3Mesh triangle lists from framework mesh data and tests their conversion both ways, the
 * octree BVH that AccelerateQ3Mesh builds over them, ray casts through that BVH against a test
 * over every triangle, and box searches through the mesh and through a placed TQ3Model.
 * MakeMeshData gives every vertex its own index, so each consecutive three vertices form one
 * triangle; CubeVertices and TerrainVertices supply such lists. Walk visits a BVH depth first,
 * parent before children, and BruteForceRay is the reference the BVH query is held to.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "Norvale.Physics.Q3.Geometry.h"
#include "Q3TestSupport.h"
#include "rtl/Exceptions.h"

using namespace Norvale;
using q3test::PointNear;

namespace {

// A mesh data of triangles given by their three vertices each (indices 0, 1, 2, ...).
rtl::TOwned<TMeshData> MakeMeshData(const std::vector<TPoint3D>& AVertices) {
  // Every vertex gets its own index i, so no vertex is shared between triangles.
  auto data = rtl::CreateOwned<TMeshData>();
  const int n = int(AVertices.size());
  data->VertexBuffer()->SetLength(n);
  // Indices from 65536 upwards need more than 16 bits, so for longer lists a UInt32 index buffer
  // of n entries is built and assigned instead of resizing the existing one.
  if (n > 65536) {
    fmx::TIndexBuffer wide(n, fmx::TIndexFormat::UInt32);
    data->IndexBuffer()->Assign(&wide);
  } else {
    data->IndexBuffer()->SetLength(n);
  }
  for (int i = 0; i < n; ++i) {
    data->VertexBuffer()->SetVertices(i, AVertices[i]);
    data->IndexBuffer()->SetIndices(i, i);
  }
  return data;
}

// The unit cube from -1 to 1 as 12 triangles.
std::vector<TPoint3D> CubeVertices() {
  // Each face is split along its a-c diagonal into triangles (a, b, c) and (a, c, d), giving 12
  // triangles from 36 vertices.
  std::vector<TPoint3D> v;
  auto quad = [&](TPoint3D a, TPoint3D b, TPoint3D c, TPoint3D d) {
    v.insert(v.end(), {a, b, c, a, c, d});
  };
  quad({-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1});
  quad({-1, -1, 1}, {-1, 1, 1}, {1, 1, 1}, {1, -1, 1});
  quad({-1, -1, -1}, {-1, 1, -1}, {-1, 1, 1}, {-1, -1, 1});
  quad({1, -1, -1}, {1, -1, 1}, {1, 1, 1}, {1, 1, -1});
  quad({-1, -1, -1}, {-1, -1, 1}, {1, -1, 1}, {1, -1, -1});
  quad({-1, 1, -1}, {1, 1, -1}, {1, 1, 1}, {-1, 1, 1});
  return v;
}

// A bumpy height field of 2 * ACells² triangles over [-5, 5]².
std::vector<TPoint3D> TerrainVertices(int ACells) {
  std::vector<TPoint3D> v;
  // Heights stay within plus or minus 0.8, over the x-z plane with y up.
  auto h = [](float x, float z) { return std::sin(x * 1.3f) * std::cos(z * 0.7f) * 0.8f; };
  // With 12 cells each step is 10 / 12 of a unit and the field holds 2 * 144 = 288 triangles.
  const float step = 10.0f / ACells;
  for (int i = 0; i < ACells; ++i)
    for (int j = 0; j < ACells; ++j) {
      const float x0 = -5 + i * step, z0 = -5 + j * step, x1 = x0 + step, z1 = z0 + step;
      const TPoint3D a{x0, h(x0, z0), z0}, b{x1, h(x1, z0), z0}, c{x1, h(x1, z1), z1}, d{x0, h(x0, z1), z1};
      v.insert(v.end(), {a, b, c, a, c, d});
    }
  return v;
}

// Depth first, each node before its children, with the root at the level passed in.
void Walk(const TQ3BVHNode& ANode, int ALevel, const std::function<void(const TQ3BVHNode&, int)>& AVisit) {
  AVisit(ANode, ALevel);
  for (const TQ3BVHNode& c : ANode.Children) Walk(c, ALevel + 1, AVisit);
}

// Nearest hit over every triangle, as the BVH query must find it.
float BruteForceRay(const TQ3Mesh& AMesh, const TPoint3D& APos, const TQ3Mat3& ARot, const TQ3RaycastData& ARay,
                    TQ3RaycastResult& AResult) {
  // Cleared first so a hit left from an earlier call cannot survive a miss.
  AResult = {};
  for (const TQ3Triangle& t : AMesh.Triangles) {
    TQ3RaycastResult r;
    // Each triangle is moved by the same position and rotation the mesh query receives, then cast
    // against on its own.
    t.Transform(APos, ARot).Raycast(ARay, &r);
    // Keeps only the smallest T, the nearest hit along the ray.
    if (r.Hit && (!AResult.Hit || r.T < AResult.T)) AResult = r;
  }
  // Returns -1 on a miss, as TQ3Mesh::Raycast does.
  return AResult.Hit ? AResult.T : -1;
}

}  // namespace

TEST(Q3Mesh, CreateFromMeshData) {
  // Seven vertices give two whole triangles and one leftover index; every vertex is moved 10 along
  // z by the local matrix.
  auto data = MakeMeshData({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}, {6, 5, 5}, {5, 6, 5}, {9, 9, 9}});
  const TQ3Mesh mesh = TQ3Mesh::Create(data.get(), TMatrix3D::CreateTranslation(VecMake(0, 0, 10)));
  ASSERT_EQ(mesh.NumTriangles, 2) << "the stray seventh index is no triangle";
  // Vertex order reversed, each vertex through the local matrix.
  EXPECT_EQ(mesh.Triangles[0].A, VecMake(0, 1, 10));
  EXPECT_EQ(mesh.Triangles[0].B, VecMake(1, 0, 10));
  EXPECT_EQ(mesh.Triangles[0].C, VecMake(0, 0, 10));
  // The second triangle (5, 5, 5), (6, 5, 5), (5, 6, 5), reversed and raised by 10, starts at (5,
  // 6, 15).
  EXPECT_EQ(mesh.Triangles[1].A, VecMake(5, 6, 15));
  // Create does not build the BVH; AccelerateQ3Mesh does.
  EXPECT_FALSE(mesh.Accelerator);

  // Back to mesh data: three vertices per triangle in A, B, C order.
  auto back = mesh.ToMeshData();
  // Two triangles at three vertices each give six vertices and six indices.
  ASSERT_EQ(back->VertexBuffer()->Length(), 6);
  ASSERT_EQ(back->IndexBuffer()->Length(), 6);
  EXPECT_EQ(back->VertexBuffer()->Vertices(0), VecMake(0, 1, 10));
  // Vertex 5 is the second triangle's C, the original (5, 5, 5) raised to (5, 5, 15).
  EXPECT_EQ(back->VertexBuffer()->Vertices(5), VecMake(5, 5, 15));
  EXPECT_EQ(back->IndexBuffer()->Indices(4), 4);

  // Fewer than three vertices make no triangle, and every query then answers as a miss.
  for (int count : {0, 1, 2}) {
    std::vector<TPoint3D> v(count, TPoint3D{1, 2, 3});
    auto few = MakeMeshData(v);
    TQ3Mesh empty = TQ3Mesh::Create(few.get(), TMatrix3D::Identity());
    EXPECT_EQ(empty.NumTriangles, 0);
    EXPECT_TRUE(empty.Triangles.empty());
    AccelerateQ3Mesh(empty);
    EXPECT_FALSE(empty.Accelerator) << "no triangles, no BVH";
    TQ3RaycastResult r;
    TQ3RaycastData ray;
    ray.Set(VecMake(0, 0, 5), VecMake(0, 0, -1), 10);
    EXPECT_EQ(empty.Raycast(TPoint3D{}, TQ3Mat3::Create(1, 0, 0, 0, 1, 0, 0, 0, 1), ray, r), -1);
    EXPECT_FALSE(empty.IntersectsWith(TQ3AABB::Create(100, 100, 100)));
  }
  // A null mesh data yields an empty mesh rather than a failure.
  EXPECT_EQ(TQ3Mesh::Create(nullptr, TMatrix3D::Identity()).NumTriangles, 0);

  // An index past the vertex buffer is bad input, not a stray read.
  auto bad = MakeMeshData({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  // Index 3 points one past the three vertices.
  bad->IndexBuffer()->SetIndices(1, 3);
  EXPECT_THROW(TQ3Mesh::Create(bad.get(), TMatrix3D::Identity()), rtl::EArgumentOutOfRangeException);
}

TEST(Q3Mesh, CubeBVHShape) {
  auto data = MakeMeshData(CubeVertices());
  TQ3Mesh mesh = TQ3Mesh::Create(data.get(), TMatrix3D::Identity());
  ASSERT_EQ(mesh.NumTriangles, 12);
  AccelerateQ3Mesh(mesh);
  ASSERT_TRUE(mesh.Accelerator);
  const TQ3BVHNode& root = *mesh.Accelerator;
  // The root's box is the mesh's whole extent.
  EXPECT_EQ(root.Bounds, TQ3AABB::FromMinMax(VecMake(-1, -1, -1), VecMake(1, 1, 1)));
  ASSERT_EQ(root.Children.size(), 8u);
  // The root's triangles are all handed down to its octants.
  EXPECT_EQ(root.NumTriangles, 0);
  EXPECT_TRUE(root.Triangles.empty());
  // Octant 0 lies between the centre and (-1, +1, -1).
  EXPECT_EQ(root.Children[0].Bounds, TQ3AABB::FromMinMax(VecMake(-1, 0, -1), VecMake(0, 1, 0)));
  EXPECT_EQ(root.Children[7].Bounds, TQ3AABB::FromMinMax(VecMake(0, -1, 0), VecMake(1, 0, 1)));

  // seen marks each triangle found in some leaf, so every one of the 12 must reach at least one.
  int deepest = 0, emptyLeaves = 0;
  std::vector<bool> seen(12);
  Walk(root, 0, [&](const TQ3BVHNode& n, int level) {
    deepest = std::max(deepest, level);
    // A node is a leaf or has exactly eight children, never another count.
    ASSERT_TRUE(n.Children.empty() || n.Children.size() == 8u);
    if (!n.Children.empty()) {
      EXPECT_EQ(n.NumTriangles, 0) << "only leaves hold triangles";
      for (const TQ3BVHNode& c : n.Children) EXPECT_TRUE(n.Bounds.Contains(c.Bounds));
    } else if (n.NumTriangles == 0) {
      ++emptyLeaves;
    }
    ASSERT_EQ(n.NumTriangles, int(n.Triangles.size()));
    // A triangle may sit in several leaves, but only in leaves whose box it touches.
    for (int t : n.Triangles) {
      seen[t] = true;
      EXPECT_TRUE(mesh.Triangles[t].IntersectsWith(n.Bounds));
    }
  });
  EXPECT_EQ(deepest, 5) << "the root and five levels of octants";
  EXPECT_GT(emptyLeaves, 0) << "inner octants receive no triangle";
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));

  // The pointer comparison shows a second call keeps the existing BVH rather than rebuilding it.
  AccelerateQ3Mesh(mesh);
  EXPECT_EQ(&*mesh.Accelerator, &root) << "a second build keeps the BVH";
  FreeQ3MeshAccelerator(mesh);
  EXPECT_FALSE(mesh.Accelerator);
}

TEST(Q3Mesh, BVHRaysEqualBruteForce) {
  // A 12 by 12 terrain of 288 triangles, enough for a BVH several levels deep.
  auto data = MakeMeshData(TerrainVertices(12));
  TQ3Mesh mesh = TQ3Mesh::Create(data.get(), TMatrix3D::Identity());
  AccelerateQ3Mesh(mesh);
  q3test::TRandom rnd(29);
  int hits = 0;
  for (int i = 0; i < 400; ++i) {
    TQ3Mat3 rot;
    // A small random rotation of up to 0.5 radians and an offset of up to one unit on each axis
    // move the mesh for every case.
    rot.Set(rnd.UnitVector(), rnd.Uniform(-0.5f, 0.5f));
    const TPoint3D pos = rnd.Point(-1, 1);
    TQ3RaycastData ray;
    // From above and around, aimed at a point near the surface.
    const TPoint3D start = VecMake(rnd.Uniform(-8, 8), rnd.Uniform(-8, 8), rnd.Uniform(-8, 8));
    // Start and target differ by at most 13 on each axis, at most about 22.5 in all, so a length
    // of 30 always reaches the target.
    ray.Set(start, VecNormalize(rnd.Point(-4, 4) + pos - start), 30);
    TQ3RaycastResult fast, slow;
    const float tFast = mesh.Raycast(pos, rot, ray, fast);
    const float tSlow = BruteForceRay(mesh, pos, rot, ray, slow);
    ASSERT_EQ(fast.Hit, slow.Hit) << "case " << i;
    if (slow.Hit) {
      ++hits;
      // Exact equality: the BVH must test the same triangles with the same arithmetic as the full
      // scan.
      ASSERT_EQ(tFast, tSlow) << "case " << i;
      ASSERT_EQ(fast.Point, slow.Point) << "case " << i;
      ASSERT_EQ(fast.Normal, slow.Normal) << "case " << i;
    } else {
      ASSERT_LT(tFast, 0) << "case " << i;
    }
  }
  // Guards against a run of misses that would agree trivially.
  EXPECT_GT(hits, 50);
}

TEST(Q3Mesh, SearchesFindTheTouchedTriangles) {
  auto data = MakeMeshData(CubeVertices());
  TQ3Mesh mesh = TQ3Mesh::Create(data.get(), TMatrix3D::Identity());
  // insideOnly lies within the cube's hollow shell and touches none of its faces, per the
  // expectations below.
  const TQ3AABB insideOnly = TQ3AABB::Create(1, 1, 1);
  const TQ3AABB corner = TQ3AABB::FromMinMax(VecMake(0.9f, 0.9f, 0.9f), VecMake(1.5f, 1.5f, 1.5f));
  const TQ3BVHNode* node = nullptr;
  // Without a BVH every triangle is tried.
  EXPECT_FALSE(mesh.IntersectsWith(insideOnly)) << "a hollow shell";
  EXPECT_TRUE(mesh.IntersectsWith(corner, node));
  // Without a BVH the out parameter stays null even on a hit.
  EXPECT_EQ(node, nullptr);

  AccelerateQ3Mesh(mesh);
  EXPECT_FALSE(mesh.IntersectsWith(insideOnly, node));
  EXPECT_EQ(node, nullptr);
  ASSERT_TRUE(mesh.IntersectsWith(corner, node));
  ASSERT_NE(node, nullptr);
  // With a BVH a hit reports the leaf whose triangles were touched.
  EXPECT_GT(node->NumTriangles, 0);
  EXPECT_TRUE(AABBOverlap(node->Bounds, corner));

  // The node's own descent: the deepest overlapping node along the first children.
  const TQ3BVHNode* found = nullptr;
  EXPECT_TRUE(mesh.Accelerator->IntersectsWith(corner, found));
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->Children.empty());
  EXPECT_FALSE(mesh.Accelerator->IntersectsWith(TQ3AABB::Create(1, 1, 1).Transform(VecMake(9, 0, 0)), found));
  EXPECT_EQ(found, nullptr);

  // A model placed elsewhere and turned: the same searches in world space.
  TQ3Model model = TQ3Model::Create(&mesh);
  EXPECT_EQ(model.GetBounds(), TQ3AABB::FromMinMax(VecMake(-1, -1, -1), VecMake(1, 1, 1)));
  // Searches read through the position pointer, so an unset one raises EInvalidPointer.
  EXPECT_THROW(model.IntersectsWith(corner), rtl::EInvalidPointer) << "no position yet";
  TPoint3D position = VecMake(10, 0, 0);
  TQ3Mat3 rotation;
  rotation.Set(VecMake(0, 0, 1), 3.14159265f / 4);
  // The model keeps these addresses, so position and rotation must outlive its searches.
  model.Position = &position;
  model.Rotation = &rotation;
  EXPECT_FALSE(model.IntersectsWith(corner));
  // A box at the model's centre lies inside the hollow cube and touches no face.
  EXPECT_FALSE(model.IntersectsWith(TQ3AABB::Create(1, 1, 1).Transform(position)));
  // The turned cube's corner reaches out to x = 10 + sqrt(2) on the x axis.
  EXPECT_TRUE(model.IntersectsWith(TQ3AABB::FromMinMax(VecMake(11.3f, -0.1f, -0.1f), VecMake(11.5f, 0.1f, 0.1f)), node));
  EXPECT_FALSE(model.IntersectsWith(TQ3AABB::FromMinMax(VecMake(11.5f, -0.1f, -0.1f), VecMake(11.7f, 0.1f, 0.1f))));
  const TQ3OBB probe = TQ3OBB::Create(VecMake(0.1f, 0.1f, 0.1f), VecMake(11.35f, 0, 0), rotation);
  EXPECT_TRUE(model.IntersectsWith(probe, node));
  // An oriented probe at the model's centre is inside the shell and misses, as the axis-aligned
  // box did.
  EXPECT_FALSE(model.IntersectsWith(TQ3OBB::Create(VecMake(0.1f, 0.1f, 0.1f), VecMake(10, 0, 0), rotation), node));

  const TQ3OBB obb = model.GetOBB();
  EXPECT_EQ(obb.Size, VecMake(2, 2, 2)) << "full sizes";
  EXPECT_EQ(obb.Position, position);
  // Without a mesh a search answers false instead of raising.
  TQ3Model unset = TQ3Model::Create(nullptr);
  EXPECT_FALSE(unset.IntersectsWith(corner));
}
