// Mesh definitions with their GPU copy on the real OpenGL context: the static flag set on a
// worker thread completes on the main thread, and freeing a definition with work still
// queued is clean. Apart from the definitions suite, which stays free of the driver.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "Norvale.Context.Buffers.h"
#include "Norvale.DefTypes.h"
#include "context/GLEnvironment.h"
#include "rtl/Threads.h"

using namespace Norvale;
using rtl::TOwned;

namespace {

// Bind returns the GPU buffer's size in bytes. The read target follows the buffer's binding
// target, and glGetBufferSubData is skipped for an empty buffer so no zero-length read is issued.
std::vector<rtl::Byte> BufferContents(TBufferObject* ABuffer) {
  const rtl::NativeInt size = ABuffer->Bind();
  std::vector<rtl::Byte> bytes(static_cast<std::size_t>(size));
  const GLenum target =
      ABuffer->Target() == TBufferBindingTarget::ElementArray ? GL_ELEMENT_ARRAY_BUFFER : GL_ARRAY_BUFFER;
  if (size > 0) glGetBufferSubData(target, 0, size, bytes.data());
  ABuffer->Unbind();
  return bytes;
}

// The CPU-side bytes of a source, from Buffer() over Size() bytes, for comparison with
// BufferContents.
template <class TBuffer>
std::vector<rtl::Byte> MemoryOf(const TBuffer* ABuffer) {
  return std::vector<rtl::Byte>(ABuffer->Buffer(), ABuffer->Buffer() + ABuffer->Size());
}

// One corner is lifted to z = 0.5, so the quad is not planar.
TOwned<TMeshDef> FanMesh() {
  TOwned<TMeshDef> mesh(rtl::Create<TMeshDef>(nullptr));
  mesh->AddPolygon(T3DPolygon{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0.5f}});
  return mesh;
}

// Joining before returning means the work has ended. Anything it queued for the main thread stays
// pending until CheckSynchronize runs.
void OnWorker(const std::function<void()>& AWork) {
  std::thread worker(AWork);
  worker.join();
}

class MeshDefBuffer : public ::testing::Test {
 protected:
  void SetUp() override { NV_REQUIRE_GL(); }
  // Pumps the queue once. Afterwards every test must leave no queued work and no GL error; without
  // a GL context there is nothing to check.
  void TearDown() override {
    if (!nvtest::GLAvailable()) return;
    rtl::CheckSynchronize();
    EXPECT_EQ(rtl::PendingSynchronizeCount(), 0);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }
};

TEST_F(MeshDefBuffer, StaticFlagSetOnAWorkerCompletesWhenTheQueueIsPumped) {
  TOwned<TMeshDef> mesh = FanMesh();
  OnWorker([&] { mesh->SetIsStatic(true); });
  EXPECT_TRUE(mesh->IsStatic());
  // Set on a worker, the flag reads true at once, but the GPU copy exists only after the main
  // thread pumps the queue.
  EXPECT_EQ(mesh->BufferObject(), nullptr);
  EXPECT_TRUE(rtl::CheckSynchronize());
  TMeshBufferObject* buffer = mesh->BufferObject();
  ASSERT_NE(buffer, nullptr);
  // A static mesh's buffer is its own static buffer.
  EXPECT_EQ(buffer->StaticBuffer(), buffer);
  EXPECT_EQ(buffer->Kind(), TNorvalePrimitivesKind::Triangles);
  EXPECT_EQ(BufferContents(buffer->GetComponent(TMeshBufferComponent::All)), MemoryOf(mesh->VertexSource()));
  EXPECT_EQ(BufferContents(buffer->GetComponent(TMeshBufferComponent::Indices)), MemoryOf(mesh->IndexSource()));
}

