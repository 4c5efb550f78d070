#include "Norvale.Physics.Q3.Contact.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "Norvale.Physics.Q3.Collider.h"
#include "Norvale.Physics.Q3.Geometry.h"
#include "rtl/Exceptions.h"

namespace Norvale {

namespace {
// Freed blocks of ACapacity contacts, per thread so that taking and returning one needs no
// lock (a block freed on another thread than it came from simply joins that thread's pool).
template <Integer ACapacity>
class TContactBlockPool {
 public:
  static constexpr size_t Limit = 65536;  // blocks kept; more are freed
  ~TContactBlockPool() {
    for (TQ3Contact* b : FFree) delete[] b;
  }
  TQ3Contact* Take() {
    if (FFree.empty()) return new TQ3Contact[ACapacity]();
    TQ3Contact* b = FFree.back();
    FFree.pop_back();
    std::fill(b, b + ACapacity, TQ3Contact());
    return b;
  }
  void Give(TQ3Contact* ABlock) {
    if (FFree.size() < Limit)
      FFree.push_back(ABlock);
    else
      delete[] ABlock;
  }

 private:
  std::vector<TQ3Contact*> FFree;
};

template <Integer ACapacity>
TContactBlockPool<ACapacity>& BlockPool() {
  thread_local TContactBlockPool<ACapacity> pool;
  return pool;
}
}  // namespace

const TQ3Contact& TQ3ContactList::Empty() {
  static const TQ3Contact empty;
  return empty;
}

void TQ3ContactList::Release() {
  if (!FData) return;
  if (FCapacity == SmallCapacity)
    BlockPool<SmallCapacity>().Give(FData);
  else if (FCapacity == PooledCapacity)
    BlockPool<PooledCapacity>().Give(FData);
  else
    delete[] FData;
  FData = nullptr;
  FCapacity = 0;
}

void TQ3ContactList::Grow(Integer AIndex) {
  if (AIndex < 0 || AIndex >= Q3MaxContacts) throw rtl::Exception("contact index out of range");
  TQ3Contact* data;
  Integer capacity;
  if (AIndex < SmallCapacity) {
    data = BlockPool<SmallCapacity>().Take();
    capacity = SmallCapacity;
  } else if (AIndex < PooledCapacity) {
    data = BlockPool<PooledCapacity>().Take();
    capacity = PooledCapacity;
  } else {
    data = new TQ3Contact[Q3MaxContacts]();
    capacity = Q3MaxContacts;
  }
  // The slots written so far keep their values; the new ones read as default.
  if (FData) std::copy(FData, FData + FCapacity, data);
  Release();
  FData = data;
  FCapacity = capacity;
}

void TQ3ContactList::CopyFrom(const TQ3ContactList& AOther) {
  Release();
  if (AOther.FCapacity == 0) return;
  Grow(AOther.FCapacity - 1);
  std::copy(AOther.FData, AOther.FData + AOther.FCapacity, FData);
}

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

void TQ3ContactConstraint::ResetManifold(TQ3Manifold& AManifold) const {
  AManifold.A = A;
  AManifold.B = B;
  AManifold.Normal = {0, 0, 1};
  if (Walked) {
    // The tangents of the normal (0, 0, 1), worked out once by the same routine.
    static const struct TResetTangents {
      TPoint3D T[2];
      TResetTangents() { TangentBasis({0, 0, 1}, T[0], T[1]); }
    } reset;
    AManifold.TangentVectors[0] = reset.T[0];
    AManifold.TangentVectors[1] = reset.T[1];
  } else {
    AManifold.TangentVectors[0] = {};
    AManifold.TangentVectors[1] = {};
  }
  if (AManifold.Contacts.Data()) AManifold.Contacts.Release();
  AManifold.ContactCount = 0;
  AManifold.Sensor = Sensor;
  AManifold.UserHandled = false;
}

TQ3Manifold& TQ3ContactConstraint::MakeManifold() {
  FManifold = std::make_unique<TQ3Manifold>();
  ResetManifold(*FManifold.get());
  return *FManifold.get();
}

void TQ3ContactConstraint::AdoptManifold(TQ3Manifold&& AManifold) {
  FManifold = std::make_unique<TQ3Manifold>(std::move(AManifold));
}

void TQ3ContactConstraint::SolveCollision(TQ3Manifold& AManifold) {
  AManifold.Normal = {0, 0, 1};
  AManifold.ContactCount = 0;
  if (A && B) TQ3Collider::Solve(&AManifold, A, B);
  if (AManifold.ContactCount > 0) {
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
