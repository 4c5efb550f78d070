// START pressed and released at random short intervals on the real clock while the frames
// run, and the window closed while the physics runs: the simulation thread, the pose
// write-back and the frame loop meet the bodies coming and going at every point of a step.
// Run under ThreadSanitizer and AddressSanitizer. CI makes a few dozen presses; the
// environment variable NV_DEMO_STRESS_PRESSES asks for more (a few hundred or thousand).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "DemoSupport.h"
#include "fmx/Forms.h"

namespace {

using namespace demotest;

int Presses() {
  if (const char* text = std::getenv("NV_DEMO_STRESS_PRESSES"))
    if (const int n = std::atoi(text); n > 0) return n;
  return 24;
}

// Runs the application's loop for about AMilliseconds of real time (frames, pose write-back,
// the demo's timer).
void RunFor(int AMilliseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
  do {
    fmx::Application->ProcessMessages();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  } while (std::chrono::steady_clock::now() < until);
}

TEST(DemoStressTest, StartPressedAndReleasedAtRandomThenTheWindowClosedWhileItRuns) {
  NV_REQUIRE_GL();
  const int presses = Presses();
  const unsigned seed = std::random_device{}();
  std::printf("DemoStressTest: %d presses, seed %u\n", presses, seed);
  std::mt19937 random(seed);
  // Most waits are shorter than a world step (33 ms), some span a few.
  std::uniform_int_distribution<int> wait(0, 40);
  // A window per round: each is closed with its physics running.
  constexpr int Rounds = 4;
  int done = 0;
  for (int round = 0; round < Rounds; ++round) {
    SCOPED_TRACE(round);
    rtl::TOwned<TForm1> form(rtl::Create<TForm1>(nullptr));
#if defined(__SANITIZE_THREAD__)
    // The GL driver's threads are invisible to ThreadSanitizer, which takes their work for
    // races: there the physics, its write-back and the timer run without the frames.
    form->NorvaleViewport1->SetUseFixedFrameRate(false);
#endif
    const int count = (presses - done) / (Rounds - round) | 1;  // odd: the round ends pressed
    for (int i = 0; i < count; ++i, ++done) {
      form->Button1->Click();
      const bool pressed = form->Button1->IsPressed();
      ASSERT_EQ(form->NorvalePhysicsSystem1->Active(), pressed);
      ASSERT_EQ(BodyCount(form.get()), pressed ? 18 : 0);
      RunFor(wait(random));
    }
    ASSERT_TRUE(form->NorvalePhysicsSystem1->Active());
    form->Close();
    form.reset();
    fmx::Application->ProcessMessages();
  }
}

}  // namespace
