#include "Norvale.Physics.Q3.ContactSolver.h"

#include <algorithm>
#include <cmath>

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

// Shared by the scalar PreSolve and the packing, so both work the masses out alike.
inline void ContactMasses(const TQ3ContactConstraintState& cs, const TPoint3D& ra, const TPoint3D& rb,
                          const TPoint3D& ANormal, Single& ANormalMass, Single (&ATangentMass)[2]) {
  const TPoint3D pn = VecCross(ra, ANormal);
  const TPoint3D qn = VecCross(rb, ANormal);
  ANormalMass = SafeInvert(cs.mA + cs.mB + VecDot(pn, cs.iA * pn) + VecDot(qn, cs.iB * qn));
  for (int t = 0; t < 2; ++t) {
    const TPoint3D p = VecCross(cs.TangentVectors[t], ra);
    const TPoint3D q = VecCross(cs.TangentVectors[t], rb);
    ATangentMass[t] = SafeInvert(cs.mA + cs.mB + VecDot(p, cs.iA * p) + VecDot(q, cs.iB * q));
  }
}

inline Single PositionBias(Single APenetration, bool ABiased, Single AInvDt) {
  return ABiased ? -Q3BaumgarteFactor * AInvDt * std::min(Single(0), APenetration + Q3PenetrationSlop) : 0;
}

// The lane forms of the scalar products: a lane's result is the scalar result bit for bit
// (no fused multiply-add: -ffp-contract=off).
using TLanes = TQ3Lanes;
inline TLanes Splat(Single F) { return TLanes{F, F, F, F}; }
inline TLanes Pack(const TPoint3D& P) { return TLanes{P.X, P.Y, P.Z, 0}; }
inline TLanes PackYzx(const TPoint3D& P) { return TLanes{P.Y, P.Z, P.X, 0}; }
inline TLanes PackL(const TPoint3D& P) { return TLanes{P.Z, P.X, P.Y, 0}; }
inline TLanes Yzx(const TLanes& A) { return __builtin_shufflevector(A, A, 1, 2, 0, 3); }
// A x B in L from both in (x, y, z) and (y, z, x): the scalar products and differences.
inline TLanes CrossL(const TLanes& A, const TLanes& AYzx, const TLanes& B, const TLanes& BYzx) {
  return A * BYzx - AYzx * B;
}
// The dot product of two vectors in L, summed x, y, z as the scalar one.
inline Single DotL(const TLanes& A, const TLanes& B) {
  const TLanes m = A * B;
  return m[1] + m[2] + m[0];
}
// M (columns) times the vector whose L form is C.
inline TLanes TransformL(const TLanes (&M)[3], const TLanes& C) {
  return M[0] * Splat(C[1]) + M[1] * Splat(C[2]) + M[2] * Splat(C[0]);
}

// One constraint's bodies while its contacts are solved. A constraint of a body with itself
// updates one velocity twice, as the scalar code does through two references to it.
struct TBodies {
  const TQ3PackedConstraint& cs;
  bool Same;
  TLanes Aw, Av, Bw, Bv;
  TLanes mA, mB;

  TBodies(const TQ3PackedConstraint& ACs, const TQ3PackedVelocity* AVel)
      : cs(ACs), Same(ACs.IndexA == ACs.IndexB), Aw(AVel[ACs.IndexA].w), Av(AVel[ACs.IndexA].v),
        Bw(AVel[ACs.IndexB].w), Bv(AVel[ACs.IndexB].v), mA(Splat(ACs.mA)), mB(Splat(ACs.mB)) {}
  void Store(TQ3PackedVelocity* AVel) const {
    AVel[cs.IndexA] = {Aw, Av};
    AVel[cs.IndexB] = {Bw, Bv};
  }
  // P in (x, y, z), (y, z, x) and L; ra and rb with their (y, z, x) forms.
  void Apply(const TLanes& ra, const TLanes& raYzx, const TLanes& rb, const TLanes& rbYzx, const TLanes& P,
             const TLanes& PYzx, const TLanes& PL) {
    Av = Av - PL * mA;
    Aw = Aw - TransformL(cs.iA, CrossL(ra, raYzx, P, PYzx));
    if (Same) {
      Bv = Av;
      Bw = Aw;
    }
    Bv = Bv + PL * mB;
    Bw = Bw + TransformL(cs.iB, CrossL(rb, rbYzx, P, PYzx));
    if (Same) {
      Av = Bv;
      Aw = Bw;
    }
  }
  // Along a direction D given in its three forms: P = D * s.
  void Apply(const TLanes& ra, const TLanes& raYzx, const TLanes& rb, const TLanes& rbYzx, const TLanes (&D)[3],
             Single s) {
    const TLanes S = Splat(s);
    Apply(ra, raYzx, rb, rbYzx, D[0] * S, D[1] * S, D[2] * S);
  }
  // The contact's relative velocity, in L.
  TLanes Relative(const TLanes& ra, const TLanes& raYzx, const TLanes& rb, const TLanes& rbYzx) const {
    return Bv + CrossL(Bw, Yzx(Bw), rb, rbYzx) - Av - CrossL(Aw, Yzx(Aw), ra, raYzx);
  }
};
}  // namespace

