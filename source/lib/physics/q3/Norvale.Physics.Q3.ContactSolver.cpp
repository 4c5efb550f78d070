#include "Norvale.Physics.Q3.ContactSolver.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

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
inline TLanes PackL(const TPoint3D& P) { return TLanes{P.Z, P.X, P.Y, 0}; }
inline TLanes Yzx(const TLanes& A) { return __builtin_shufflevector(A, A, 1, 2, 0, 3); }
inline TLanes Zxy(const TLanes& A) { return __builtin_shufflevector(A, A, 2, 0, 1, 3); }
// A direction's three forms, (x, y, z), (y, z, x) and L, from the first.
inline void Forms(const TLanes& A, TLanes (&F)[3]) {
  F[0] = A;
  F[1] = Yzx(A);
  F[2] = Zxy(A);
}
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

// The iterations' store of a body's velocity. A body the slots' order passed over is only
// checked: its velocity stays as the iterations found it, and AChanged tells where an impulse
// would have changed it.
inline void Commit(TQ3PackedVelocity& ATarget, const TLanes& W, const TLanes& V, bool AFixed, bool& AChanged) {
  if (!AFixed) {
    ATarget = {W, V};
    return;
  }
  const TQ3PackedVelocity now{W, V};
  AChanged |= std::memcmp(&now, &ATarget, sizeof(now)) != 0;
}

// One constraint's bodies while its contacts are solved. A constraint of a body with itself
// updates one velocity twice, as the scalar code does through two references to it.
struct TBodies {
  const TQ3PackedConstraint& cs;
  bool Same;
  TLanes Aw, Av, Bw, Bv;
  TLanes mA, mB;
  TLanes Normal[3], Tangent[2][3];  // the constraint's directions in their three forms

  TBodies(const TQ3PackedConstraint& ACs, const TQ3PackedVelocity* AVel)
      : cs(ACs), Same(ACs.IndexA == ACs.IndexB), Aw(AVel[ACs.IndexA].w), Av(AVel[ACs.IndexA].v),
        Bw(AVel[ACs.IndexB].w), Bv(AVel[ACs.IndexB].v), mA(Splat(ACs.mA)), mB(Splat(ACs.mB)) {
    Forms(ACs.Normal, Normal);
    Forms(ACs.Tangent[0], Tangent[0]);
    Forms(ACs.Tangent[1], Tangent[1]);
  }
  void Store(TQ3PackedVelocity* AVel) const {
    AVel[cs.IndexA] = {Aw, Av};
    AVel[cs.IndexB] = {Bw, Bv};
  }
  void Commit(TQ3PackedVelocity* AVel, bool& AChanged) const {
    Norvale::Commit(AVel[cs.IndexA], Aw, Av, (cs.Fixed & Q3FixedA) != 0, AChanged);
    Norvale::Commit(AVel[cs.IndexB], Bw, Bv, (cs.Fixed & Q3FixedB) != 0, AChanged);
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
    TLanes P[3] = {b.Normal[0] * n, b.Normal[1] * n, b.Normal[2] * n};
    if (AFriction) {
      const TLanes t0 = Splat(c->TangentImpulse[0]), t1 = Splat(c->TangentImpulse[1]);
      for (int k = 0; k < 3; ++k) P[k] = P[k] + b.Tangent[0][k] * t0 + b.Tangent[1][k] * t1;
    }
    b.Apply(c->ra, raYzx, c->rb, rbYzx, P[0], P[1], P[2]);
    const Single dvn = DotL(b.Relative(c->ra, raYzx, c->rb, rbYzx), b.Normal[2]);
    if (dvn < -Q3RestitutionThreshold) c->Bias = c->Bias - cs.Restitution * dvn;
  }
  b.Store(vel);
}

// One iteration's solve of one contact of the constraint whose bodies B holds, on four lanes.
__attribute__((always_inline)) inline void SolveContact(TBodies& b, const TQ3PackedConstraint& cs, TQ3PackedContact& c,
                                                       bool AFriction) {
  const TLanes ra = c.ra, rb = c.rb;
  const TLanes raYzx = Yzx(ra), rbYzx = Yzx(rb);
  TLanes dv = b.Relative(ra, raYzx, rb, rbYzx);
  if (AFriction) {
    for (int t = 0; t < 2; ++t) {
      const Single lambda = -DotL(dv, b.Tangent[t][2]) * c.TangentMass[t];
      const Single limit = cs.Friction * c.NormalImpulse;
      const Single old = c.TangentImpulse[t];
      c.TangentImpulse[t] = ClampBetween(-limit, limit, old + lambda);
      b.Apply(ra, raYzx, rb, rbYzx, b.Tangent[t], c.TangentImpulse[t] - old);
    }
  }
  dv = b.Relative(ra, raYzx, rb, rbYzx);
  const Single lambda = c.NormalMass * (-DotL(dv, b.Normal[2]) + c.Bias);
  const Single old = c.NormalImpulse;
  c.NormalImpulse = std::max(old + lambda, Single(0));
  b.Apply(ra, raYzx, rb, rbYzx, b.Normal, c.NormalImpulse - old);
}

