// Box pairs in the poses a pile seldom shows (on an edge, on a corner, turned 45 degrees,
// exactly coincident, nearly parallel, apart only along an edge axis): every bit of the
// manifold (count, normal, each contact's position, normal, depth and feature ids, in order)
// is held to the values the box test gave before it was reworked for speed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Norvale.Physics.Q3.Collide.h"
#include "Q3WorldSupport.h"

using namespace Norvale;
using q3test::Collide;
using q3test::TWorld;
using q3test::Turned;

namespace {

struct THash {
  std::uint64_t Value = 14695981039346656037ull;
  // Each byte is XORed in and then multiplied, so the result depends on the byte order as well as
  // the values, and swapping two contacts changes the hash.
  void Add(const void* AData, size_t ASize) {
    const auto* p = static_cast<const unsigned char*>(AData);
    for (size_t i = 0; i < ASize; ++i) Value = (Value ^ p[i]) * 1099511628211ull;
  }
  // Floats are hashed by their raw bit pattern, so a one-ulp change, or 0 against -0, gives a
  // different value; the tolerance-free comparison is intended.
  void Add(Single F) { Add(&F, sizeof F); }
  void Add(Integer I) { Add(&I, sizeof I); }
  // Hashes X, Y, Z in that order; the stored hashes rely on this order.
  void Add(const TPoint3D& P) {
    Add(P.X);
    Add(P.Y);
    Add(P.Z);
  }
};

// The count is always hashed, but the normal and contacts only when there are contacts. So an
// empty manifold hashes the same whatever normal it holds. This is why both "apart" cases share
// 0xa8c7f832281a39c5.
void AddManifold(THash& AHash, const TQ3Manifold& M) {
  AHash.Add(M.ContactCount);
  if (M.ContactCount == 0) return;
  AHash.Add(M.Normal);
  for (Integer i = 0; i < M.ContactCount; ++i) {
    const TQ3Contact& c = M.Contacts[i];
    AHash.Add(c.Position);
    AHash.Add(c.Normal);
    AHash.Add(c.Penetration);
    AHash.Add(c.Feature.Key());
  }
}

struct TBoxPose {
  TPoint3D Size;
  TPoint3D Position;
  TPoint3D Axis;
  // In radians about Axis, as kPi / 4 gives 45 degrees; Axis is passed to Turned as written, for
  // example {1, 1, 1}.
  float Angle;
};

struct TBoxPairCase {
  const char* Name;
  TBoxPose A, B;
  // A negative value skips the count check in the test, leaving only Bits to hold the case.
  Integer Contacts;  // A against B
  // The hash of the A-against-B manifold followed by the B-against-A one, so both dispatch orders
  // are pinned.
  std::uint64_t Bits;  // both orders
};

constexpr float kPi = 3.14159265f;
constexpr float kCornerTilt = 0.95531662f;  // a cube standing on a corner: acos(1 / sqrt 3)

const TBoxPairCase kCases[] = {
    {"resting on a face",
     {{1, 1, 1}, {0, 0, 0}, {0, 1, 0}, 0},
     {{1, 1, 1}, {0, 0.95f, 0}, {0, 1, 0}, 0},
     4, 0xe3d283190b499a69ull},
    {"turned 45 degrees on a face",
     {{1, 1, 1}, {0, 0, 0}, {0, 1, 0}, 0},
     {{1, 1, 1}, {0, 0.95f, 0}, {0, 1, 0}, kPi / 4},
     8, 0x907ee22575bc2f54ull},
    {"on an edge",
     {{4, 1, 4}, {0, 0, 0}, {0, 1, 0}, 0},
     {{1, 1, 1}, {0.1f, 1.19f, 0.2f}, {0, 0, 1}, kPi / 4},
     -1, 0x5e1f62600fbec1f9ull},
    {"on a corner",
     {{4, 1, 4}, {0, 0, 0}, {0, 1, 0}, 0},
     {{1, 1, 1}, {0.1f, 1.34f, -0.2f}, {1, 0, -1}, kCornerTilt},
     1, 0x3b1469c95eaa4dd5ull},
    {"exactly coincident",
     {{1, 1, 1}, {0, 0, 0}, {0, 1, 0}, 0},
     {{1, 1, 1}, {0, 0, 0}, {0, 1, 0}, 0},
     4, 0x0ed30f82b7cce63dull},
    {"coincident, turned a quarter",
     {{1, 1, 1}, {0, 0, 0}, {0, 1, 0}, 0},
     {{1, 1, 1}, {0, 0, 0}, {0, 1, 0}, kPi / 2},
     4, 0x3fc8b0fbb7ff958eull},
    {"coincident, turned 45 degrees",
     {{1, 1, 1}, {0, 0, 0}, {0, 1, 0}, 0},
     {{1, 1, 1}, {0, 0, 0}, {1, 1, 1}, kPi / 4},
     -1, 0x05bd131d88819624ull},
    {"nearly parallel",
     {{1, 1, 1}, {0, 0, 0}, {0, 1, 0}, 0},
     {{1, 1, 1}, {0, 0.97f, 0}, {1, 0, 0}, 1e-4f},
     4, 0x386c6d6fd9ee5d4aull},
    {"crossed edges",
     {{4, 1, 1}, {0, 0, 0}, {1, 0, 0}, kPi / 4},
     {{1, 1, 4}, {0, 1.35f, 0}, {0, 0, 1}, kPi / 4},
     1, 0xc48b85bac6ae93e1ull},
    {"crossed edges, apart only along their cross product",
     {{4, 1, 1}, {0, 0, 0}, {1, 0, 0}, kPi / 4},
     {{1, 1, 4}, {0, 1.5f, 0}, {0, 0, 1}, kPi / 4},
     0, 0xa8c7f832281a39c5ull},
    {"deep and skew",
     {{1, 2, 1}, {0, 0, 0}, {0, 1, 0}, 0},
     {{1, 1, 3}, {0.3f, 0.2f, 0.1f}, {1, 2, 3}, 0.7f},
     -1, 0xfa8b6dc3b635b87bull},
    {"over the edge of a slab",
     {{4, 1, 4}, {0, 0, 0}, {0, 1, 0}, 0},
     {{1, 1, 1}, {2.1f, 0.97f, 1.9f}, {0, 1, 0}, kPi / 4},
     -1, 0x973e6d9c066bdbb5ull},
    {"apart along a face",
     {{1, 1, 1}, {0, 0, 0}, {0, 1, 0}, 0},
     {{1, 1, 1}, {0, 1.2f, 0}, {1, 1, 0}, 0.3f},
     0, 0xa8c7f832281a39c5ull},
};

// A fresh world per call means no world transform cached from an earlier pair can leak in. Each
// box hangs off its own body at the origin, with the pose given as the collider's local transform.
std::uint64_t PairBits(const TBoxPose& APoseA, const TBoxPose& APoseB, Integer& AContacts) {
  TWorld w;
  TQ3BoxCollider* a = TWorld::Box(w.Body({}), APoseA.Size, Turned(APoseA.Position, APoseA.Axis, APoseA.Angle));
  TQ3BoxCollider* b = TWorld::Box(w.Body({}), APoseB.Size, Turned(APoseB.Position, APoseB.Axis, APoseB.Angle));
  THash h;
  const TQ3Manifold ab = Collide(a, b);
  // Only the A-against-B count is reported; the reversed call is checked through the hash alone.
  AContacts = ab.ContactCount;
  AddManifold(h, ab);
  AddManifold(h, Collide(b, a));
  return h.Value;
}

TEST(Q3BoxPairBits, UnusualPosesGiveTheSameManifoldBits) {
  for (const TBoxPairCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    Integer contacts = 0;
    const std::uint64_t bits = PairBits(c.A, c.B, contacts);
    if (c.Contacts >= 0) {
      EXPECT_EQ(contacts, c.Contacts);
    }
    // On a mismatch the actual value is printed in hex, in the same form as the table entry.
    EXPECT_EQ(bits, c.Bits) << std::hex << "0x" << bits;
  }
}

// Poses spread over every orientation and overlap, from a fixed sequence.
TEST(Q3BoxPairBits, ScatteredPosesGiveTheSameManifoldBits) {
  std::uint32_t state = 12345;
  // A 32-bit linear congruential step that wraps on overflow. The top 24 bits over 2^24 give a
  // float in [0, 1) with every value exact; for example, 2^24 - 1 maps just below 1.
  auto next = [&state]() {
    state = state * 1664525u + 1013904223u;
    return float(state >> 8) / float(1u << 24);
  };
  THash all;
  Integer touching = 0;
  for (int i = 0; i < 400; ++i) {
    // Braced initializer lists evaluate left to right, so the ten next() draws per pose come in a
    // fixed order and the sequence repeats.
    auto pose = [&]() {
      TBoxPose p;
      // Sizes fall in [0.2, 2.2), positions in [-1, 1) and axis components in [-0.5, 0.5).
      p.Size = {0.2f + 2 * next(), 0.2f + 2 * next(), 0.2f + 2 * next()};
      p.Position = {2 * next() - 1, 2 * next() - 1, 2 * next() - 1};
      p.Axis = {next() - 0.5f, next() - 0.5f, next() - 0.5f};
      // A near-zero axis is replaced so the rotation has a usable direction.
      if (VecLength(p.Axis) < 0.01f) p.Axis = {0, 1, 0};
      p.Angle = 2 * kPi * next();
      return p;
    };
    const TBoxPose a = pose();
    const TBoxPose b = pose();
    Integer contacts = 0;
    const std::uint64_t bits = PairBits(a, b, contacts);
    // Folding each pair's bits in turn makes one changed pair, or a reordering, alter the final
    // value.
    all.Add(&bits, sizeof bits);
    if (contacts > 0) ++touching;
  }
  // Keeps the scatter meaningful: without enough touching pairs the hash would mostly cover empty
  // manifolds.
  EXPECT_GT(touching, 100);
  EXPECT_EQ(all.Value, 0x886e962715d1740eull) << std::hex << "0x" << all.Value;
}

}  // namespace
