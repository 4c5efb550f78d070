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

// The same products as the scalar routines above, lane by lane: a lane's result is the
// scalar result bit for bit (no fused multiply-add: -ffp-contract=off).
using TLanes = TQ3Lanes;
inline TLanes Splat(Single F) { return TLanes{F, F, F, F}; }
inline TLanes Pack(const TPoint3D& P) { return TLanes{P.X, P.Y, P.Z, 0}; }
inline void Unpack(const TLanes& L, TPoint3D& P) {
  P.X = L[0];
  P.Y = L[1];
  P.Z = L[2];
}
inline TLanes Cross(const TLanes& A, const TLanes& B) {
  const TLanes ayzx = __builtin_shufflevector(A, A, 1, 2, 0, 3);
  const TLanes bzxy = __builtin_shufflevector(B, B, 2, 0, 1, 3);
  const TLanes azxy = __builtin_shufflevector(A, A, 2, 0, 1, 3);
  const TLanes byzx = __builtin_shufflevector(B, B, 1, 2, 0, 3);
  return ayzx * bzxy - azxy * byzx;
}
inline Single Dot(const TLanes& A, const TLanes& B) {
  const TLanes m = A * B;
  return m[0] + m[1] + m[2];
}
inline TLanes Transform(const TLanes (&M)[3], const TLanes& V) {
  return M[0] * Splat(V[0]) + M[1] * Splat(V[1]) + M[2] * Splat(V[2]);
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

void TQ3ContactSolver::SolveIterations(Integer AIterations, TQ3SolverScratch* AScratch) {
  if (AIterations <= 0 || ContactCount <= 0) return;
  TQ3SolverScratch local;
  TQ3SolverScratch& s = AScratch ? *AScratch : local;
  size_t points = 0;
  Integer bodies = 0;
  for (Integer i = 0; i < ContactCount; ++i) {
    points += size_t(std::max(Contacts[i].ContactCount, Integer(0)));
    bodies = std::max({bodies, Contacts[i].IndexA + 1, Contacts[i].IndexB + 1});
  }
  GrowScratch(s.Constraints, size_t(ContactCount));
  GrowScratch(s.Contacts, points);
  GrowScratch(s.Velocities, size_t(bodies));
  TQ3PackedConstraint* pcs = s.Constraints.data();
  TQ3PackedContact* pts = s.Contacts.data();
  TQ3PackedVelocity* vel = s.Velocities.data();

  points = 0;
  for (Integer i = 0; i < ContactCount; ++i) {
    const TQ3ContactConstraintState& cs = Contacts[i];
    TQ3PackedConstraint& p = pcs[i];
    p.Normal = Pack(cs.Normal);
    p.Tangent[0] = Pack(cs.TangentVectors[0]);
    p.Tangent[1] = Pack(cs.TangentVectors[1]);
    p.iA[0] = Pack(cs.iA.ex);
    p.iA[1] = Pack(cs.iA.ey);
    p.iA[2] = Pack(cs.iA.ez);
    p.iB[0] = Pack(cs.iB.ex);
    p.iB[1] = Pack(cs.iB.ey);
    p.iB[2] = Pack(cs.iB.ez);
    p.mA = cs.mA;
    p.mB = cs.mB;
    p.Friction = cs.Friction;
    p.IndexA = cs.IndexA;
    p.IndexB = cs.IndexB;
    p.First = Integer(points);
    p.Count = std::max(cs.ContactCount, Integer(0));
    for (Integer j = 0; j < p.Count; ++j) {
      const TQ3ContactState& c = cs.ContactStates[j];
      TQ3PackedContact& q = pts[points++];
      q.ra = Pack(c.ra);
      q.rb = Pack(c.rb);
      q.NormalMass = c.NormalMass;
      q.TangentMass[0] = c.TangentMass[0];
      q.TangentMass[1] = c.TangentMass[1];
      q.Bias = c.Bias;
      q.NormalImpulse = c.NormalImpulse;
      q.TangentImpulse[0] = c.TangentImpulse[0];
      q.TangentImpulse[1] = c.TangentImpulse[1];
    }
  }
  for (Integer i = 0; i < bodies; ++i) vel[i] = {Pack(Velocities[i].w), Pack(Velocities[i].v)};

  const bool friction = EnableFriction;
  for (Integer it = 0; it < AIterations; ++it) {
    for (Integer i = 0; i < ContactCount; ++i) {
      const TQ3PackedConstraint& cs = pcs[i];
      const bool same = cs.IndexA == cs.IndexB;
      TLanes Aw = vel[cs.IndexA].w, Av = vel[cs.IndexA].v;
      TLanes Bw = vel[cs.IndexB].w, Bv = vel[cs.IndexB].v;
      const TLanes mA = Splat(cs.mA), mB = Splat(cs.mB);
      // A constraint of a body with itself updates one velocity twice, as the scalar code does
      // through two references to it.
      auto apply = [&](const TQ3PackedContact& c, const TLanes& P) {
        Av = Av - P * mA;
        Aw = Aw - Transform(cs.iA, Cross(c.ra, P));
        if (same) {
          Bv = Av;
          Bw = Aw;
        }
        Bv = Bv + P * mB;
        Bw = Bw + Transform(cs.iB, Cross(c.rb, P));
        if (same) {
          Av = Bv;
          Aw = Bw;
        }
      };
      auto relative = [&](const TQ3PackedContact& c) { return Bv + Cross(Bw, c.rb) - Av - Cross(Aw, c.ra); };
      TQ3PackedContact* c = pts + cs.First;
      for (Integer j = 0; j < cs.Count; ++j, ++c) {
        TLanes dv = relative(*c);
        if (friction) {
          for (int t = 0; t < 2; ++t) {
            const Single lambda = -Dot(dv, cs.Tangent[t]) * c->TangentMass[t];
            const Single limit = cs.Friction * c->NormalImpulse;
            const Single old = c->TangentImpulse[t];
            c->TangentImpulse[t] = ClampBetween(-limit, limit, old + lambda);
            apply(*c, cs.Tangent[t] * Splat(c->TangentImpulse[t] - old));
          }
        }
        dv = relative(*c);
        const Single lambda = c->NormalMass * (-Dot(dv, cs.Normal) + c->Bias);
        const Single old = c->NormalImpulse;
        c->NormalImpulse = std::max(old + lambda, Single(0));
        apply(*c, cs.Normal * Splat(c->NormalImpulse - old));
      }
      vel[cs.IndexA] = {Aw, Av};
      vel[cs.IndexB] = {Bw, Bv};
    }
  }

  for (Integer i = 0; i < bodies; ++i) {
    Unpack(vel[i].w, Velocities[i].w);
    Unpack(vel[i].v, Velocities[i].v);
  }
  for (Integer i = 0; i < ContactCount; ++i) {
    const TQ3PackedConstraint& p = pcs[i];
    for (Integer j = 0; j < p.Count; ++j) {
      const TQ3PackedContact& q = pts[p.First + j];
      TQ3ContactState& c = Contacts[i].ContactStates[j];
      c.NormalImpulse = q.NormalImpulse;
      c.TangentImpulse[0] = q.TangentImpulse[0];
      c.TangentImpulse[1] = q.TangentImpulse[1];
    }
  }
}

void TQ3ContactSolver::ShutDown() {
  for (Integer i = 0; i < ContactCount; ++i) {
    const TQ3ContactConstraintState& cs = Contacts[i];
    TQ3Manifold& m = Island->Contacts[size_t(i)]->Manifold();
    for (Integer j = 0; j < cs.ContactCount; ++j) {
      TQ3Contact& dst = m.Contacts[j];
      dst.NormalImpulse = cs.ContactStates[j].NormalImpulse;
      dst.TangentImpulse[0] = cs.ContactStates[j].TangentImpulse[0];
      dst.TangentImpulse[1] = cs.ContactStates[j].TangentImpulse[1];
    }
  }
}

}  // namespace Norvale
