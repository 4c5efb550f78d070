// TQ3Scene: the physics world. Owns its bodies (a doubly linked list, newest first) and the
// contact manager. This part holds construction, the body list and the pieces bodies call;
// stepping, islands, queries and the simulation thread build on it.
//
// Locking: the world's monitor guards the body list and its settings. Order: the world,
// then a body.
#pragma once

#include "Norvale.Physics.Q3.Body.h"
#include "Norvale.Physics.Q3.ContactManager.h"
#include "Norvale.Physics.Q3.Renderer.h"
#include "rtl/Classes.h"

namespace Norvale {

class TQ3Scene : public rtl::TComponent {
  NV_CLASS(TQ3Scene, rtl::TComponent)
 public:
  TQ3Scene(Single ADeltaTime, const TPoint3D& AGravity, bool AUseThread, Integer AIterations);
  ~TQ3Scene() override;

  TQ3ContactManager* GetContactManager() const { return FContactManager.get(); }
  void SetNewCollider(bool AValue);
  bool NewCollider() const { return FNewCollider; }
  TQ3Body* CreateBody(const TQ3BodyDef* Def);
  // Nothing for nullptr; fails an assertion when there are no bodies.
  void RemoveBody(TQ3Body* Body);
  void RemoveAllBodies();
  void Shutdown() { RemoveAllBodies(); }
  TQ3Body* FirstBody() const { return FBodyList; }
  Integer BodyCount() const { return FBodyCount; }
  // The tree (which draws nothing) and every body under the world's lock, then the contacts.
  void Render(PQ3Render ARender);

  const TPoint3D& Gravity() const { return FGravity; }
  void SetGravity(const TPoint3D& AValue);
  Integer Iterations() const { return FIterations; }
  // Clamped to 1..25.
  void SetIterations(Integer AValue);

 private:
  rtl::TOwned<TQ3ContactManager> FContactManager;
  Integer FBodyCount = 0;
  TQ3Body* FBodyList = nullptr;
  TPoint3D FGravity;
  rtl::Int64 FLastTick = 0;
  Single FDeltaTime = 0;
  Integer FIterations = 0;
  bool FNewCollider = false;
  bool FAllowSleep = true;
  bool FEnableFriction = true;
};

}  // namespace Norvale