// One iteration over a slot's constraints on four lanes. The two share no body, so their
// contacts are taken in turn: two chains of operations the processor can overlap.
void SolveSlot(const TQ3PackedSlot& s, const TQ3PackedConstraint* ACs, TQ3PackedContact* AContacts,
               TQ3PackedVelocity* vel, bool AFriction, bool& AChanged) {
  const TQ3PackedConstraint& x = ACs[s.Constraint[0]];
  TQ3PackedContact* cx = AContacts + s.FirstContact[0];
  TBodies bx(x, vel);
  Integer j = 0;
  if (s.Constraint[1] >= 0) {
    const TQ3PackedConstraint& y = ACs[s.Constraint[1]];
    TQ3PackedContact* cy = AContacts + s.FirstContact[1];
    TBodies by(y, vel);
    for (; j < x.Count && j < y.Count; ++j) {
      SolveContact(bx, x, cx[j], AFriction);
      SolveContact(by, y, cy[j], AFriction);
    }
    for (Integer k = j; k < y.Count; ++k) SolveContact(by, y, cy[k], AFriction);
    by.Commit(vel, AChanged);
  }
  for (; j < x.Count; ++j) SolveContact(bx, x, cx[j], AFriction);
  bx.Commit(vel, AChanged);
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
NV_EIGHT_LANES TLanes8 Zxy8(const TLanes8& A) { return __builtin_shufflevector(A, A, 2, 0, 1, 3, 6, 4, 5, 7); }
// Each half's three forms of a direction, from (x, y, z).
NV_EIGHT_LANES void Forms8(const TLanes8& A, TLanes8 (&F)[3]) {
  F[0] = A;
  F[1] = Yzx8(A);
  F[2] = Zxy8(A);
}
template <int K>
NV_EIGHT_LANES TLanes8 SplatLane8(const TLanes8& A) {
  return __builtin_shufflevector(A, A, K, K, K, K, K + 4, K + 4, K + 4, K + 4);
}
// The low half from A, the high half from B: a blend (written as a shuffle it compiles to a
// permutation across the halves, three times the latency, on the iterations' chain).
NV_EIGHT_LANES TLanes8 LowHigh(const TLanes8& A, const TLanes8& B) { return __builtin_ia32_blendps256(A, B, 0xF0); }
// A < 0 ? 0 : A in each lane (std::max(A, 0)'s choice, a NaN and -0 kept), in one instruction
// where the select takes a compare and a mask: the normal impulse's clamp is on the
// iterations' chain.
NV_EIGHT_LANES TLanes8 NotBelowZero(const TLanes8& A) { return __builtin_ia32_maxps256(TLanes8{}, A); }
NV_EIGHT_LANES Single NotBelowZero(Single A) { return __builtin_ia32_maxss(TLanes{}, TLanes{A, 0, 0, 0})[0]; }

struct TBodies8 {
  TLanes8 W, V;  // angular (x, y, z) and linear (L) velocities of A | B
  TLanes8 I[3];  // inverse inertia columns of A | B
  TLanes8 M;     // inverse masses of A | B
  TLanes Normal[3], Tangent[2][3];  // the constraint's directions in their three forms

  NV_EIGHT_LANES void Load(const TQ3PackedConstraint& cs, const TQ3PackedVelocity* AVel) {
    const TQ3PackedVelocity& a = AVel[cs.IndexA];
    const TQ3PackedVelocity& b = AVel[cs.IndexB];
    W = Halves(a.w, b.w);
    V = Halves(a.v, b.v);
    for (int k = 0; k < 3; ++k) I[k] = Halves(cs.iA[k], cs.iB[k]);
    M = Halves(Splat(cs.mA), Splat(cs.mB));
    Forms(cs.Normal, Normal);
    Forms(cs.Tangent[0], Tangent[0]);
    Forms(cs.Tangent[1], Tangent[1]);
  }
  NV_EIGHT_LANES void Store(const TQ3PackedConstraint& cs, TQ3PackedVelocity* AVel) const {
    AVel[cs.IndexA] = {Low(W), Low(V)};
    AVel[cs.IndexB] = {High(W), High(V)};
  }
  NV_EIGHT_LANES void Commit(const TQ3PackedConstraint& cs, TQ3PackedVelocity* AVel, bool& AChanged) const {
    Norvale::Commit(AVel[cs.IndexA], Low(W), Low(V), (cs.Fixed & Q3FixedA) != 0, AChanged);
    Norvale::Commit(AVel[cs.IndexB], High(W), High(V), (cs.Fixed & Q3FixedB) != 0, AChanged);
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
      TLanes P[3] = {b.Normal[0] * n, b.Normal[1] * n, b.Normal[2] * n};
      if (AFriction) {
        const TLanes t0 = Splat(c->TangentImpulse[0]), t1 = Splat(c->TangentImpulse[1]);
        for (int k = 0; k < 3; ++k) P[k] = P[k] + b.Tangent[0][k] * t0 + b.Tangent[1][k] * t1;
      }
      b.Apply(R, RYzx, Twice(P[0]), Twice(P[1]), Twice(P[2]));
      const Single dvn = DotL(b.Relative(R, RYzx), b.Normal[2]);
      if (dvn < -Q3RestitutionThreshold) c->Bias = c->Bias - cs.Restitution * dvn;
    }
    b.Store(cs, vel);
  }
}

NV_EIGHT_LANES void SolveContact8(TBodies8& b, const TQ3PackedConstraint& cs, TQ3PackedContact& c, bool AFriction) {
  const TLanes8 R = Offsets(c), RYzx = Yzx8(R);
  TLanes dv = b.Relative(R, RYzx);
  if (AFriction) {
    for (int t = 0; t < 2; ++t) {
      const Single lambda = -DotL(dv, b.Tangent[t][2]) * c.TangentMass[t];
      const Single limit = cs.Friction * c.NormalImpulse;
      const Single old = c.TangentImpulse[t];
      c.TangentImpulse[t] = ClampBetween(-limit, limit, old + lambda);
      b.Apply(R, RYzx, b.Tangent[t], c.TangentImpulse[t] - old);
    }
  }
  dv = b.Relative(R, RYzx);
  const Single lambda = c.NormalMass * (-DotL(dv, b.Normal[2]) + c.Bias);
  const Single old = c.NormalImpulse;
  c.NormalImpulse = NotBelowZero(old + lambda);
  b.Apply(R, RYzx, b.Normal, c.NormalImpulse - old);
}

// Two constraints that share no body, side by side: the first in the low four lanes, the
// second in the high four, each half taking the four-lane operations of its constraint (the
// per-contact numbers splatted over its half), so one operation serves both.
struct TTwoBodies8 {
  TLanes8 Aw, Av, Bw, Bv;
  TLanes8 iA[3], iB[3];
  TLanes8 mA, mB, Friction;
  TLanes8 Normal[3], Tangent[2][3];