void TQ3ContactSolver::PreSolve(Single ADeltaTime) {
  const bool biased = ADeltaTime > 0 && std::isfinite(ADeltaTime);
  const Single invDt = biased ? 1 / ADeltaTime : 0;
  for (Integer i = 0; i < ContactCount; ++i) {
    TQ3ContactConstraintState& cs = Contacts[i];
    TQ3VelocityState& A = Velocities[cs.IndexA];
    TQ3VelocityState& B = Velocities[cs.IndexB];
    for (Integer j = 0; j < cs.ContactCount; ++j) {
      TQ3ContactState& c = cs.ContactStates[j];
      ContactMasses(cs, c.ra, c.rb, c.Normal, c.NormalMass, c.TangentMass);
      c.Bias = PositionBias(c.Penetration, biased, invDt);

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
  TQ3PackedContact* pts = s.Contacts.data();
  for (Integer i = 0; i < ContactCount; ++i) {
    const TQ3ContactConstraintState& cs = Contacts[i];
    const Integer count = std::max(cs.ContactCount, Integer(0));
    Q3Packed::PackConstraint(cs, count, s.Constraints[size_t(i)]);
    for (Integer j = 0; j < count; ++j, ++pts) {
      const TQ3ContactState& c = cs.ContactStates[j];
      pts->ra = Pack(c.ra);
      pts->rb = Pack(c.rb);
      pts->NormalMass = c.NormalMass;
      pts->TangentMass[0] = c.TangentMass[0];
      pts->TangentMass[1] = c.TangentMass[1];
      pts->Bias = c.Bias;
      pts->NormalImpulse = c.NormalImpulse;
      pts->TangentImpulse[0] = c.TangentImpulse[0];
      pts->TangentImpulse[1] = c.TangentImpulse[1];
    }
  }
  for (Integer i = 0; i < bodies; ++i) Q3Packed::PackVelocity(Velocities[i], s.Velocities[size_t(i)]);

  Q3Packed::Iterate(s, ContactCount, AIterations, EnableFriction);

  for (Integer i = 0; i < bodies; ++i) Q3Packed::UnpackVelocity(s.Velocities[size_t(i)], Velocities[i]);
  pts = s.Contacts.data();
  for (Integer i = 0; i < ContactCount; ++i) {
    const Integer count = s.Constraints[size_t(i)].Count;
    for (Integer j = 0; j < count; ++j, ++pts) {
      TQ3ContactState& c = Contacts[i].ContactStates[j];
      c.NormalImpulse = pts->NormalImpulse;
      c.TangentImpulse[0] = pts->TangentImpulse[0];
      c.TangentImpulse[1] = pts->TangentImpulse[1];
    }
  }
}

namespace Q3Packed {

void PackConstraint(const TQ3ContactConstraintState& ASource, Integer AContactCount, TQ3PackedConstraint& ATarget) {
  TQ3PackedConstraint& p = ATarget;
  p.Normal[0] = Pack(ASource.Normal);
  p.Normal[1] = PackYzx(ASource.Normal);
  p.Normal[2] = PackL(ASource.Normal);
  for (int t = 0; t < 2; ++t) {
    p.Tangent[t][0] = Pack(ASource.TangentVectors[t]);
    p.Tangent[t][1] = PackYzx(ASource.TangentVectors[t]);
    p.Tangent[t][2] = PackL(ASource.TangentVectors[t]);
  }
  p.iA[0] = Pack(ASource.iA.ex);
  p.iA[1] = Pack(ASource.iA.ey);
  p.iA[2] = Pack(ASource.iA.ez);
  p.iB[0] = Pack(ASource.iB.ex);
  p.iB[1] = Pack(ASource.iB.ey);
  p.iB[2] = Pack(ASource.iB.ez);
  p.mA = ASource.mA;
  p.mB = ASource.mB;
  p.Friction = ASource.Friction;
  p.Restitution = ASource.Restitution;
  p.IndexA = ASource.IndexA;
  p.IndexB = ASource.IndexB;
  p.Count = AContactCount;
  p.Pad = 0;
}

void PackContact(const TQ3ContactConstraintState& AConstraint, const TPoint3D& ARa, const TPoint3D& ARb,
                 const TPoint3D& ANormal, Single APenetration, Single ANormalImpulse, const Single (&ATangentImpulse)[2],
                 bool ABiased, Single AInvDt, TQ3PackedContact& ATarget) {
  ATarget.ra = Pack(ARa);
  ATarget.rb = Pack(ARb);
  ContactMasses(AConstraint, ARa, ARb, ANormal, ATarget.NormalMass, ATarget.TangentMass);
  ATarget.Bias = PositionBias(APenetration, ABiased, AInvDt);
  ATarget.NormalImpulse = ANormalImpulse;
  ATarget.TangentImpulse[0] = ATangentImpulse[0];
  ATarget.TangentImpulse[1] = ATangentImpulse[1];
  ATarget.Pad = 0;
}

void PackVelocity(const TQ3VelocityState& ASource, TQ3PackedVelocity& ATarget) {
  ATarget.w = Pack(ASource.w);
  ATarget.v = PackL(ASource.v);
}

void UnpackVelocity(const TQ3PackedVelocity& ASource, TQ3VelocityState& ATarget) {
  ATarget.w = {ASource.w[0], ASource.w[1], ASource.w[2]};
  ATarget.v = {ASource.v[1], ASource.v[2], ASource.v[0]};
}

void WarmStart(TQ3SolverScratch& AState, Integer AConstraintCount, bool AFriction) {
  TQ3PackedVelocity* vel = AState.Velocities.data();
  TQ3PackedContact* c = AState.Contacts.data();
  for (Integer i = 0; i < AConstraintCount; ++i) {
    const TQ3PackedConstraint& cs = AState.Constraints[size_t(i)];
    TBodies b(cs, vel);
    for (Integer j = 0; j < cs.Count; ++j, ++c) {
      const TLanes raYzx = Yzx(c->ra), rbYzx = Yzx(c->rb);
      const TLanes n = Splat(c->NormalImpulse);
      TLanes P[3] = {cs.Normal[0] * n, cs.Normal[1] * n, cs.Normal[2] * n};
      if (AFriction) {
        const TLanes t0 = Splat(c->TangentImpulse[0]), t1 = Splat(c->TangentImpulse[1]);
        for (int k = 0; k < 3; ++k) P[k] = P[k] + cs.Tangent[0][k] * t0 + cs.Tangent[1][k] * t1;
      }
      b.Apply(c->ra, raYzx, c->rb, rbYzx, P[0], P[1], P[2]);
      const Single dvn = DotL(b.Relative(c->ra, raYzx, c->rb, rbYzx), cs.Normal[2]);
      if (dvn < -Q3RestitutionThreshold) c->Bias = c->Bias - cs.Restitution * dvn;
    }
    b.Store(vel);
  }
}

void Iterate(TQ3SolverScratch& AState, Integer AConstraintCount, Integer AIterations, bool AFriction) {
  TQ3PackedVelocity* vel = AState.Velocities.data();
  const TQ3PackedConstraint* constraints = AState.Constraints.data();
  for (Integer it = 0; it < AIterations; ++it) {
    TQ3PackedContact* c = AState.Contacts.data();
    for (Integer i = 0; i < AConstraintCount; ++i) {
      const TQ3PackedConstraint& cs = constraints[i];
      TBodies b(cs, vel);
      for (Integer j = 0; j < cs.Count; ++j, ++c) {
        const TLanes ra = c->ra, rb = c->rb;
        const TLanes raYzx = Yzx(ra), rbYzx = Yzx(rb);
        TLanes dv = b.Relative(ra, raYzx, rb, rbYzx);
        if (AFriction) {
          for (int t = 0; t < 2; ++t) {
            const Single lambda = -DotL(dv, cs.Tangent[t][2]) * c->TangentMass[t];
            const Single limit = cs.Friction * c->NormalImpulse;
            const Single old = c->TangentImpulse[t];
            c->TangentImpulse[t] = ClampBetween(-limit, limit, old + lambda);
            b.Apply(ra, raYzx, rb, rbYzx, cs.Tangent[t], c->TangentImpulse[t] - old);
          }
        }
        dv = b.Relative(ra, raYzx, rb, rbYzx);
        const Single lambda = c->NormalMass * (-DotL(dv, cs.Normal[2]) + c->Bias);
        const Single old = c->NormalImpulse;
        c->NormalImpulse = std::max(old + lambda, Single(0));
        b.Apply(ra, raYzx, rb, rbYzx, cs.Normal, c->NormalImpulse - old);
      }
      b.Store(vel);
    }
  }
}

}  // namespace Q3Packed

}  // namespace Norvale
