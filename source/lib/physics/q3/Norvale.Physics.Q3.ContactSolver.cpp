#include "Norvale.Physics.Q3.ContactSolver.h"

#include <algorithm>
#include <atomic>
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
// One constraint's warm start and restitution bias on four lanes; C moves past its contacts.
void WarmConstraint(const TQ3PackedConstraint& cs, TQ3PackedContact*& c, TQ3PackedVelocity* vel, bool AFriction) {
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

// One iteration over one constraint's contacts on four lanes; C moves past them.
void SolveConstraint(const TQ3PackedConstraint& cs, TQ3PackedContact*& c, TQ3PackedVelocity* vel, bool AFriction) {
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

// The same steps on eight lanes, where the processor has them: body A's half of a constraint
// in the low four lanes, body B's in the high four, so one operation updates both bodies.
// Each half takes the four-lane operations with their operands; A's velocities take the
// difference and B's the sum of the very same products (one of each, then a blend: negating
// the products instead would be exact too but for the sign of a NaN).
#define NV_EIGHT_LANES __attribute__((target("avx2"), always_inline)) inline
using TLanes8 = float __attribute__((vector_size(32)));

NV_EIGHT_LANES TLanes8 Halves(const TLanes& ALow, const TLanes& AHigh) {
  return __builtin_shufflevector(ALow, AHigh, 0, 1, 2, 3, 4, 5, 6, 7);
}
NV_EIGHT_LANES TLanes8 Twice(const TLanes& A) { return __builtin_shufflevector(A, A, 0, 1, 2, 3, 0, 1, 2, 3); }
NV_EIGHT_LANES TLanes Low(const TLanes8& A) { return __builtin_shufflevector(A, A, 0, 1, 2, 3); }
NV_EIGHT_LANES TLanes High(const TLanes8& A) { return __builtin_shufflevector(A, A, 4, 5, 6, 7); }
NV_EIGHT_LANES TLanes8 Splat8(Single F) { return TLanes8{F, F, F, F, F, F, F, F}; }
// Per half: (y, z, x) and the splats of one lane.
NV_EIGHT_LANES TLanes8 Yzx8(const TLanes8& A) { return __builtin_shufflevector(A, A, 1, 2, 0, 3, 5, 6, 4, 7); }
template <int K>
NV_EIGHT_LANES TLanes8 SplatLane8(const TLanes8& A) {
  return __builtin_shufflevector(A, A, K, K, K, K, K + 4, K + 4, K + 4, K + 4);
}
// The low half from A, the high half from B.
NV_EIGHT_LANES TLanes8 LowHigh(const TLanes8& A, const TLanes8& B) {
  return __builtin_shufflevector(A, B, 0, 1, 2, 3, 12, 13, 14, 15);
}

struct TBodies8 {
  TLanes8 W, V;  // angular (x, y, z) and linear (L) velocities of A | B
  TLanes8 I[3];  // inverse inertia columns of A | B
  TLanes8 M;     // inverse masses of A | B

  NV_EIGHT_LANES void Load(const TQ3PackedConstraint& cs, const TQ3PackedVelocity* AVel) {
    const TQ3PackedVelocity& a = AVel[cs.IndexA];
    const TQ3PackedVelocity& b = AVel[cs.IndexB];
    W = Halves(a.w, b.w);
    V = Halves(a.v, b.v);
    for (int k = 0; k < 3; ++k) I[k] = Halves(cs.iA[k], cs.iB[k]);
    M = Halves(Splat(cs.mA), Splat(cs.mB));
  }
  NV_EIGHT_LANES void Store(const TQ3PackedConstraint& cs, TQ3PackedVelocity* AVel) const {
    AVel[cs.IndexA] = {Low(W), Low(V)};
    AVel[cs.IndexB] = {High(W), High(V)};
  }
  // R holds ra | rb, RYzx their (y, z, x) forms; P is the impulse in its three forms, in both
  // halves.
  NV_EIGHT_LANES void Apply(const TLanes8& R, const TLanes8& RYzx, const TLanes8& P, const TLanes8& PYzx,
                            const TLanes8& PL) {
    const TLanes8 C = R * PYzx - RYzx * P;  // ra x P | rb x P, in L
    const TLanes8 T = I[0] * SplatLane8<1>(C) + I[1] * SplatLane8<2>(C) + I[2] * SplatLane8<0>(C);
    W = LowHigh(W - T, W + T);
    const TLanes8 X = PL * M;
    V = LowHigh(V - X, V + X);
  }
  NV_EIGHT_LANES void Apply(const TLanes8& R, const TLanes8& RYzx, const TLanes (&D)[3], Single s) {
    const TLanes8 S = Splat8(s);
    Apply(R, RYzx, Twice(D[0]) * S, Twice(D[1]) * S, Twice(D[2]) * S);
  }
  // The contact's relative velocity, in L: vB + wB x rb from the high half, then vA and
  // wA x ra taken off, in that order.
  NV_EIGHT_LANES TLanes Relative(const TLanes8& R, const TLanes8& RYzx) const {
    const TLanes8 C = W * RYzx - Yzx8(W) * R;  // wA x ra | wB x rb, in L
    return High(V + C) - Low(V) - Low(C);
  }
};

NV_EIGHT_LANES TLanes8 Offsets(const TQ3PackedContact& c) { return Halves(c.ra, c.rb); }

__attribute__((target("avx2"))) void WarmStart8(TQ3SolverScratch& AState, Integer AConstraintCount, bool AFriction) {
  TQ3PackedVelocity* vel = AState.Velocities.data();
  TQ3PackedContact* c = AState.Contacts.data();
  for (Integer i = 0; i < AConstraintCount; ++i) {
    const TQ3PackedConstraint& cs = AState.Constraints[size_t(i)];
    // A body against itself updates one velocity twice in turn: the four-lane way.
    if (cs.IndexA == cs.IndexB) {
      WarmConstraint(cs, c, vel, AFriction);
      continue;
    }
    TBodies8 b;
    b.Load(cs, vel);
    for (Integer j = 0; j < cs.Count; ++j, ++c) {
      const TLanes8 R = Offsets(*c), RYzx = Yzx8(R);
      const TLanes n = Splat(c->NormalImpulse);
      TLanes P[3] = {cs.Normal[0] * n, cs.Normal[1] * n, cs.Normal[2] * n};
      if (AFriction) {
        const TLanes t0 = Splat(c->TangentImpulse[0]), t1 = Splat(c->TangentImpulse[1]);
        for (int k = 0; k < 3; ++k) P[k] = P[k] + cs.Tangent[0][k] * t0 + cs.Tangent[1][k] * t1;
      }
      b.Apply(R, RYzx, Twice(P[0]), Twice(P[1]), Twice(P[2]));
      const Single dvn = DotL(b.Relative(R, RYzx), cs.Normal[2]);
      if (dvn < -Q3RestitutionThreshold) c->Bias = c->Bias - cs.Restitution * dvn;
    }
    b.Store(cs, vel);
  }
}

__attribute__((target("avx2"))) void Iterate8(TQ3SolverScratch& AState, Integer AConstraintCount, Integer AIterations,
                                              bool AFriction) {
  TQ3PackedVelocity* vel = AState.Velocities.data();
  const TQ3PackedConstraint* constraints = AState.Constraints.data();
  for (Integer it = 0; it < AIterations; ++it) {
    TQ3PackedContact* c = AState.Contacts.data();
    for (Integer i = 0; i < AConstraintCount; ++i) {
      const TQ3PackedConstraint& cs = constraints[i];
      if (cs.IndexA == cs.IndexB) {
        SolveConstraint(cs, c, vel, AFriction);
        continue;
      }
      TBodies8 b;
      b.Load(cs, vel);
      for (Integer j = 0; j < cs.Count; ++j, ++c) {
        const TLanes8 R = Offsets(*c), RYzx = Yzx8(R);
        TLanes dv = b.Relative(R, RYzx);
        if (AFriction) {
          for (int t = 0; t < 2; ++t) {
            const Single lambda = -DotL(dv, cs.Tangent[t][2]) * c->TangentMass[t];
            const Single limit = cs.Friction * c->NormalImpulse;
            const Single old = c->TangentImpulse[t];
            c->TangentImpulse[t] = ClampBetween(-limit, limit, old + lambda);
            b.Apply(R, RYzx, cs.Tangent[t], c->TangentImpulse[t] - old);
          }
        }
        dv = b.Relative(R, RYzx);
        const Single lambda = c->NormalMass * (-DotL(dv, cs.Normal[2]) + c->Bias);
        const Single old = c->NormalImpulse;
        c->NormalImpulse = std::max(old + lambda, Single(0));
        b.Apply(R, RYzx, cs.Normal, c->NormalImpulse - old);
      }
      b.Store(cs, vel);
    }
  }
}
#undef NV_EIGHT_LANES

// The way WarmStart and Iterate take: the fastest the processor has, chosen once.
std::atomic<Q3Packed::EQ3Lanes>& LanesInUse() {
  static std::atomic<Q3Packed::EQ3Lanes> lanes{Q3Packed::HasEightLanes() ? Q3Packed::EQ3Lanes::Eight
                                                                         : Q3Packed::EQ3Lanes::Four};
  return lanes;
}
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
  if (Lanes() == EQ3Lanes::Eight) return WarmStart8(AState, AConstraintCount, AFriction);
  TQ3PackedVelocity* vel = AState.Velocities.data();
  TQ3PackedContact* c = AState.Contacts.data();
  for (Integer i = 0; i < AConstraintCount; ++i) WarmConstraint(AState.Constraints[size_t(i)], c, vel, AFriction);
}

void Iterate(TQ3SolverScratch& AState, Integer AConstraintCount, Integer AIterations, bool AFriction) {
  if (Lanes() == EQ3Lanes::Eight) return Iterate8(AState, AConstraintCount, AIterations, AFriction);
  TQ3PackedVelocity* vel = AState.Velocities.data();
  const TQ3PackedConstraint* constraints = AState.Constraints.data();
  for (Integer it = 0; it < AIterations; ++it) {
    TQ3PackedContact* c = AState.Contacts.data();
    for (Integer i = 0; i < AConstraintCount; ++i) SolveConstraint(constraints[i], c, vel, AFriction);
  }
}

bool HasEightLanes() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

EQ3Lanes Lanes() { return LanesInUse().load(std::memory_order_relaxed); }

bool UseLanes(EQ3Lanes ALanes) {
  if (ALanes == EQ3Lanes::Eight && !HasEightLanes()) return false;
  LanesInUse().store(ALanes, std::memory_order_relaxed);
  return true;
}

}  // namespace Q3Packed

}  // namespace Norvale