  NV_EIGHT_LANES void Load(const TQ3PackedConstraint& x, const TQ3PackedConstraint& y, const TQ3PackedVelocity* AVel) {
    Aw = Halves(AVel[x.IndexA].w, AVel[y.IndexA].w);
    Av = Halves(AVel[x.IndexA].v, AVel[y.IndexA].v);
    Bw = Halves(AVel[x.IndexB].w, AVel[y.IndexB].w);
    Bv = Halves(AVel[x.IndexB].v, AVel[y.IndexB].v);
    for (int k = 0; k < 3; ++k) {
      iA[k] = Halves(x.iA[k], y.iA[k]);
      iB[k] = Halves(x.iB[k], y.iB[k]);
    }
    Forms8(Halves(x.Normal, y.Normal), Normal);
    Forms8(Halves(x.Tangent[0], y.Tangent[0]), Tangent[0]);
    Forms8(Halves(x.Tangent[1], y.Tangent[1]), Tangent[1]);
    mA = Halves(Splat(x.mA), Splat(y.mA));
    mB = Halves(Splat(x.mB), Splat(y.mB));
    Friction = Halves(Splat(x.Friction), Splat(y.Friction));
  }
  NV_EIGHT_LANES void Commit(const TQ3PackedConstraint& x, const TQ3PackedConstraint& y, TQ3PackedVelocity* AVel,
                             bool& AChanged) const {
    Norvale::Commit(AVel[x.IndexA], Low(Aw), Low(Av), (x.Fixed & Q3FixedA) != 0, AChanged);
    Norvale::Commit(AVel[x.IndexB], Low(Bw), Low(Bv), (x.Fixed & Q3FixedB) != 0, AChanged);
    Norvale::Commit(AVel[y.IndexA], High(Aw), High(Av), (y.Fixed & Q3FixedA) != 0, AChanged);
    Norvale::Commit(AVel[y.IndexB], High(Bw), High(Bv), (y.Fixed & Q3FixedB) != 0, AChanged);
  }
  NV_EIGHT_LANES static TLanes8 Transform(const TLanes8 (&M)[3], const TLanes8& C) {
    return M[0] * SplatLane8<1>(C) + M[1] * SplatLane8<2>(C) + M[2] * SplatLane8<0>(C);
  }
  // The dot product in every lane of each half.
  NV_EIGHT_LANES static TLanes8 Dot(const TLanes8& A, const TLanes8& B) {
    const TLanes8 m = A * B;
    return SplatLane8<1>(m) + SplatLane8<2>(m) + SplatLane8<0>(m);
  }
  NV_EIGHT_LANES void Apply(const TLanes8& ra, const TLanes8& raYzx, const TLanes8& rb, const TLanes8& rbYzx,
                            const TLanes8 (&D)[3], const TLanes8& s) {
    const TLanes8 P = D[0] * s, PYzx = D[1] * s, PL = D[2] * s;
    Av = Av - PL * mA;
    Aw = Aw - Transform(iA, ra * PYzx - raYzx * P);
    Bv = Bv + PL * mB;
    Bw = Bw + Transform(iB, rb * PYzx - rbYzx * P);
  }
  NV_EIGHT_LANES TLanes8 Relative(const TLanes8& ra, const TLanes8& raYzx, const TLanes8& rb,
                                  const TLanes8& rbYzx) const {
    return Bv + (Bw * rbYzx - Yzx8(Bw) * rb) - Av - (Aw * raYzx - Yzx8(Aw) * ra);
  }
  // One contact of each constraint. ClampBetween and std::max become selects on the lanes:
  // the same comparisons, picking the same operands.
  NV_EIGHT_LANES void Solve(TQ3PackedContact& x, TQ3PackedContact& y, bool AFriction) {
    const TLanes8 ra = Halves(x.ra, y.ra), rb = Halves(x.rb, y.rb);
    const TLanes8 raYzx = Yzx8(ra), rbYzx = Yzx8(rb);
    // NormalMass, TangentMass, Bias | NormalImpulse, TangentImpulse, Pad of each contact.
    const TLanes8 masses = Halves(ScalarsAt(x.NormalMass), ScalarsAt(y.NormalMass));
    const TLanes8 impulses = Halves(ScalarsAt(x.NormalImpulse), ScalarsAt(y.NormalImpulse));
    const TLanes8 normalImpulse = SplatLane8<0>(impulses);
    TLanes8 dv = Relative(ra, raYzx, rb, rbYzx);
    if (AFriction) {
      const TLanes8 limit = Friction * normalImpulse;
      const TLanes8 lowest = -limit;
      {
        const TLanes8 lambda = -Dot(dv, Tangent[0][2]) * SplatLane8<1>(masses);
        const TLanes8 old = SplatLane8<1>(impulses);
        const TLanes8 sum = old + lambda;
        const TLanes8 below = limit < sum ? limit : sum;
        const TLanes8 clamped = sum < lowest ? lowest : below;
        x.TangentImpulse[0] = clamped[0];
        y.TangentImpulse[0] = clamped[4];
        Apply(ra, raYzx, rb, rbYzx, Tangent[0], clamped - old);
      }
      {
        const TLanes8 lambda = -Dot(dv, Tangent[1][2]) * SplatLane8<2>(masses);
        const TLanes8 old = SplatLane8<2>(impulses);
        const TLanes8 sum = old + lambda;
        const TLanes8 below = limit < sum ? limit : sum;
        const TLanes8 clamped = sum < lowest ? lowest : below;
        x.TangentImpulse[1] = clamped[0];
        y.TangentImpulse[1] = clamped[4];
        Apply(ra, raYzx, rb, rbYzx, Tangent[1], clamped - old);
      }
    }
    dv = Relative(ra, raYzx, rb, rbYzx);
    const TLanes8 lambda = SplatLane8<0>(masses) * (-Dot(dv, Normal[2]) + SplatLane8<3>(masses));
    const TLanes8 sum = normalImpulse + lambda;
    const TLanes8 next = NotBelowZero(sum);
    x.NormalImpulse = next[0];
    y.NormalImpulse = next[4];
    Apply(ra, raYzx, rb, rbYzx, Normal, next - normalImpulse);
  }
  // Four consecutive floats of a contact.
  NV_EIGHT_LANES static TLanes ScalarsAt(const Single& AFirst) {
    TLanes v;
    std::memcpy(&v, &AFirst, sizeof(v));
    return v;
  }
};
static_assert(offsetof(TQ3PackedContact, TangentMass) == offsetof(TQ3PackedContact, NormalMass) + 4 &&
              offsetof(TQ3PackedContact, Bias) == offsetof(TQ3PackedContact, NormalMass) + 12 &&
              offsetof(TQ3PackedContact, TangentImpulse) == offsetof(TQ3PackedContact, NormalImpulse) + 4 &&
              offsetof(TQ3PackedContact, Pad) == offsetof(TQ3PackedContact, NormalImpulse) + 12);

// The iteration before which ANearEnd is called.
Integer NearEnd(Integer AIterations) { return std::max(AIterations - Q3Packed::NearEndIterations, Integer(0)); }

