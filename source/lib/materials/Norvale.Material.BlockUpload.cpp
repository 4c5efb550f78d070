/*
 * Push decides for each draw whether a program's uniform blocks go to the GPU. When the program
 * holds only the block ABlock, and its program, buffer and bytes match the copy kept from the last
 * upload, the buffer is only linked to its binding again. Otherwise every block is uploaded and
 * counted, and a fresh byte copy is kept, or dropped when the block cannot be watched.
 */
#include "Norvale.Material.BlockUpload.h"

#include <cstring>

#include "Norvale.Context.Buffers.h"
#include "Norvale.Context.Shader.h"

namespace Norvale {

void TUniformBlockUpload::Push(TShaderProgram* AProgram, const std::string& ABlock) {
  if (!AProgram) return;
  PUniformBufferStruct entry =
      AProgram->UniformBufferCount() == 1 ? AProgram->GetUniformBufferByName(ABlock) : nullptr;
  // A block is watched only if it has a buffer, data, a positive size and a non-negative binding.
  const bool watched = entry && entry->Buffer && entry->Data && entry->Size > 0 && entry->Binding >= 0;
  if (watched && AProgram == FProgram && entry->Buffer.get() == FBuffer &&
      FBytes.size() == static_cast<std::size_t>(entry->Size) &&
      std::memcmp(FBytes.data(), entry->Data, FBytes.size()) == 0) {
    entry->Buffer->LinkWithBindingPoint(static_cast<rtl::Cardinal>(entry->Binding), false);
    return;
  }
  AProgram->PushUniformBuffers();
  ++FUploads;
  // An unwatched block keeps no copy, so every later Push uploads again.
  if (!watched) {
    Forget();
    return;
  }
  FProgram = AProgram;
  FBuffer = entry->Buffer.get();
  const auto* bytes = static_cast<const unsigned char*>(entry->Data);
  FBytes.assign(bytes, bytes + entry->Size);
}

void TUniformBlockUpload::Forget() {
  FProgram = nullptr;
  FBuffer = nullptr;
  FBytes.clear();
}

}  // namespace Norvale
