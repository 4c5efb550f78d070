// Each engine shape class names its kind, and subclasses keep their base shape's kind.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "Norvale.Physics.Q3.Collider.Box.h"
#include "Norvale.Physics.Q3.Collider.Capsule.h"
#include "Norvale.Physics.Q3.Collider.Mesh.h"
#include "Norvale.Physics.Q3.Collider.Particle.h"
#include "Norvale.Physics.Q3.Collider.Sphere.h"
#include "Norvale.Physics.Q3.Collider.Terrain.h"

namespace {

using namespace Norvale;

// Terrain is expected to report the Mesh kind, and particle is expected to count as a sphere
// alongside the sphere collider.
TEST(Q3ShapeKindTest, EachShapeClassNamesItsKind) {
  struct TCase {
    const char* Name;
    // Each case builds a fresh collider and returns it as a TQ3Collider pointer, so ShapeKind and
    // IsSphere are called through the base type.
    std::function<std::unique_ptr<TQ3Collider>()> Make;
    TQ3ShapeKind Kind;
    // Expected IsSphere result: true only for the sphere and particle cases.
    bool Sphere;
  };
  const TCase cases[] = {
      {"box", [] { return std::make_unique<TQ3BoxCollider>(); }, TQ3ShapeKind::Box, false},
      {"sphere", [] { return std::make_unique<TQ3SphereCollider>(); }, TQ3ShapeKind::Sphere, true},
      {"capsule", [] { return std::make_unique<TQ3CapsuleCollider>(); }, TQ3ShapeKind::Capsule, false},
      {"mesh", [] { return std::make_unique<TQ3MeshCollider>(); }, TQ3ShapeKind::Mesh, false},
      {"terrain", [] { return std::make_unique<TQ3TerrainCollider>(); }, TQ3ShapeKind::Mesh, false},
      {"particle", [] { return std::make_unique<TQ3ParticleCollider>(); }, TQ3ShapeKind::Particle, true},
  };
  for (const TCase& c : cases) {
    // The case name is added to any failure message, because all six cases share one test body and
    // EXPECT failures do not stop the loop.
    SCOPED_TRACE(c.Name);
    const auto collider = c.Make();
    EXPECT_EQ(collider->ShapeKind(), c.Kind);
    EXPECT_EQ(collider->IsSphere(), c.Sphere);
  }
}

}  // namespace