// One iteration over one constraint, or two that share no body: side by side while both have
// contacts left, then the rest of the longer one alone.
NV_EIGHT_LANES void SolvePair8(const TQ3PackedConstraint& x, TQ3PackedContact* cx, const TQ3PackedConstraint* y,
                               TQ3PackedContact* cy, TQ3PackedVelocity* vel, bool AFriction, bool& AChanged) {
  Integer j = 0;
  if (y) {
    if (x.Count > 0 && y->Count > 0) {
      TTwoBodies8 two;
      two.Load(x, *y, vel);
      for (; j < x.Count && j < y->Count; ++j) two.Solve(cx[j], cy[j], AFriction);
      two.Commit(x, *y, vel, AChanged);
    }
    if (j < y->Count) {
      TBodies8 by;
      by.Load(*y, vel);
      for (Integer k = j; k < y->Count; ++k) SolveContact8(by, *y, cy[k], AFriction);
      by.Commit(*y, vel, AChanged);
    }
  }
  if (j < x.Count) {
    TBodies8 bx;
    bx.Load(x, vel);
    for (; j < x.Count; ++j) SolveContact8(bx, x, cx[j], AFriction);
    bx.Commit(x, vel, AChanged);
  }
}

// The rounds take the constraints out of island order, so the hardware sees no stream to fetch
// ahead: the iterations ask for a constraint and its first contacts a few slots early.
inline void PrefetchPacked(const TQ3PackedConstraint* AConstraint, const TQ3PackedContact* AFirstContact) {
  const char* c = reinterpret_cast<const char*>(AConstraint);
  for (size_t offset = 0; offset < sizeof(TQ3PackedConstraint); offset += 64) __builtin_prefetch(c + offset);
  // A constraint without contacts may start at the end of the array: the second line's
  // address is formed as a number (a prefetch never faults).
  const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(AFirstContact);
  __builtin_prefetch(reinterpret_cast<const void*>(p));
  __builtin_prefetch(reinterpret_cast<const void*>(p + 64));
}

// A group's numbers (TQ3PackedGroup): the constraints' directions, inverse inertias (column by
// column), inverse masses and friction, then each contact's offsets, masses, bias and impulses.
enum : size_t {
  kGroupNormal = 0,
  kGroupTangent = 3,  // two, three numbers each
  kGroupInertiaA = 9,
  kGroupInertiaB = 18,
  kGroupMassA = 27,
  kGroupMassB = 28,
  kGroupFriction = 29,
  kGroupConstants = 30,
  kGroupRa = 0,
  kGroupRb = 3,
  kGroupNormalMass = 6,
  kGroupTangentMass = 7,  // two
  kGroupBias = 9,
  kGroupNormalImpulse = 10,
  kGroupTangentImpulse = 11,  // two
  kGroupContact = 13,
};

// Copies what the groups' iterations read out of the packed constraints and contacts, lane by
// lane; lanes without a constraint, or without a contact, hold zeros.
void PackGroups(TQ3SolverScratch& AState) {
  TQ3GroupLanes* data = AState.GroupData.data();
  for (const TQ3PackedGroup& g : AState.Groups) {
    if (g.Lanes != 8) continue;
    TQ3GroupLanes* d = data + g.Data;
    std::memset(static_cast<void*>(d), 0, (kGroupConstants + size_t(g.Contacts) * kGroupContact) * sizeof(*d));
    for (Integer l = 0; l < g.Lanes; ++l) {
      const TQ3PackedConstraint& c = AState.Constraints[size_t(g.Constraint[l])];
      for (int k = 0; k < 3; ++k) {
        d[kGroupNormal + k].Lane[l] = c.Normal[k];
        d[kGroupTangent + k].Lane[l] = c.Tangent[0][k];
        d[kGroupTangent + 3 + k].Lane[l] = c.Tangent[1][k];
        for (int col = 0; col < 3; ++col) {
          d[kGroupInertiaA + 3 * col + k].Lane[l] = c.iA[col][k];
          d[kGroupInertiaB + 3 * col + k].Lane[l] = c.iB[col][k];
        }
      }
      d[kGroupMassA].Lane[l] = c.mA;
      d[kGroupMassB].Lane[l] = c.mB;
      d[kGroupFriction].Lane[l] = c.Friction;
      const TQ3PackedContact* from = AState.Contacts.data() + AState.FirstContacts[size_t(g.Constraint[l])];
      for (Integer j = 0; j < c.Count; ++j) {
        TQ3GroupLanes* e = d + kGroupConstants + size_t(j) * kGroupContact;
        const TQ3PackedContact& p = from[j];
        for (int k = 0; k < 3; ++k) {
          e[kGroupRa + k].Lane[l] = p.ra[k];
          e[kGroupRb + k].Lane[l] = p.rb[k];
        }
        e[kGroupNormalMass].Lane[l] = p.NormalMass;
        e[kGroupTangentMass].Lane[l] = p.TangentMass[0];
        e[kGroupTangentMass + 1].Lane[l] = p.TangentMass[1];
        e[kGroupBias].Lane[l] = p.Bias;
        e[kGroupNormalImpulse].Lane[l] = p.NormalImpulse;
        e[kGroupTangentImpulse].Lane[l] = p.TangentImpulse[0];
        e[kGroupTangentImpulse + 1].Lane[l] = p.TangentImpulse[1];
      }
    }
  }
}

// The impulses back into the packed contacts.
void UnpackGroups(TQ3SolverScratch& AState) {
  const TQ3GroupLanes* data = AState.GroupData.data();
  for (const TQ3PackedGroup& g : AState.Groups) {
    if (g.Lanes != 8) continue;
    const TQ3GroupLanes* d = data + g.Data;
    for (Integer l = 0; l < g.Lanes; ++l) {
      const Integer i = g.Constraint[l];
      TQ3PackedContact* to = AState.Contacts.data() + AState.FirstContacts[size_t(i)];
      for (Integer j = 0; j < AState.Constraints[size_t(i)].Count; ++j) {
        const TQ3GroupLanes* e = d + kGroupConstants + size_t(j) * kGroupContact;
        to[j].NormalImpulse = e[kGroupNormalImpulse].Lane[l];
        to[j].TangentImpulse[0] = e[kGroupTangentImpulse].Lane[l];
        to[j].TangentImpulse[1] = e[kGroupTangentImpulse + 1].Lane[l];
      }
    }
  }
}

