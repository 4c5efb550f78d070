// Helpers for the physics system suites: an owner standing for a form, scene objects placed
// in it, and the main-thread queue pumped as the frame loop would.
#pragma once

#include <gtest/gtest.h>

#include <cmath>

#include "Norvale.Physics.h"
#include "Norvale.Physics.Q3.Collider.h"
#include "rtl/Threads.h"

namespace physys {

using namespace Norvale;
using fmx::TMatrix3D;
using fmx::TPoint3D;

// Runs the synchronize check eight times with a zero timeout, so work queued while an earlier
// round runs still gets a turn within the same call, and the fixed bound keeps a pump from
// spinning forever.
inline void PumpQueue() {
  for (int i = 0; i < 8; ++i) rtl::CheckSynchronize(0);
}

// Looks for the body in the control's TagObject; the dynamic cast yields null both when nothing is
// tagged, as after deactivation, and when the tag is some other object.
inline TQ3Body* BodyOf(fmx::TControl3D* AControl) { return dynamic_cast<TQ3Body*>(AControl->TagObject()); }

// Sums every body's own joint list over the world. A joint sits in the list of one body, as the
// tests check, so the sum counts each joint once.
inline int JointCount(TQ3Scene* AWorld) {
  int n = 0;
  for (TQ3Body* b = AWorld->FirstBody(); b; b = b->GetNextBody()) n += b->JointCount();
  return n;
}

// Components it owns are freed last first, as a form frees them.
struct TForm {
  // The root the form's components are created under; TOwned frees it when the TForm goes, and
  // with it everything made through Add, Collider and Joint.
  rtl::TOwned<rtl::TComponent> Owner{rtl::Create<rtl::TComponent>(nullptr)};
  // Owned by Owner but given no viewport parent, so these suites drive Step and SetActive by hand.
  TNorvalePhysicsSystem* System = nullptr;

  TForm() { System = rtl::Create<TNorvalePhysicsSystem>(Owner.get()); }

  // Sets size, position and angles only, with no parent; the owner alone holds the control.
  template <class T>
  T* Add(const TPoint3D& APosition, const TPoint3D& ASize, const TPoint3D& AAngles = {}) {
    T* c = rtl::Create<T>(Owner.get());
    c->SetSize(ASize.X, ASize.Y, ASize.Z);
    c->Position()->SetPoint(APosition);
    c->RotationAngle()->SetPoint(AAngles);
    return c;
  }

  // Only adds the item; no body exists until the system is activated, and the body type defaults
  // to dynamic.
  TNorvalePhysicsColliderPrefab* Collider(fmx::TControl3D* AControl, TNorvalePhysicsColliderKind AKind,
                                          TQ3BodyType AType = eDynamicBody) {
    TNorvalePhysicsColliderPrefab* item = System->Colliders()->Add();
    item->SetControl(AControl);
    item->SetKind(AKind);
    item->SetBodyType(AType);
    return item;
  }

  TNorvalePhysicsJointPrefab* Joint(fmx::TControl3D* A, fmx::TControl3D* B, TQ3JointType AType) {
    TNorvalePhysicsJointPrefab* item = System->Joints()->Add();
    item->SetJointType(AType);
    item->SetControlA(A);
    item->SetControlB(B);
    return item;
  }
};

// Component by component, so a failure names the axis; an AEps of 0 demands exact equality.
inline void ExpectNear(const TPoint3D& A, const TPoint3D& B, float AEps) {
  EXPECT_NEAR(A.X, B.X, AEps);
  EXPECT_NEAR(A.Y, B.Y, AEps);
  EXPECT_NEAR(A.Z, B.Z, AEps);
}

// Entries are flattened row by row, so "entry 12" in a failure means m41.
inline void ExpectMatrixNear(const TMatrix3D& A, const TMatrix3D& B, float AEps) {
  const float a[16] = {A.m11, A.m12, A.m13, A.m14, A.m21, A.m22, A.m23, A.m24,
                       A.m31, A.m32, A.m33, A.m34, A.m41, A.m42, A.m43, A.m44};
  const float b[16] = {B.m11, B.m12, B.m13, B.m14, B.m21, B.m22, B.m23, B.m24,
                       B.m31, B.m32, B.m33, B.m34, B.m41, B.m42, B.m43, B.m44};
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a[i], b[i], AEps) << "entry " << i;
}

}  // namespace physys
