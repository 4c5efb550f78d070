#include "Norvale.Physics.Q3.ContactSolver.h"

#include <algorithm>
#include <cmath>

#include "Norvale.Physics.Q3.Island.h"
#include "Norvale.Physics.Q3.Math.h"
#include "Norvale.Physics.Q3.Vectors.h"

namespace Norvale {

namespace {
inline void ApplyImpulse(const TQ3ContactConstraintState& cs, const TQ3ContactState& c, TQ3VelocityState& A,
                         TQ3VelocityState& B, const TPoint3D& P) {
  A.v = A.v - P * cs.mA;
  A.w = A.w - cs.iA * VecCross(c.ra, P);
  B.v = B.v + P * cs.mB;
  B.w = B.w + cs.iB * VecCross(c.rb, P);
}

inline TPoint3D RelativeVelocity(const TQ3ContactState& c, const TQ3VelocityState& A, const TQ3VelocityState& B) {
  return B.v + VecCross(B.w, c.rb) - A.v - VecCross(A.w, c.ra);
}
}  // namespace

void TQ3ContactSolver::Initialize(TQ3Island* AIsland) {
  Island = AIsland;
  Contacts = AIsland->ContactStates.data();
  ContactCount = AIsland->ContactCount;
  Velocities = AIsland->Velocities.data();
  EnableFriction = AIsland->EnableFriction;
}

void TQ3ContactSolver::PreSolve(Single ADeltaTime) {
  const bool biased = ADeltaTime > 0 && std::isfinite(ADeltaTime);
  const Single invDt = biased ? 1 / ADeltaTime : 0;
  for (Integer i = 0; i < ContactCount; ++i) {
    TQ3ContactConstraintState& cs = Contacts[i];
    TQ3VelocityState& A = Velocities[cs.IndexA];
    TQ3VelocityState& B = Velocities[cs.IndexB];
    for (Integer j = 0; j < cs.ContactCount; ++j) {
      TQ3ContactState& c = cs.ContactStates[j];
      const TPoint3D pn = VecCross(c.ra, c.Normal);
      const TPoint3D qn = VecCross(c.rb, c.Normal);
      c.NormalMass = SafeInvert(cs.mA + cs.mB + VecDot(pn, cs.iA * pn) + VecDot(qn, cs.iB * qn));
      for (int t = 0; t < 2; ++t) {
        const TPoint3D p = VecCross(cs.TangentVectors[t], c.ra);
        const TPoint3D q = VecCross(cs.TangentVectors[t], c.rb);
        c.TangentMass[t] = SafeInvert(cs.mA + cs.mB + VecDot(p, cs.iA * p) + VecDot(q, cs.iB * q));
      }
      c.Bias = biased ? -Q3BaumgarteFactor * invDt * std::min(Single(0), c.Penetration + Q3PenetrationSlop) : 0;

      TPoint3D P = cs.Normal * c.NormalImpulse;
      if (EnableFriction)
        P = P + cs.TangentVectors[0] * c.TangentImpulse[0] + cs.TangentVectors[1] * c.TangentImpulse[1];
      ApplyImpulse(cs, c, A, B, P);

      const Single dvn = VecDot(RelativeVelocity(c, A, B), cs.Normal);
      if (dvn < -Q3RestitutionThreshold) c.Bias = c.Bias - cs.Restitution * dvn;
    }
  }
}

void TQ3ContactSolver::Solve() {
  for (Integer i = 0; i < ContactCount; ++i) {
    TQ3ContactConstraintState& cs = Contacts[i];
    TQ3VelocityState& A = Velocities[cs.IndexA];
    TQ3VelocityState& B = Velocities[cs.IndexB];
    for (Integer j = 0; j < cs.ContactCount; ++j) {
      TQ3ContactState& c = cs.ContactStates[j];
      TPoint3D dv = RelativeVelocity(c, A, B);
      if (EnableFriction) {
        for (int t = 0; t < 2; ++t) {
          const Single lambda = -VecDot(dv, cs.TangentVectors[t]) * c.TangentMass[t];
          const Single limit = cs.Friction * c.NormalImpulse;
          const Single old = c.TangentImpulse[t];
          c.TangentImpulse[t] = ClampBetween(-limit, limit, old + lambda);
          ApplyImpulse(cs, c, A, B, cs.TangentVectors[t] * (c.TangentImpulse[t] - old));
        }
      }
      dv = RelativeVelocity(c, A, B);
      const Single lambda = c.NormalMass * (-VecDot(dv, cs.Normal) + c.Bias);
      const Single old = c.NormalImpulse;
      c.NormalImpulse = std::max(old + lambda, Single(0));
      ApplyImpulse(cs, c, A, B, cs.Normal * (c.NormalImpulse - old));
    }
  }
}

void TQ3ContactSolver::ShutDown() {
  for (Integer i = 0; i < ContactCount; ++i) {
    const TQ3ContactConstraintState& cs = Contacts[i];
    TQ3Manifold& m = Island->Contacts[size_t(i)]->Manifold;
    for (Integer j = 0; j < cs.ContactCount; ++j) {
      TQ3Contact& dst = m.Contacts[j];
      dst.NormalImpulse = cs.ContactStates[j].NormalImpulse;
      dst.TangentImpulse[0] = cs.ContactStates[j].TangentImpulse[0];
      dst.TangentImpulse[1] = cs.ContactStates[j].TangentImpulse[1];
    }
  }
}

}  // namespace Norvale
