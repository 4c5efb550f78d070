// Scene objects freed by a render handler during a frame: the frame goes on without the
// freed ones, the next frame and the picking queries do not see them, and the objects left
// are still drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Norvale.Cube.h"
#include "common/HeadlessViewport.h"
#include "context/GLEnvironment.h"

namespace {

using namespace Norvale;

// Four objects in render-list order: a cube "first", a dummy "group" holding a cube "inner",
// then a cube "last"; each counts its OnRender calls by name.
struct TFreeScene : nvtest::THeadlessViewport {
  std::map<std::string, int> Rendered;
  std::vector<std::string> Order;  // of the OnRender calls
  std::map<std::string, fmx::TControl3D*> Objects;

  TFreeScene() : THeadlessViewport({.Light = false}) {
    Add<TNorvaleCube>("first", Viewport)->Position()->SetPoint({-1.5f, 0, 0});
    Add<fmx::TDummy>("group", Viewport);
    Add<TNorvaleCube>("inner", Objects["group"]);
    Add<TNorvaleCube>("last", Viewport)->Position()->SetPoint({1.5f, 0, 0});
  }
  template <class T>
  T* Add(const std::string& AName, fmx::TFmxObject* AParent) {
    T* object = rtl::Create<T>(Form.get());
    object->SetName(AName);
    object->SetParent(AParent);
    object->SetHitTest(true);
    object->OnMouseDown = [](auto...) {};
    object->OnRender = [this, AName](rtl::TObject*, fmx::TContext3D*) {
      ++Rendered[AName];
      Order.push_back(AName);
    };
    Objects[AName] = object;
    return object;
  }
  // AName's handler also frees AVictim the first time it runs.
  void FreeFrom(const std::string& AName, const std::string& AVictim) {
    fmx::TControl3D* victim = Objects[AVictim];
    Objects[AName]->OnRender = [this, AName, victim, done = false](rtl::TObject*, fmx::TContext3D*) mutable {
      ++Rendered[AName];
      Order.push_back(AName);
      if (done) return;
      done = true;
      victim->Free();
    };
  }
  bool Listed(const std::string& AName) {
    const auto& list = Viewport->RenderingList();
    return std::find(list.begin(), list.end(), Objects[AName]) != list.end();
  }
};

struct TFreeCase {
  const char* Name;
  const char* Handler;      // whose OnRender frees
  const char* Victim;       // what it frees
  std::vector<const char*> Gone;  // the victim and what goes with it
};

TEST(RenderListFreeTest, AnObjectFreedDuringAFrameIsNotVisitedAndTheFrameGoesOn) {
  NV_REQUIRE_GL();
  const TFreeCase cases[] = {
      {"a later object", "first", "last", {"last"}},
      {"the object itself", "first", "first", {"first"}},
      {"a later object with its child", "first", "group", {"group", "inner"}},
      {"a later child", "first", "inner", {"inner"}},
      {"an earlier object", "last", "first", {"first"}},
      {"an earlier object with its child", "last", "group", {"group", "inner"}},
  };
  for (const TFreeCase& c : cases) {
    TFreeScene scene;
    scene.Frame();
    for (const char* name : {"first", "group", "inner", "last"}) ASSERT_EQ(scene.Rendered[name], 1) << c.Name << ": " << name;
    const std::vector<std::string> order = scene.Order;
    const auto place = [&](const std::string& AName) { return std::find(order.begin(), order.end(), AName) - order.begin(); };
    scene.FreeFrom(c.Handler, c.Victim);
    EXPECT_NO_THROW(scene.Frame()) << c.Name;
    for (const char* name : {"first", "group", "inner", "last"}) {
      const bool gone = std::find_if(c.Gone.begin(), c.Gone.end(), [&](const char* G) { return std::string(G) == name; }) !=
                        c.Gone.end();
      // Freed before its turn: not visited again; freed by itself or after its turn: visited.
      const int expected = gone && place(name) > place(c.Handler) ? 1 : 2;
      EXPECT_EQ(scene.Rendered[name], expected) << c.Name << ": " << name;
      if (gone) {
        EXPECT_FALSE(scene.Listed(name)) << c.Name << ": " << name;
        scene.Objects.erase(name);
      }
    }
    // The next frame and the queries see the objects that are left.
    scene.Frame();
    for (const auto& [name, object] : scene.Objects) EXPECT_EQ(scene.Rendered[name], 3) << c.Name << ": " << name;
    const fmx::TPointF centre = scene.Viewport->LocalToAbsolute(fmx::TPointF::Create(32, 32));
    EXPECT_NO_THROW(scene.Viewport->RayCastIntersect(centre)) << c.Name;
    EXPECT_NO_THROW(scene.Viewport->ObjectAtPoint3D(centre)) << c.Name;
  }
}

TEST(RenderListFreeTest, APickBetweenFramesPassesOverAnObjectFreedSinceTheLastFrame) {
  NV_REQUIRE_GL();
  TFreeScene scene;
  // The pick over the centre reaches the inner cube's entry: nothing before it answers.
  scene.Objects["group"]->SetHitTest(false);
  scene.Frame();
  ASSERT_TRUE(scene.Listed("inner"));
  scene.Objects["inner"]->Free();
  scene.Objects.erase("inner");
  const fmx::TPointF centre = scene.Viewport->LocalToAbsolute(fmx::TPointF::Create(32, 32));
  EXPECT_EQ(scene.Viewport->RayCastIntersect(centre), nullptr);
  EXPECT_EQ(scene.Viewport->RayCastIntersect(scene.Viewport->LocalToAbsolute(scene.Viewport->WorldToScreen({1.5f, 0, 0}))),
            scene.Objects["last"]);
}

}  // namespace
