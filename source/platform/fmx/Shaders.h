// The framework's context shaders: a shader stage with its code per shader architecture
// and the variables the code declares, and TShaderManager, the process's registry of
// shaders by name. A shader's GPU name is made by the context that first uses it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtl/Objects.h"
#include "rtl/TypInfo.h"
#include "rtl/Types.h"

namespace fmx {

using rtl::Integer;

enum class TContextShaderArch : std::uint8_t {
  Undefined,
  DX9,
  DX10,
  DX11_level_9,
  DX11,
  GLSL,
  Mac,
  IOS,
  Android,
  Metal
};
NV_ENUM_INFO(TContextShaderArch, "TContextShaderArch", "Undefined", "DX9", "DX10", "DX11_level_9",
             "DX11", "GLSL", "Mac", "IOS", "Android", "Metal")

enum class TContextShaderKind : std::uint8_t { VertexShader, PixelShader };
NV_ENUM_INFO(TContextShaderKind, "TContextShaderKind", "VertexShader", "PixelShader")

// The framework's variable kinds are 0 to 5; the engine adds a single integer (6) and an
// integer array (7) in the same byte.
enum class TContextShaderVariableKind : std::uint8_t { Float, Float2, Float3, Vector, Matrix, Texture, Int, IntArray };
NV_ENUM_INFO(TContextShaderVariableKind, "TContextShaderVariableKind", "Float", "Float2", "Float3",
             "Vector", "Matrix", "Texture", "Int", "IntArray")

using TContextShaderCode = rtl::TBytes;
using TContextShaderHandle = rtl::NativeUInt;

struct TContextShaderVariable {
  std::string Name;
  TContextShaderVariableKind Kind = TContextShaderVariableKind::Float;
  Integer Index = 0;  // location (register) of the variable
  Integer Size = 0;   // number of elements (registers)
  // The stage that declares it: 0 vertex, 1 pixel (the framework's TContextShaderKind);
  // the engine adds 2 geometry, 3 tessellation evaluation, 4 tessellation control.
  rtl::Byte ShaderKind = 0;
  Integer TextureUnit = 0;  // for textures

  static TContextShaderVariable Create(const std::string& AName, TContextShaderVariableKind AKind,
                                       Integer AIndex, Integer ASize) {
    return {AName, AKind, AIndex, ASize, 0, 0};
  }
};
using TContextShaderVariables = std::vector<TContextShaderVariable>;

struct TContextShaderSource {
  TContextShaderArch Arch = TContextShaderArch::Undefined;
  TContextShaderCode Code;
  TContextShaderVariables Variables;

  static TContextShaderSource Create(TContextShaderArch AArch, TContextShaderCode ACode,
                                     TContextShaderVariables AVariables) {
    return {AArch, std::move(ACode), std::move(AVariables)};
  }
  // Code given as text.
  static TContextShaderSource Create(TContextShaderArch AArch, const std::string& AText,
                                     TContextShaderVariables AVariables);
  bool IsDefined() const { return Arch != TContextShaderArch::Undefined && !Code.empty(); }
  // Index of the variable with that name (case-sensitive), -1 when absent.
  Integer FindVariable(const std::string& AName) const;
};

class TContextShader : public rtl::TObject {
  NV_CLASS(TContextShader, rtl::TObject)
 public:
  TContextShader() = default;
  // Releases the GPU shader (through the default context class) when it has one.
  ~TContextShader() override;
  TContextShader(const TContextShader&) = delete;
  TContextShader& operator=(const TContextShader&) = delete;

  static TContextShader* Create(TContextShaderKind AKind, const std::string& AName,
                                std::vector<TContextShaderSource> ASources);
  void LoadFromData(const std::string& AName, TContextShaderKind AKind, const std::string& AOriginalSource,
                    std::vector<TContextShaderSource> ASources);

  const std::string& Name() const { return FName; }
  TContextShaderKind Kind() const { return FKind; }
  // The stage as the engine's wider stage enumeration reads it (same ordinals for the
  // framework's two stages).
  rtl::Byte KindOrdinal() const { return FKindOrdinal; }
  void SetKindOrdinal(rtl::Byte AValue) { FKindOrdinal = AValue; }
  const std::string& OriginalSource() const { return FOriginalSource; }
  const std::vector<TContextShaderSource>& Sources() const { return FSources; }
  // The source for AArch; an undefined (empty) source when there is none.
  TContextShaderSource GetSourceByArch(TContextShaderArch AArch) const;

  TContextShaderHandle Handle() const { return FHandle; }
  void SetHandle(TContextShaderHandle AValue) { FHandle = AValue; }

 private:
  std::string FName;
  TContextShaderKind FKind = TContextShaderKind::VertexShader;
  rtl::Byte FKindOrdinal = 0;
  std::string FOriginalSource;
  std::vector<TContextShaderSource> FSources;
  TContextShaderHandle FHandle = 0;
};

// The process's shaders by name. The manager holds a reference to every shader registered
// with it; a holder that took its own reference (GetSharedShader) keeps a shader alive
// after the manager lets it go.
class TShaderManager {
 public:
  // Registers AShader under its name (taking ownership) and returns it; a name already
  // registered raises EInvalidOperation ("Shader '%s' already registered"). nullptr raises
  // EArgumentNilException.
  static TContextShader* RegisterShader(TContextShader* AShader);
  // Creates a shader from its sources and registers it. A name already registered is
  // given to the new shader: the manager lets the old one go, which lives on for as long
  // as someone else holds it.
  static TContextShader* RegisterShaderFromData(const std::string& AName, TContextShaderKind AKind,
                                                const std::string& AOriginalSource,
                                                std::vector<TContextShaderSource> ASources);
  // The shader registered under that name, or nullptr.
  static TContextShader* GetShader(const std::string& AName);
  // The same, as a reference of the caller's own; empty when the name is not registered.
  static std::shared_ptr<TContextShader> GetSharedShader(const std::string& AName);
  // Lets the shader of that name go (nothing for an unknown name).
  static void UnregisterShader(const std::string& AName);
  // Lets every registered shader go.
  static void UnInitialize();
};

}  // namespace fmx