TEST_F(MeshDefBuffer, RefreshAndUpdateKeepTheGpuCopyCurrent) {
  TOwned<TMeshDef> mesh = FanMesh();
  mesh->SetIsStatic(true);  // on the main thread: at once
  ASSERT_NE(mesh->BufferObject(), nullptr);
  // The CPU copy now differs from the GPU copy. The refresh requested from the worker is only
  // applied when CheckSynchronize runs.
  mesh->VertexSource()->SetVertices(0, {5, 6, 7});
  OnWorker([&] { mesh->RefreshMeshBuffer(true); });
  rtl::CheckSynchronize();
  EXPECT_EQ(BufferContents(mesh->BufferObject()->GetComponent(TMeshBufferComponent::All)),
            MemoryOf(mesh->VertexSource()));
  // The kind set on the buffer must survive the rebuild that UpdateMeshBuffer does after the extra
  // triangle is added.
  mesh->BufferObject()->SetKind(TNorvalePrimitivesKind::Lines);
  mesh->AddPolygon(T3DPolygon{{0, 0, 1}, {1, 0, 1}, {1, 1, 1}});
  mesh->UpdateMeshBuffer();
  ASSERT_NE(mesh->BufferObject(), nullptr);
  EXPECT_EQ(mesh->BufferObject()->Kind(), TNorvalePrimitivesKind::Lines);
  EXPECT_EQ(BufferContents(mesh->BufferObject()->GetComponent(TMeshBufferComponent::Indices)),
            MemoryOf(mesh->IndexSource()));
}

TEST_F(MeshDefBuffer, StaticFlagClearedOnAWorkerFreesTheGpuCopyOnTheMainThread) {
  TOwned<TMeshDef> mesh = FanMesh();
  mesh->SetIsStatic(true);
  ASSERT_NE(mesh->BufferObject(), nullptr);
  OnWorker([&] { mesh->SetIsStatic(false); });
  EXPECT_FALSE(mesh->IsStatic());
  // The GPU copy is dropped from the mesh at once. Its release stays as the single queued item
  // until the main thread pumps.
  EXPECT_EQ(mesh->BufferObject(), nullptr);
  EXPECT_EQ(rtl::PendingSynchronizeCount(), 1);
  rtl::CheckSynchronize();
}

TEST_F(MeshDefBuffer, FreeingWithWorkStillQueuedIsClean) {
  TOwned<TMeshDef> mesh = FanMesh();
  mesh->SetIsStatic(true);
  OnWorker([&] {
    mesh->UpdateMeshBuffer();  // frees the GPU copy (handed to the main thread), queues a new one
    mesh->RefreshMeshBuffer(true);
    mesh->SetIsStatic(true);
    mesh.reset();
  });
  EXPECT_EQ(rtl::PendingSynchronizeCount(), 1);  // only the release of the first GPU copy
  rtl::CheckSynchronize();

  // A mesh freed on the main thread before the pump leaves none of its queued creation work
  // behind.
  TOwned<TMeshDef> second = FanMesh();
  OnWorker([&] { second->SetIsStatic(true); });
  second.reset();
  EXPECT_EQ(rtl::PendingSynchronizeCount(), 0);
}

TEST_F(MeshDefBuffer, SubMeshesFollowTheStaticFlag) {
  TOwned<TMeshDef> mesh = FanMesh();
  TMeshDef* sub = rtl::Create<TMeshDef>(mesh.get());
  mesh->AddMesh(sub);
  sub->AddPolygon(T3DPolygon{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}});
  // The group's GPU copy must draw its own indices over the owner's vertices once the flag reaches
  // the sub-meshes.
  TVertexGroupDef* group = rtl::Create<TVertexGroupDef>(mesh.get());
  mesh->AddMesh(group);
  group->AddIndices(std::vector<Cardinal>{2, 1, 0}, 0, 3, 0);
  OnWorker([&] { mesh->SetIsStatic(true); });
  rtl::CheckSynchronize();
  ASSERT_NE(sub->BufferObject(), nullptr);
  ASSERT_NE(group->BufferObject(), nullptr);
  // The group draws its own indices over its owner's vertices.
  EXPECT_EQ(BufferContents(group->BufferObject()->GetComponent(TMeshBufferComponent::All)),
            MemoryOf(mesh->VertexSource()));
  EXPECT_EQ(BufferContents(group->BufferObject()->GetComponent(TMeshBufferComponent::Indices)),
            MemoryOf(group->IndexSource()));
}

}  // namespace
