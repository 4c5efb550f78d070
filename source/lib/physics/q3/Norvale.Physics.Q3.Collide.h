// The narrow phase: one routine per pair of shape classes, each filling a contact manifold.
// Only a collider's SolveCollision calls them; it negates the manifold normal where a
// routine's own normal runs from B to A.
//
// Raw normals: BoxToBox, SphereToSphere from A to B; BoxToSphere, BoxToCapsule from the box;
// SphereToCapsule from the sphere; CapsuleToCapsule from C2 to C1; SphereToMesh from the
// sphere to the mesh; BoxToMesh, CapsuleToMesh, MeshToMesh the (second) mesh's triangle
// normals.
#pragma once

#include <array>
#include <cstdint>

#include "Norvale.Physics.Q3.Contact.h"
#include "Norvale.Physics.Q3.Geometry.h"
#include "Norvale.Physics.Q3.Transform.h"

namespace Norvale {

class TQ3BoxCollider;
class TQ3SphereCollider;
class TQ3CapsuleCollider;
class TQ3MeshCollider;

struct TQ3ClipVertex {
  TPoint3D v;
  TQ3FeaturePair f = TQ3FeaturePair::None();
};

void BoxToBox(PQ3Manifold M, TQ3BoxCollider* A, TQ3BoxCollider* B);
// How far apart boxes A and B stand along the face axis that parts them most, less what the
// rounding of that separation can take, here and in BoxToBox; 0 when no face axis parts them
// or a frame is not a rotation. ADistance: how far apart their centres are. BoxToBox finds no
// contact while what the boxes can have moved since stays below it (see TQ3ContactManager's
// proofs of separation).
Single BoxApartMargin(TQ3BoxCollider* A, TQ3BoxCollider* B, Single& ADistance);
void SphereToSphere(PQ3Manifold M, TQ3SphereCollider* A, TQ3SphereCollider* B);
void BoxToSphere(PQ3Manifold M, TQ3BoxCollider* ABox, TQ3SphereCollider* ASphere);
void CapsuleToCapsule(PQ3Manifold M, TQ3CapsuleCollider* C1, TQ3CapsuleCollider* C2);
void SphereToCapsule(PQ3Manifold M, TQ3SphereCollider* ASphere, TQ3CapsuleCollider* ACapsule);
void BoxToCapsule(PQ3Manifold M, TQ3BoxCollider* ABox, TQ3CapsuleCollider* ACapsule);
void CapsuleToMesh(PQ3Manifold M, TQ3CapsuleCollider* ACapsule, TQ3MeshCollider* AMesh);
void BoxToMesh(PQ3Manifold M, TQ3BoxCollider* ABox, TQ3MeshCollider* AMesh);
void SphereToMesh(PQ3Manifold M, TQ3SphereCollider* ASphere, TQ3MeshCollider* AMesh);
void MeshToMesh(PQ3Manifold M, TQ3MeshCollider* AMesh1, TQ3MeshCollider* AMesh2);

// ---- Box-box support ----

// The edge of the box (tx, e) furthest along n, as two world points.
void SupportEdgeOfBox(const TQ3Transform& tx, const TPoint3D& e, const TPoint3D& n, TPoint3D& AStart,
                      TPoint3D& AEnd);
// Closest points of the two infinite lines through the edges (no clamping).
void EdgeEdgeClosestPoints(const TPoint3D& PA, const TPoint3D& QA, const TPoint3D& PB, const TPoint3D& QB,
                           TPoint3D& CA, TPoint3D& CB);
// The face of the incident box (itx, e) most opposed to n, with its edge ids.
void IncidentFaceQuad(const TQ3Transform& itx, const TPoint3D& e, const TPoint3D& n,
                      std::array<TQ3ClipVertex, 4>& AOut);
void ReferenceFaceFrame(const TPoint3D& eR, const TQ3Transform& rtx, const TPoint3D& n, Integer axis,
                        std::array<Byte, 4>& AClipEdges, TQ3Mat3& ABasis, TPoint3D& AE);
// Clips against one side plane; returns the output count (at most 8).
Integer ClipSide(const TQ3ClipVertex* AIn, Integer AInCount, Integer AAxis, Single ASign, Single AE, Byte AClipEdge,
                 TQ3ClipVertex* AOut);
// Returns the number of contacts written to AOut and ADepths (at most 8 each).
Integer ClipIncidentFace(const TPoint3D& rPos, const TPoint3D& e, const std::array<Byte, 4>& AClipEdges,
                         const TQ3Mat3& ABasis, const std::array<TQ3ClipVertex, 4>& AIncident, TQ3ClipVertex* AOut,
                         Single* ADepths);

// ---- Mesh support ----

struct TQ3BVHNodeList {
  static constexpr Integer Capacity = 256;
  std::uint16_t Count = 0;
  struct TEntry {
    const TQ3BVHNode* Node = nullptr;
    TQ3OBB OBB;
  };
  std::array<TEntry, Capacity> Nodes;
};

// Collects the leaves under ANode whose world boxes (under W) overlap AQuery. A 257th leaf
// raises Exception "GetBVHNodes() out of list range".
void CollectBVHNodes(const TQ3Transform& W, const TQ3OBB& AQuery, const TQ3BVHNode* ANode, TQ3BVHNodeList& AList);

}  // namespace Norvale
