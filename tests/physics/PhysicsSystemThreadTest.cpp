// The physics system with a world stepped on other threads: queued pose procedures after
// deactivation, controls freed while the world steps, a form freed in the demo's order. No
// GL: the scene objects are plain transforms, so the suite also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Norvale.Transform.h"
#include "PhysicsSystemSupport.h"

namespace {

using namespace physys;

// Steps the world once on a thread of its own, so the pose procedures are queued, not run.
void StepElsewhere(TNorvalePhysicsSystem* ASystem) {
  std::thread stepper([ASystem] {
    ASystem->Step();
    ASystem->Step();
  });
  stepper.join();
}

// Waits until the simulation thread has queued something for the main thread.
void WaitForQueuedWork() {
  while (rtl::PendingSynchronizeCount() == 0) std::this_thread::yield();
}

TEST(NorvalePhysicsThreadTest, PoseProceduresQueuedBeforeDeactivationDoNothing) {
  TForm form;
  auto* a = form.Add<TNorvaleTransform>({0, 0, 0}, {1, 1, 1}, {0, 30, 0});
  auto* b = form.Add<TNorvaleTransform>({3, 0, 0}, {1, 1, 1});
  form.Collider(a, ckBox);
  form.Collider(b, ckSphere);
  form.System->SetActive(true);
  StepElsewhere(form.System);
  ASSERT_GT(rtl::PendingSynchronizeCount(), 0);

  form.System->SetActive(false);
  // Moved by the application after deactivation: the old procedures must not undo it.
  a->Position()->SetPoint({7, 8, 9});
  PumpQueue();
  ExpectNear(a->Position()->Point(), {7, 8, 9}, 0);
  ExpectNear(b->Position()->Point(), {3, 0, 0}, 0);
}

TEST(NorvalePhysicsThreadTest, ProceduresQueuedForAFreedControlDoNothing) {
  TForm form;
  auto* a = form.Add<TNorvaleTransform>({0, 0, 0}, {1, 1, 1});
  auto* b = form.Add<TNorvaleTransform>({3, 0, 0}, {1, 1, 1});
  form.Collider(a, ckBox);
  form.Collider(b, ckBox);
  form.System->SetActive(true);
  StepElsewhere(form.System);
  ASSERT_GT(rtl::PendingSynchronizeCount(), 0);
  // Its removal takes the body out of the world and voids what was queued for it.
  rtl::Free(a);
  EXPECT_EQ(form.System->Engine()->BodyCount(), 1);
  EXPECT_EQ(form.System->Colliders()->Items(0)->Control(), nullptr);
  PumpQueue();
  form.System->SetActive(false);
}

TEST(NorvalePhysicsThreadTest, FreeingAControlWhileTheWorldStepsOnItsThread) {
  TForm form;
  std::vector<TNorvaleTransform*> boxes;
  for (int i = 0; i < 4; ++i) {
    boxes.push_back(form.Add<TNorvaleTransform>({float(i) * 2, 0, 0}, {1, 1, 1}));
    form.Collider(boxes.back(), ckBox);
  }
  form.Joint(boxes[0], boxes[1], TQ3JointType::BallAndSocket);
  form.System->SetAsync(true);
  EXPECT_TRUE(form.System->Async());
  form.System->SetActive(true);
  EXPECT_TRUE(form.System->Active());
  WaitForQueuedWork();
  PumpQueue();
  rtl::Free(boxes[1]);
  rtl::Free(boxes[2]);
  EXPECT_EQ(form.System->Engine()->BodyCount(), 2);
  WaitForQueuedWork();
  PumpQueue();
  form.System->SetAsync(false);
  EXPECT_FALSE(form.System->Async());
  PumpQueue();
  form.System->SetActive(false);
}

TEST(NorvalePhysicsThreadTest, AsyncOffJoinsTheThreadWhileItIsActive) {
  TForm form;
  auto* a = form.Add<TNorvaleTransform>({0, 0, 0}, {1, 1, 1});
  form.Collider(a, ckBox);
  form.System->SetAsync(true);
  form.System->SetAsync(true);  // keeps its thread
  form.System->SetActive(true);
  WaitForQueuedWork();
  form.System->SetAsync(false);
  EXPECT_FALSE(form.System->Engine()->IsThreaded());
  PumpQueue();
}

TEST(NorvalePhysicsThreadTest, FormFreedInTheDemosOrderWhileTheQueueIsPumped) {
  auto form = std::make_unique<TForm>();
  // The scene objects come after the physics system, so they are freed first.
  std::vector<TNorvaleTransform*> boxes;
  for (int i = 0; i < 3; ++i) {
    boxes.push_back(form->Add<TNorvaleTransform>({float(i) * 2, 0, 0}, {1, 1, 1}, {0, float(i) * 40, 0}));
    form->Collider(boxes.back(), ckBox);
  }
  form->Joint(boxes[0], boxes[1], TQ3JointType::Hinge);
  form->System->SetAsync(true);
  form->System->SetActive(true);
  WaitForQueuedWork();
  PumpQueue();
  WaitForQueuedWork();
  form.reset();
  PumpQueue();
}

}  // namespace
