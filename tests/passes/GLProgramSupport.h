// A GL program linked straight from shader texts, for questions about how GL lays out its
// uniform blocks (sizes and member offsets).
#pragma once

#include <epoxy/gl.h>

#include <string>
#include <utility>
#include <vector>

namespace nvtest {

// Owns one GL program object built from the given stages. A stage that fails to compile only adds
// its log to FLog and is still attached, so the failure shows up as Linked() being false. Copying
// is deleted so that no two objects delete the same handle.
class TLinkedProgram {
 public:
  // Each pair is a shader stage kind and its null-terminated source text. Each log read is capped
  // at the 4096-byte buffer.
  explicit TLinkedProgram(const std::vector<std::pair<GLenum, const char*>>& AStages) {
    FProgram = glCreateProgram();
    std::vector<GLuint> shaders;
    for (const auto& [kind, text] : AStages) {
      const GLuint shader = glCreateShader(kind);
      glShaderSource(shader, 1, &text, nullptr);
      glCompileShader(shader);
      GLint ok = 0;
      glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
      if (!ok) {
        char log[4096] = {};
        glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
        FLog += log;
      }
      glAttachShader(FProgram, shader);
      shaders.push_back(shader);
    }
    glLinkProgram(FProgram);
    GLint linked = 0;
    glGetProgramiv(FProgram, GL_LINK_STATUS, &linked);
    FLinked = linked != 0;
    if (!FLinked) {
      char log[4096] = {};
      glGetProgramInfoLog(FProgram, sizeof(log), nullptr, log);
      FLog += log;
    }
    // The shaders are still attached, so GL keeps them with the linked program. Deleting them here
    // leaves the program as the only object to release.
    for (GLuint shader : shaders) glDeleteShader(shader);
  }
  ~TLinkedProgram() { glDeleteProgram(FProgram); }
  TLinkedProgram(const TLinkedProgram&) = delete;
  TLinkedProgram& operator=(const TLinkedProgram&) = delete;

  bool Linked() const { return FLinked; }
  const std::string& Log() const { return FLog; }
  GLuint Handle() const { return FProgram; }
  // Returns -1 when the name is not an active block of the linked program. Otherwise it returns
  // the byte size GL gives the block, which callers compare with sizeof of the C++ struct.
  GLint BlockSize(const char* ABlock) const {
    const GLuint index = glGetUniformBlockIndex(FProgram, ABlock);
    if (index == GL_INVALID_INDEX) return -1;
    GLint size = -1;
    glGetActiveUniformBlockiv(FProgram, index, GL_UNIFORM_BLOCK_DATA_SIZE, &size);
    return size;
  }
  // AMember is the name as GL reports it, such as "_Lights[7]._Enabled". Returns -1 when GL finds
  // no such uniform; otherwise it returns the offset within its block.
  GLint Offset(const char* AMember) const {
    GLuint index = GL_INVALID_INDEX;
    glGetUniformIndices(FProgram, 1, &AMember, &index);
    if (index == GL_INVALID_INDEX) return -1;
    GLint offset = -1;
    glGetActiveUniformsiv(FProgram, 1, &index, GL_UNIFORM_OFFSET, &offset);
    return offset;
  }

 private:
  GLuint FProgram = 0;
  bool FLinked = false;
  std::string FLog;
};

}  // namespace nvtest
