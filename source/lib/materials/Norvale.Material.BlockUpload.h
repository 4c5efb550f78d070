// TUniformBlockUpload: pushes a material's uniform block to its program only when the
// bytes changed. A block buffer belongs to one program and keeps what it was given, so a
// draw whose block equals the one the same buffer got last only puts that buffer back on
// its binding point, which another program's block may have taken since.
//
// Main thread only.
#pragma once

#include <string>
#include <vector>

#include "Norvale.Context.Types.h"

namespace Norvale {

class TShaderProgram;
class TBufferObject;

class TUniformBlockUpload {
 public:
  // Uploads AProgram's blocks unless the program, its block buffer and the bytes of the
  // block ABlock are those of the last upload. A program holding other blocks beside
  // ABlock always uploads (their bytes are not watched).
  void Push(TShaderProgram* AProgram, const std::string& ABlock);
  // The next Push uploads (the program was rebuilt or let go).
  void Forget();
  // How often the block went to the GPU.
  Integer Uploads() const { return FUploads; }

 private:
  const TShaderProgram* FProgram = nullptr;
  const TBufferObject* FBuffer = nullptr;
  std::vector<unsigned char> FBytes;
  Integer FUploads = 0;
};

}  // namespace Norvale
