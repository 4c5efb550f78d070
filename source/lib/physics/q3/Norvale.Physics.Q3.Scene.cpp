#include "Norvale.Physics.Q3.Scene.h"

#include "Norvale.Physics.Q3.BroadPhase.h"
#include "rtl/Exceptions.h"
#include "rtl/Threads.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TQ3Scene, "Norvale.Physics.Q3.Scene")

namespace {
constexpr const char* kModule = "Norvale.Physics.Q3.Scene";
}

TQ3Scene::TQ3Scene(Single ADeltaTime, const TPoint3D& AGravity, bool /*AUseThread*/, Integer AIterations)
    : rtl::TComponent(nullptr),
      FContactManager(rtl::CreateOwned<TQ3ContactManager>()),
      FGravity(AGravity),
      FDeltaTime(ADeltaTime),
      FIterations(AIterations) {}

TQ3Scene::~TQ3Scene() {
  Shutdown();
  FContactManager.reset();
}

void TQ3Scene::SetNewCollider(bool AValue) {
  rtl::TMonitorLock lock(this);
  FNewCollider = AValue;
}

TQ3Body* TQ3Scene::CreateBody(const TQ3BodyDef* Def) {
  rtl::TMonitorLock lock(this);
  TQ3Body* body = rtl::Create<TQ3Body>(Def, this);
  body->SetNextBody(FBodyList);
  if (FBodyList) FBodyList->SetPrevBody(body);
  FBodyList = body;
  ++FBodyCount;
  return body;
}

void TQ3Scene::RemoveBody(TQ3Body* Body) {
  if (!Body) return;
  rtl::TMonitorLock lock(this);
  rtl::Assert(FBodyCount > 0, kModule, __LINE__);
  FContactManager->RemoveContactsFromBody(Body);
  Body->RemoveAllColliders();
  if (Body->GetNextBody()) Body->GetNextBody()->SetPrevBody(Body->GetPrevBody());
  if (Body->GetPrevBody()) Body->GetPrevBody()->SetNextBody(Body->GetNextBody());
  if (Body == FBodyList) FBodyList = Body->GetNextBody();
  --FBodyCount;
  Body->Free();
}

void TQ3Scene::RemoveAllBodies() {
  rtl::TMonitorLock lock(this);
  TQ3Body* body = FBodyList;
  while (body) {
    TQ3Body* next = body->GetNextBody();
    body->RemoveAllColliders();
    body->Free();
    body = next;
  }
  FBodyList = nullptr;
  FBodyCount = 0;
}

void TQ3Scene::Render(PQ3Render ARender) {
  {
    rtl::TMonitorLock lock(this);
    if (FContactManager && FContactManager->GetBroadPhase())
      FContactManager->GetBroadPhase()->GetTree()->Render(ARender);
    for (TQ3Body* body = FBodyList; body; body = body->GetNextBody()) body->Render(ARender);
  }
  if (FContactManager) FContactManager->RenderContacts(ARender);
}

void TQ3Scene::SetGravity(const TPoint3D& AValue) {
  rtl::TMonitorLock lock(this);
  FGravity = AValue;
}

void TQ3Scene::SetIterations(Integer AValue) {
  rtl::TMonitorLock lock(this);
  FIterations = AValue < 1 ? 1 : (AValue > 25 ? 25 : AValue);
}

}  // namespace Norvale