// Transposes eight rows of eight lanes.
NV_EIGHT_LANES void Transpose8(TLanes8 (&R)[8]) {
  TLanes8 t[8], u[8];
  for (int k = 0; k < 8; k += 2) {
    t[k] = __builtin_shufflevector(R[k], R[k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[k + 1] = __builtin_shufflevector(R[k], R[k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  for (int k = 0; k < 8; k += 4) {
    u[k] = __builtin_shufflevector(t[k], t[k + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    u[k + 1] = __builtin_shufflevector(t[k], t[k + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    u[k + 2] = __builtin_shufflevector(t[k + 1], t[k + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    u[k + 3] = __builtin_shufflevector(t[k + 1], t[k + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  for (int k = 0; k < 4; ++k) {
    R[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    R[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// A group's bodies, component by component: lane l holds the bodies of its constraint l. Every
// lane takes the scalar operations of its constraint in their order, so no lane needs a shuffle.
struct TGroupBodies8 {
  TLanes8 Aw[3], Av[3], Bw[3], Bv[3];
  TLanes8 Pad[4];  // the packed velocities' fourth lanes, put back as they were

  NV_EIGHT_LANES static void Rows(const TQ3PackedGroup& g, const TQ3PackedConstraint* ACs, bool AB,
                                  const TQ3PackedVelocity* AVel, TLanes8 (&R)[8]) {
    for (int l = 0; l < 8; ++l) {
      const TQ3PackedConstraint& c = ACs[g.Constraint[l < g.Lanes ? l : 0]];
      std::memcpy(&R[l], &AVel[AB ? c.IndexB : c.IndexA], sizeof(TLanes8));
    }
    Transpose8(R);
  }
  NV_EIGHT_LANES void Load(const TQ3PackedGroup& g, const TQ3PackedConstraint* ACs, const TQ3PackedVelocity* AVel) {
    TLanes8 R[8];
    Rows(g, ACs, false, AVel, R);
    Aw[0] = R[0], Aw[1] = R[1], Aw[2] = R[2], Pad[0] = R[3];
    Av[2] = R[4], Av[0] = R[5], Av[1] = R[6], Pad[1] = R[7];  // linear velocities in L: (z, x, y)
    Rows(g, ACs, true, AVel, R);
    Bw[0] = R[0], Bw[1] = R[1], Bw[2] = R[2], Pad[2] = R[3];
    Bv[2] = R[4], Bv[0] = R[5], Bv[1] = R[6], Pad[3] = R[7];
  }
  NV_EIGHT_LANES void Commit(const TQ3PackedGroup& g, const TQ3PackedConstraint* ACs, TQ3PackedVelocity* AVel,
                             bool& AChanged) const {
    for (int b = 0; b < 2; ++b) {
      const TLanes8(&w)[3] = b ? Bw : Aw;
      const TLanes8(&v)[3] = b ? Bv : Av;
      TLanes8 R[8] = {w[0], w[1], w[2], Pad[2 * b], v[2], v[0], v[1], Pad[2 * b + 1]};
      Transpose8(R);
      for (Integer l = 0; l < g.Lanes; ++l) {
        const TQ3PackedConstraint& c = ACs[g.Constraint[l]];
        TQ3PackedVelocity& target = AVel[b ? c.IndexB : c.IndexA];
        if ((c.Fixed & (b ? Q3FixedB : Q3FixedA)) == 0)
          std::memcpy(&target, &R[l], sizeof(TLanes8));
        else
          AChanged |= std::memcmp(&target, &R[l], sizeof(TLanes8)) != 0;
      }
    }
  }
  // The three components of A x B.
  NV_EIGHT_LANES static void Cross(const TLanes8* A, const TLanes8* B, TLanes8 (&C)[3]) {
    C[0] = A[1] * B[2] - A[2] * B[1];
    C[1] = A[2] * B[0] - A[0] * B[2];
    C[2] = A[0] * B[1] - A[1] * B[0];
  }
  NV_EIGHT_LANES static TLanes8 Dot(const TLanes8 (&A)[3], const TLanes8* B) {
    return A[0] * B[0] + A[1] * B[1] + A[2] * B[2];
  }
  NV_EIGHT_LANES void Relative(const TLanes8* ra, const TLanes8* rb, TLanes8 (&dv)[3]) const {
    TLanes8 cb[3], ca[3];
    Cross(Bw, rb, cb);
    Cross(Aw, ra, ca);
    for (int k = 0; k < 3; ++k) dv[k] = Bv[k] + cb[k] - Av[k] - ca[k];
  }
  // P = D * s, on both bodies.
  NV_EIGHT_LANES void Apply(const TLanes8* ra, const TLanes8* rb, const TQ3GroupLanes* d, const TLanes8* D,
                            const TLanes8& s) {
    const TLanes8* iA = reinterpret_cast<const TLanes8*>(d + kGroupInertiaA);
    const TLanes8* iB = reinterpret_cast<const TLanes8*>(d + kGroupInertiaB);
    const TLanes8 mA = *reinterpret_cast<const TLanes8*>(d + kGroupMassA);
    const TLanes8 mB = *reinterpret_cast<const TLanes8*>(d + kGroupMassB);
    const TLanes8 P[3] = {D[0] * s, D[1] * s, D[2] * s};
    TLanes8 ca[3], cb[3];
    Cross(ra, P, ca);
    Cross(rb, P, cb);
    for (int k = 0; k < 3; ++k) {
      Av[k] = Av[k] - P[k] * mA;
      Aw[k] = Aw[k] - (iA[k] * ca[0] + iA[3 + k] * ca[1] + iA[6 + k] * ca[2]);
      Bv[k] = Bv[k] + P[k] * mB;
      Bw[k] = Bw[k] + (iB[k] * cb[0] + iB[3 + k] * cb[1] + iB[6 + k] * cb[2]);
    }
  }
  // One iteration of contact E of the group whose numbers begin at D.
  NV_EIGHT_LANES void Solve(const TQ3GroupLanes* d, TQ3GroupLanes* e, bool AFriction) {
    const auto at = [](const TQ3GroupLanes* p) { return reinterpret_cast<const TLanes8*>(p); };
    const TLanes8* ra = at(e + kGroupRa);
    const TLanes8* rb = at(e + kGroupRb);
    TLanes8* impulse = reinterpret_cast<TLanes8*>(e + kGroupNormalImpulse);
    TLanes8 dv[3];
    Relative(ra, rb, dv);
    if (AFriction) {
      const TLanes8 friction = *at(d + kGroupFriction);
      for (int t = 0; t < 2; ++t) {
        const TLanes8* T = at(d + kGroupTangent + 3 * t);
        const TLanes8 lambda = -Dot(dv, T) * *at(e + kGroupTangentMass + t);
        const TLanes8 limit = friction * impulse[0];
        const TLanes8 lowest = -limit;
        const TLanes8 old = impulse[1 + t];
        const TLanes8 sum = old + lambda;
        const TLanes8 below = limit < sum ? limit : sum;
        const TLanes8 clamped = sum < lowest ? lowest : below;
        impulse[1 + t] = clamped;
        Apply(ra, rb, d, T, clamped - old);
      }
    }
    Relative(ra, rb, dv);
    const TLanes8 lambda = *at(e + kGroupNormalMass) * (-Dot(dv, at(d + kGroupNormal)) + *at(e + kGroupBias));
    const TLanes8 old = impulse[0];
    const TLanes8 sum = old + lambda;
    const TLanes8 next = NotBelowZero(sum);
    impulse[0] = next;
    Apply(ra, rb, d, at(d + kGroupNormal), next - old);
  }
  // As Solve, the lanes from AActive on left as they were.
  NV_EIGHT_LANES void SolveFirst(const TQ3GroupLanes* d, TQ3GroupLanes* e, bool AFriction, Integer AActive) {
    const TGroupBodies8 before = *this;
    Solve(d, e, AFriction);
    using TMask = int __attribute__((vector_size(32)));
    const TMask lane{0, 1, 2, 3, 4, 5, 6, 7};
    const TMask keep = lane < TMask{} + AActive;
    for (int k = 0; k < 3; ++k) {
      Aw[k] = keep ? Aw[k] : before.Aw[k];
      Av[k] = keep ? Av[k] : before.Av[k];
      Bw[k] = keep ? Bw[k] : before.Bw[k];
      Bv[k] = keep ? Bv[k] : before.Bv[k];
    }
  }
};

__attribute__((target("avx2"))) void SolveGroup8(const TQ3PackedGroup& g, TQ3SolverScratch& AState, bool AFriction,
                                                 bool& AChanged) {
  const TQ3PackedConstraint* constraints = AState.Constraints.data();
  TQ3PackedVelocity* vel = AState.Velocities.data();
  if (g.Lanes == 0) {
    const Integer i = g.Constraint[0];
    SolveSlot({{i, -1}, {AState.FirstContacts[size_t(i)], 0}}, constraints, AState.Contacts.data(), vel, AFriction,
              AChanged);
    return;
  }
  if (g.Lanes < 8) {
    const Integer* first = AState.FirstContacts.data();
    TQ3PackedContact* contacts = AState.Contacts.data();
    const bool two = g.Lanes == 2;
    SolvePair8(constraints[g.Constraint[0]], contacts + first[g.Constraint[0]],
               two ? constraints + g.Constraint[1] : nullptr, two ? contacts + first[g.Constraint[1]] : nullptr, vel,
               AFriction, AChanged);
    return;
  }
  TQ3GroupLanes* d = AState.GroupData.data() + g.Data;
  TGroupBodies8 b;
  b.Load(g, constraints, vel);
  // The lanes are most contacts first: contact j's lanes are the first few.
  Integer active = g.Lanes;
  for (Integer j = 0; j < g.Contacts; ++j) {
    while (active > 0 && constraints[g.Constraint[active - 1]].Count <= j) --active;
    TQ3GroupLanes* e = d + kGroupConstants + size_t(j) * kGroupContact;
    if (active == 8)
      b.Solve(d, e, AFriction);
    else
      b.SolveFirst(d, e, AFriction, active);
  }
  b.Commit(g, constraints, vel, AChanged);
}

__attribute__((target("avx2"))) bool IterateGroups8(TQ3SolverScratch& AState, Integer AIterations, bool AFriction,
                                                    const std::function<void()>& ANearEnd) {
  PackGroups(AState);
  bool changed = false;
  for (Integer it = 0; it < AIterations; ++it) {
    if (it == NearEnd(AIterations) && ANearEnd) {
      // The call sees the impulses so far in the packed contacts.
      UnpackGroups(AState);
      ANearEnd();
    }
    const TQ3PackedGroup* groups = AState.Groups.data();
    const size_t count = AState.Groups.size();
    // A slot's constraints a few groups early (a group's numbers lie in the order taken).
    constexpr size_t kAhead = 4;
    for (size_t k = 0; k < count; ++k) {
      if (k + kAhead < count && groups[k + kAhead].Lanes != 8) {
        const TQ3PackedGroup& next = groups[k + kAhead];
        for (Integer h = 0; h < std::max(next.Lanes, Integer(1)); ++h) {
          const Integer i = next.Constraint[h];
          PrefetchPacked(AState.Constraints.data() + i, AState.Contacts.data() + AState.FirstContacts[size_t(i)]);
        }
      }
      SolveGroup8(groups[k], AState, AFriction, changed);
    }
  }
  UnpackGroups(AState);
  return changed;
}

// Returns whether an impulse would have changed the velocity of a body the slots passed over.
__attribute__((target("avx2"))) bool Iterate8(TQ3SolverScratch& AState, Integer AIterations, bool AFriction,
                                              const std::function<void()>& ANearEnd) {
  TQ3PackedVelocity* vel = AState.Velocities.data();
  const TQ3PackedConstraint* constraints = AState.Constraints.data();
  TQ3PackedContact* contacts = AState.Contacts.data();
  const TQ3PackedSlot* slots = AState.Slots.data();
  const size_t slotCount = AState.Slots.size();
  bool changed = false;
  constexpr size_t kAhead = 4;
  for (Integer it = 0; it < AIterations; ++it) {
    if (it == NearEnd(AIterations) && ANearEnd) ANearEnd();
    for (size_t k = 0; k < slotCount; ++k) {
      if (k + kAhead < slotCount) {
        const TQ3PackedSlot& next = slots[k + kAhead];
        for (int h = 0; h < 2; ++h)
          if (next.Constraint[h] >= 0) PrefetchPacked(constraints + next.Constraint[h], contacts + next.FirstContact[h]);
      }
      const TQ3PackedSlot& s = slots[k];
      const TQ3PackedConstraint& x = constraints[s.Constraint[0]];
      // A body against itself (never paired) updates one velocity twice in turn: the
      // four-lane way.
      if (x.IndexA == x.IndexB) {
        SolveSlot(s, constraints, contacts, vel, AFriction, changed);
        continue;
      }
      const bool two = s.Constraint[1] >= 0;
      SolvePair8(x, contacts + s.FirstContact[0], two ? constraints + s.Constraint[1] : nullptr,
                 two ? contacts + s.FirstContact[1] : nullptr, vel, AFriction, changed);
    }
  }
  return changed;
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

void TQ3SolverScratch::TrimGroups() {
  // Kept where it is within what GrowScratch would have made for the need (no churn between
  // steps of about the same need).
  if (GroupData.size() > GroupDataNeeded + GroupDataNeeded / 8) {
    std::vector<TQ3GroupLanes>().swap(GroupData);
    if (GroupDataNeeded > 0) GroupData.resize(GroupDataNeeded + GroupDataNeeded / 8);
  }
  if (Groups.capacity() > GroupsNeeded + GroupsNeeded / 8) {
    std::vector<TQ3PackedGroup>().swap(Groups);
    Groups.reserve(GroupsNeeded);
  }
  GroupsNeeded = 0;
  GroupDataNeeded = 0;
}

namespace Q3Packed {

void PackConstraint(const TQ3ContactConstraintState& ASource, Integer AContactCount, TQ3PackedConstraint& ATarget) {
  TQ3PackedConstraint& p = ATarget;
  p.Normal = Pack(ASource.Normal);
  for (int t = 0; t < 2; ++t) p.Tangent[t] = Pack(ASource.TangentVectors[t]);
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
  p.Fixed = 0;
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

namespace {
bool IterateSlots(TQ3SolverScratch& AState, Integer AIterations, bool AFriction,
                  const std::function<void()>& ANearEnd) {
  if (Lanes() == EQ3Lanes::Eight) {
    if (AState.InGroups) return IterateGroups8(AState, AIterations, AFriction, ANearEnd);
    return Iterate8(AState, AIterations, AFriction, ANearEnd);
  }
  TQ3PackedVelocity* vel = AState.Velocities.data();
  const TQ3PackedConstraint* constraints = AState.Constraints.data();
  TQ3PackedContact* contacts = AState.Contacts.data();
  bool changed = false;
  for (Integer it = 0; it < AIterations; ++it) {
    if (it == NearEnd(AIterations) && ANearEnd) ANearEnd();
    for (const TQ3PackedSlot& s : AState.Slots) SolveSlot(s, constraints, contacts, vel, AFriction, changed);
  }
  return changed;
}

// A body no impulse moves: no inverse mass and no inverse inertia.
bool Unmoved(Single AMass, const TLanes (&AInertia)[3]) {
  if (AMass != 0) return false;
  for (const TLanes& column : AInertia)
    if (column[0] != 0 || column[1] != 0 || column[2] != 0) return false;
  return true;
}

// A velocity that an impulse times a zero mass or inertia leaves as it is (as long as the
// impulse is finite): no lane -0 (-0 less +0 stays -0, but -0 less -0 is +0) and none infinite
// (the impulses against an infinite velocity are not finite). Passing over a body whose
// velocity is not would likely have the iterations run twice.
bool Steady(const TQ3PackedVelocity& AVelocity) {
  for (const TLanes& lanes : {AVelocity.w, AVelocity.v})
    for (int k = 0; k < 4; ++k)
      if (std::isinf(lanes[k]) || (lanes[k] == 0 && std::signbit(lanes[k]))) return false;
  return true;
}
}  // namespace

int Iterate(TQ3SolverScratch& AState, Integer AConstraintCount, Integer AIterations, bool AFriction,
            const std::function<void()>& ANearEnd) {
  if (AIterations <= 0) return 0;
  const TQ3Schedule schedule = Schedule(AState, AConstraintCount);
  if (!schedule.PassedFixed) {
    IterateSlots(AState, AIterations, AFriction, ANearEnd);
    return 1;
  }
  // Kept until the iterations show that no impulse moved a body the rounds passed over.
  const size_t bodies = size_t(schedule.Bodies), points = size_t(schedule.Contacts);
  GrowScratch(AState.SavedVelocities, bodies);
  GrowScratch(AState.SavedImpulses, points);
  std::copy_n(AState.Velocities.begin(), bodies, AState.SavedVelocities.begin());
  static_assert(sizeof(TQ3Lanes) == 4 * sizeof(Single));
  for (size_t i = 0; i < points; ++i)
    std::memcpy(&AState.SavedImpulses[i], &AState.Contacts[i].NormalImpulse, sizeof(TQ3Lanes));
  if (!IterateSlots(AState, AIterations, AFriction, ANearEnd)) return 1;
  // One did (an impulse that is not finite): again from the start, with those bodies in
  // island order like any other.
  std::copy_n(AState.SavedVelocities.begin(), bodies, AState.Velocities.begin());
  for (size_t i = 0; i < points; ++i)
    std::memcpy(&AState.Contacts[i].NormalImpulse, &AState.SavedImpulses[i], sizeof(TQ3Lanes));
  Schedule(AState, AConstraintCount, false);
  IterateSlots(AState, AIterations, AFriction, ANearEnd);
  return 2;
}

TQ3Schedule Schedule(TQ3SolverScratch& AState, Integer AConstraintCount, bool APassFixed) {
  const size_t n = size_t(std::max(AConstraintCount, Integer(0)));
  TQ3PackedConstraint* constraints = AState.Constraints.data();
  TQ3Schedule info;
  std::vector<Integer>& first = AState.FirstContacts;
  GrowScratch(first, n);
  for (size_t i = 0; i < n; ++i) {
    first[i] = info.Contacts;
    info.Contacts += std::max(constraints[i].Count, Integer(0));
    info.Bodies = std::max({info.Bodies, constraints[i].IndexA + 1, constraints[i].IndexB + 1});
  }
  // Each constraint's round: one after the last round of each body it moves, and of each body
  // it passes over that a constraint moves all the same (one of the body with itself, or one
  // that gives it mass): such a constraint reads the body, and must do so in island order too.
  std::vector<Integer>& moved = AState.BodyMarks;
  std::vector<Integer>& named = AState.BodyNamed;
  GrowScratch(moved, size_t(info.Bodies));
  GrowScratch(named, size_t(info.Bodies));
  std::fill_n(moved.begin(), info.Bodies, Integer(0));
  std::fill_n(named.begin(), info.Bodies, Integer(0));
  std::vector<Integer>& round = AState.Rounds;
  GrowScratch(round, n);
  Integer rounds = 0;
  const size_t velocities = AState.Velocities.size();
  for (size_t i = 0; i < n; ++i) {
    TQ3PackedConstraint& c = constraints[i];
    const size_t a = size_t(c.IndexA), b = size_t(c.IndexB);
    const bool passA = APassFixed && a != b && Unmoved(c.mA, c.iA) && a < velocities && Steady(AState.Velocities[a]);
    const bool passB = APassFixed && a != b && Unmoved(c.mB, c.iB) && b < velocities && Steady(AState.Velocities[b]);
    c.Fixed = (passA ? Q3FixedA : 0) | (passB ? Q3FixedB : 0);
    info.PassedFixed |= c.Fixed != 0;
    const Integer r = std::max(passA ? moved[a] : named[a], passB ? moved[b] : named[b]) + 1;
    named[a] = std::max(named[a], r);
    named[b] = std::max(named[b], r);
    if (!passA) moved[a] = r;
    if (!passB) moved[b] = r;
    round[i] = r;
    rounds = std::max(rounds, r);
  }
  // Round by round, most contacts first (two of a slot with equal counts leave no lanes idle),
  // otherwise in island order: two stable counting sorts.
  std::vector<Integer>& sorted = AState.Sorted;
  std::vector<Integer>& order = AState.Order;
  std::vector<Integer>& starts = AState.RoundStarts;
  GrowScratch(sorted, n);
  GrowScratch(order, n);
  const size_t buckets = std::max(size_t(Q3MaxContacts) + 1, size_t(rounds) + 1);
  GrowScratch(starts, buckets + 1);
  // The elements AAt(0 .. n-1) into AOut by AKey (0 .. AKeys-1), keeping their order within a
  // key; starts[k] is then where key k ends.
  const auto countingSort = [&](size_t AKeys, auto AAt, auto AKey, Integer* AOut) {
    std::fill_n(starts.begin(), AKeys + 1, Integer(0));
    for (size_t k = 0; k < n; ++k) ++starts[AKey(AAt(k)) + 1];
    for (size_t k = 1; k <= AKeys; ++k) starts[k] += starts[k - 1];
    for (size_t k = 0; k < n; ++k) {
      const Integer i = AAt(k);
      AOut[size_t(starts[AKey(i)]++)] = i;
    }
  };
  countingSort(
      size_t(Q3MaxContacts) + 1, [](size_t k) { return Integer(k); },
      [&](Integer i) {
        return size_t(Q3MaxContacts - std::clamp(constraints[size_t(i)].Count, Integer(0), Q3MaxContacts));
      },
      sorted.data());
  countingSort(
      size_t(rounds) + 1, [&](size_t k) { return sorted[k]; }, [&](Integer i) { return size_t(round[size_t(i)]); },
      order.data());
  // starts[r] is now where round r ends.
  std::vector<TQ3PackedSlot>& slots = AState.Slots;
  slots.clear();
  slots.reserve(n);
  size_t begin = 0;
  for (Integer r = 1; r <= rounds; ++r) {
    const size_t end = size_t(starts[size_t(r)]);
    TQ3PackedSlot* open = nullptr;
    for (size_t k = begin; k < end; ++k) {
      const Integer i = order[k];
      const TQ3PackedConstraint& c = constraints[size_t(i)];
      if (c.IndexA == c.IndexB) {
        slots.push_back({{i, -1}, {first[size_t(i)], 0}});
        continue;
      }
      if (open) {
        open->Constraint[1] = i;
        open->FirstContact[1] = first[size_t(i)];
        open = nullptr;
      } else {
        open = &slots.emplace_back(TQ3PackedSlot{{i, -1}, {first[size_t(i)], 0}});
      }
    }
    begin = end;
  }
  // The eight-lane way: of each round, eight constraints at a time while eight are left (most
  // contacts first), one constraint to a lane; the rest two to a slot as above (Lanes 1 or 2);
  // a constraint of a body with itself alone (Lanes 0). The groups of eight pay for their
  // packing where they hold most of the constraints (islands solved together); where the
  // rounds are narrow (a pile) the slots alone are faster, and no group is formed.
  const auto paired = [&](size_t ABegin, size_t AEnd) {
    size_t count = 0;
    for (size_t k = ABegin; k < AEnd; ++k)
      count += constraints[size_t(order[k])].IndexA != constraints[size_t(order[k])].IndexB ? 1 : 0;
    return count;
  };
  size_t grouped = 0;
  begin = 0;
  for (Integer r = 1; r <= rounds; ++r) {
    const size_t end = size_t(starts[size_t(r)]);
    grouped += paired(begin, end) / 8 * 8;
    begin = end;
  }
  std::vector<TQ3PackedGroup>& groups = AState.Groups;
  groups.clear();
  AState.InGroups = Lanes() == EQ3Lanes::Eight && n > 0 && grouped * 2 >= n;
  if (!AState.InGroups) return info;
  // A group per eight of the paired ones, and at most one per constraint of the rest.
  const size_t most = grouped / 8 + (n - grouped);
  groups.reserve(most);
  AState.GroupsNeeded = std::max(AState.GroupsNeeded, most);
  size_t data = 0;
  begin = 0;
  for (Integer r = 1; r <= rounds; ++r) {
    const size_t end = size_t(starts[size_t(r)]);
    size_t eights = paired(begin, end) / 8 * 8;
    TQ3PackedGroup* open = nullptr;
    for (size_t k = begin; k < end; ++k) {
      const Integer i = order[k];
      const TQ3PackedConstraint& c = constraints[size_t(i)];
      const bool self = c.IndexA == c.IndexB;
      const Integer width = self ? 0 : (eights > 0 ? 8 : 2);
      if (width == 8) --eights;
      if (!self && open && open->Lanes < width) {
        open->Constraint[open->Lanes++] = i;
        if (open->Lanes == width) open = nullptr;
        continue;
      }
      TQ3PackedGroup& g = groups.emplace_back();
      std::fill(std::begin(g.Constraint), std::end(g.Constraint), Integer(-1));
      g.Constraint[0] = i;
      g.Contacts = std::max(c.Count, Integer(0));
      g.Lanes = self ? 0 : 1;
      g.Data = 0;
      if (self) continue;
      open = &g;
      if (width == 8) {
        g.Data = Integer(data);
        data += kGroupConstants + size_t(g.Contacts) * kGroupContact;
      }
    }
    begin = end;
  }
  GrowScratch(AState.GroupData, data);
  AState.GroupDataNeeded = std::max(AState.GroupDataNeeded, data);
  return info;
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
