#include "Norvale.Physics.Q3.Contact.h"

#include "Norvale.Physics.Q3.Collider.h"

namespace Norvale {

TQ3Manifold TQ3Manifold::Create() {
  TQ3Manifold m;
  m.Normal = {0, 0, 1};
  m.ContactCount = 0;
  return m;
}

void TQ3Manifold::SetPair(TQ3Collider* AA, TQ3Collider* AB) {
  A = AA;
  B = AB;
  Sensor = (AA && AA->Sensor()) || (AB && AB->Sensor());
}

void TQ3ContactConstraint::SolveCollision() {
  Manifold.Normal = {0, 0, 1};
  Manifold.ContactCount = 0;
  if (A && B) TQ3Collider::Solve(&Manifold, A, B);
  if (Manifold.ContactCount > 0) {
    if (HasFlag(ckColliding))
      AddFlag(ckWasColliding);
    else
      AddFlag(ckColliding);
  } else {
    if (HasFlag(ckColliding)) {
      RemoveFlag(ckColliding);
      AddFlag(ckWasColliding);
    } else {
      RemoveFlag(ckWasColliding);
    }
  }
}

void TQ3ContactConstraint::Clear() { *this = TQ3ContactConstraint(); }

}  // namespace Norvale
