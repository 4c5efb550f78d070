// The platform's OpenGL context: version, profile, and a frame buffer round trip with
// plain GL calls (nothing of the engine involved).
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <vector>

#include "GLEnvironment.h"
#include "gl/GLContext.h"

TEST(PlatformGL, ContextIsCurrentCompatibility43OrLater) {
  NV_REQUIRE_GL();
  EXPECT_TRUE(gl::HasCurrentContext());
  EXPECT_GE(epoxy_gl_version(), 43);
  GLint mask = 0;
  glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &mask);
  EXPECT_TRUE(mask & GL_CONTEXT_COMPATIBILITY_PROFILE_BIT);
  // Fixed-function state is there: a compatibility context accepts it without error.
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glPopMatrix();
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(PlatformGL, FrameBufferClearReadsBack) {
  NV_REQUIRE_GL();
  GLuint tex = 0, fbo = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 32, 32, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
  glViewport(0, 0, 32, 32);
  glClearColor(1.0f, 0.5f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  std::vector<unsigned char> pixels(32 * 32 * 4);
  glReadPixels(0, 0, 32, 32, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &tex);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  for (int i : {0, 32 * 16 + 16, 32 * 32 - 1}) {
    EXPECT_EQ(pixels[i * 4 + 0], 0);                 // B
    EXPECT_NEAR(pixels[i * 4 + 1], 128, 1);          // G
    EXPECT_EQ(pixels[i * 4 + 2], 255);               // R
    EXPECT_EQ(pixels[i * 4 + 3], 255);               // A
  }
}
