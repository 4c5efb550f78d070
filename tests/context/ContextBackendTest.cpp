// Backend class references, the GPU memory manager and the extension list.
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include "GLEnvironment.h"
#include "Norvale.Context.Backend.OpenGL.h"
#include "Norvale.Context.Buffers.OpenGL.h"
#include "Norvale.Context.Shader.OpenGL.h"
#include "rtl/Strings.h"

using namespace Norvale;

// InitializeOpenGLBackend puts the OpenGL classes into each class slot. FinalizeOpenGLBackend puts
// the abstract classes back, whose operations raise and whose factories refuse to create anything.
TEST(ContextBackend, StartUpStoresTheOpenGLClassesAndShutdownPutsTheAbstractOnesBack) {
  InitializeOpenGLBackend();
  EXPECT_EQ(MemoryManagerClass()->Class(), TOpenGLMemoryManager::StaticClass());
  EXPECT_EQ(ExtensionsClass(), TOpenGLExtensions::StaticClass());
  EXPECT_EQ(ShaderProgramClass()->Class(), TOpenGLShaderProgram::StaticClass());
  EXPECT_EQ(FBOTextureMapClass(), TOpenGLFBOTextureMap::StaticClass());
  EXPECT_EQ(FrameBufferObjectClass(), TOpenGLFrameBufferObject::StaticClass());
  EXPECT_EQ(BufferObjectClass(), TOpenGLBufferObject::StaticClass());

  FinalizeOpenGLBackend();
  EXPECT_EQ(MemoryManagerClass()->Class(), TNorvaleMemoryManager::StaticClass());
  EXPECT_EQ(ShaderProgramClass()->Class(), TShaderProgram::StaticClass());
  EXPECT_EQ(BufferObjectClass(), TBufferObject::StaticClass());
  // After shutdown the abstract classes answer: their operations raise, they cannot be made.
  EXPECT_THROW(TNorvaleMemoryManager::GetTotalMemory(), EAbstractError);
  EXPECT_THROW(ShaderProgramClass()->ActivateDefault(), EAbstractError);
  EXPECT_THROW(CreateExtensions(), rtl::EInvalidOperation);
  EXPECT_THROW(CreateBufferObject(TBufferUsage::StaticDraw, TBufferBindingTarget::Array, nullptr),
               rtl::EInvalidOperation);
  EXPECT_THROW(CreateFrameBufferObject(nullptr, false, fmx::TMultisample::None), rtl::EInvalidOperation);
  // Reinstalls the OpenGL backend so that tests running after this one find it in place.
  InitializeOpenGLBackend();
}

TEST(ContextBackend, MemoryQueryWithoutTheNVXExtensionGivesZeroAndNoPendingError) {
  NV_REQUIRE_GL();
  InitializeOpenGLBackend();
  // Drains errors left by earlier GL calls, so the final check sees only what the memory queries
  // caused.
  while (glGetError() != GL_NO_ERROR) {
  }
  auto extensions = CreateExtensions();
  // With the extension present the queries return real sizes, so the zero checks would not hold.
  if (extensions->Extension("GL_NVX_gpu_memory_info")) GTEST_SKIP() << "driver has the NVX memory queries";
  EXPECT_EQ(TNorvaleMemoryManager::GetTotalMemory(), 0);
  EXPECT_EQ(TNorvaleMemoryManager::GetCurrentMemory(), 0);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST(ContextBackend, ExtensionListHoldsEveryNameAndIgnoresCase) {
  NV_REQUIRE_GL();
  InitializeOpenGLBackend();
  auto extensions = CreateExtensions();
  const rtl::TStringList& list = extensions->Extensions();
  ASSERT_GT(list.Count(), 0);
  // The driver's space-separated extension string serves as the reference count.
  const std::string all(reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS)));
  rtl::Integer names = 0;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] != ' ' && (i == 0 || all[i - 1] == ' ')) ++names;
  EXPECT_EQ(list.Count(), names);
  // A compatibility context reports the texture-compression extension the backend asks about.
  EXPECT_TRUE(extensions->Extension("GL_ARB_texture_compression"));
  // The lookup ignores case, so the lower-case spelling finds the same entry.
  EXPECT_TRUE(extensions->Extension("gl_arb_texture_compression"));
  EXPECT_FALSE(extensions->Extension("GL_NOT_AN_EXTENSION"));
  EXPECT_FALSE(extensions->Extension(""));
  const std::string renderer(reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
  // The renderer text is kept in upper case.
  EXPECT_EQ(extensions->Renderer(), rtl::AnsiUpperCase(renderer));
}
