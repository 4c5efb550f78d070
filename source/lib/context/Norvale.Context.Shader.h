// TShaderProgram: one linked GPU program of up to five stages (vertex, geometry,
// tessellation evaluation, tessellation control, pixel), with its stage handles, program
// handle, uniform variables by name and a registry of uniform buffers. The class is
// backend-neutral; programs are made through ShaderProgramClass(), which the OpenGL
// backend sets to TOpenGLShaderProgram at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Norvale.Context.Buffers.h"
#include "fmx/Shaders.h"
#include "rtl/Generics.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace Norvale {

using rtl::Integer;
using rtl::NativeUInt;

// One uniform block of a program.
struct TUniformBufferStruct {
  std::string Name;                     // block name in the shader
  Integer Binding = -1;                 // binding point (its place in the registry), -1 until registered
  const void* Data = nullptr;           // the caller's CPU-side block
  rtl::Int64 Size = 0;                  // bytes
  rtl::TOwned<TBufferObject> Buffer;    // the GPU buffer
};
using PUniformBufferStruct = TUniformBufferStruct*;

// A uniform variable of a program as the render context's setters use it: the variable
// (kind, location, size, texture unit) found once by its name and kept with the program,
// and the last call form the driver accepted for it on this program, which the same call
// again does not need to have checked.
struct TShaderUniform {
  fmx::TContextShaderVariable Variable;
  std::uint64_t AcceptedCall = 0;  // 0: none yet
};

// Fixed attribute locations, bound before linking; every vertex shader the engine builds
// declares its inputs with these names. "a_ModelMatrix" is a per-instance mat4 at
// locations 12 to 15.
inline constexpr const char* ShaderAttributeNames[13] = {
    "a_Position",  "a_Normal",    "a_Color",     "a_Color1",   "a_Color2",  "a_Color3",     "a_TexCoord0",
    "a_TexCoord1", "a_TexCoord2", "a_TexCoord3", "a_Binormal", "a_Tangent", "a_ModelMatrix"};

class TShaderProgram : public rtl::TObject {
  NV_CLASS(TShaderProgram, rtl::TObject)
 public:
  using TCtorArgs = std::tuple<rtl::TClass, fmx::TContextShader*, fmx::TContextShader*, fmx::TContextShader*,
                               fmx::TContextShader*, fmx::TContextShader*>;

  // The class functions of a shader-program class.
  struct TClassRef {
    rtl::TClass (*Class)();
    // Compiles one stage of type AType (a backend stage value) and returns its handle, also
    // after a failed compile (which is logged, and raised only when AIsInDesignTime).
    Integer (*BuildShader)(Integer AType, const fmx::TContextShaderCode& ACode, bool AIsInDesignTime);
    // Makes the backend's default (fixed-function) program current.
    void (*ActivateDefault)();
    // The same for the end of a draw: the default program is current from here on, and the
    // backend binds it when a later GL call depends on the program (so a program that is
    // made current again before the next draw is not unbound and bound in between).
    void (*ActivateDefaultOnNextUse)();
  };
  static const TClassRef* ClassRef();

  // Stores the stages; the program is built in AfterConstruction (InitializeProgramEx).
  // A program of two stages passes nullptr for the geometry and tessellation stages.
  TShaderProgram(rtl::TClass AContextClass, fmx::TContextShader* AVS, fmx::TContextShader* AGS,
                 fmx::TContextShader* ATSE, fmx::TContextShader* ATSC, fmx::TContextShader* APS);
  ~TShaderProgram() override;
  TShaderProgram(const TShaderProgram&) = delete;
  TShaderProgram& operator=(const TShaderProgram&) = delete;
  void AfterConstruction() override;

  rtl::TClass ContextClass() const { return FContextClass; }
  NativeUInt VS() const { return FVS; }
  NativeUInt GS() const { return FGS; }
  NativeUInt TSE() const { return FTSE; }
  NativeUInt TSC() const { return FTSC; }
  NativeUInt PS() const { return FPS; }
  NativeUInt Prog() const { return FProg; }
  const rtl::TDictionary<std::string, fmx::TContextShaderVariable>& Variables() const { return FVariables; }
  // The variable AName as the setters use it, nullptr when the program has none of that
  // name. Found once per name; the entry lives as long as the program.
  TShaderUniform* FindUniform(const std::string& AName);

  virtual bool Available() const = 0;
  virtual void Use() = 0;

  // Appends copies of AVariables to ASource's variables.
  static void AppendShaderVariables(fmx::TContextShaderSource& ASource,
                                    const fmx::TContextShaderVariables& AVariables);

  // --- Uniform-buffer registry (guarded by the registry's monitor) ---
  // The entry named AName, made on first registration with a GPU buffer filled from AData;
  // its binding point is its position in the registry. Beyond the render context's block
  // limits it raises "failed to register uniform buffer - maximum number of vertex uniform
  // blocks exceeded" (fragment, block size likewise); when a block limit is 1 or less
  // nothing is registered and the result is nullptr. Entries are held one by one, so the
  // pointer stays valid until that entry is removed or the registry cleared.
  PUniformBufferStruct RegisterUniformBuffer(const std::string& AName, const void* AData, rtl::Int64 ASize);
  void UnregisterUniformBufferByName(const std::string& AName);
  // Nothing for an index outside the registry.
  void UnregisterUniformBufferByIdx(Integer AIdx);
  void ClearUniformBuffers();
  // Exact (case-sensitive) name; -1 when absent.
  Integer IndexOfUniformBuffer(const std::string& AName) const;
  PUniformBufferStruct GetUniformBufferByName(const std::string& AName);
  Integer UniformBufferCount() const;
  // Links every block to its binding point on this program and uploads its data.
  void PushUniformBuffers();

 protected:
  void InitializeProgram(fmx::TContextShader* AVS, fmx::TContextShader* APS);
  virtual void InitializeProgramEx(fmx::TContextShader* AVS, fmx::TContextShader* AGS, fmx::TContextShader* ATSE,
                                   fmx::TContextShader* ATSC, fmx::TContextShader* APS) = 0;
  virtual void ReleaseUniformBuffer(TUniformBufferStruct& AEntry) = 0;

  NativeUInt FVS = 0;
  NativeUInt FGS = 0;
  NativeUInt FTSE = 0;
  NativeUInt FTSC = 0;
  NativeUInt FPS = 0;
  NativeUInt FProg = 0;
  rtl::TDictionary<std::string, fmx::TContextShaderVariable> FVariables;
  // Made on first registration. One allocation per entry keeps handed-out pointers valid
  // while other entries come and go.
  std::unique_ptr<std::vector<std::unique_ptr<TUniformBufferStruct>>> FUniformBuffers;
  bool FUniformBuffersModified = false;
  // FindUniform's entries by name; a name that is no variable keeps an empty entry.
  std::unordered_map<std::string, std::unique_ptr<TShaderUniform>> FUniforms;

 private:
  rtl::TClass FContextClass = nullptr;
  fmx::TContextShader* FStages[5] = {};  // only until AfterConstruction has built the program
};

using TShaderProgramClass = const TShaderProgram::TClassRef*;

// The backend's program class; TShaderProgram before start-up and after shutdown.
TShaderProgramClass& ShaderProgramClass();

// Makes a program of ShaderProgramClass() (the caller owns it). A failed link raises out
// of here with the half-built program freed.
TShaderProgram* CreateShaderProgram(rtl::TClass AContextClass, fmx::TContextShader* AVS, fmx::TContextShader* AGS,
                                    fmx::TContextShader* ATSE, fmx::TContextShader* ATSC,
                                    fmx::TContextShader* APS);

// The context's BuildShaderBinary, apart from the context: raises Exception
// "TNorvaleContext.CreateFromTexture failed - invalid context" when AValid is False; 0
// when no GL context is available; else the program class's BuildShader. A GL error left
// afterwards (AHasAnyErrors) is reported through RaiseShaderCompileException with
// ARaise = ADesignTime.
Integer BuildShaderBinary(const std::string& AContextClassName, bool AValid, bool AContextAvailable,
                          Integer AType, const fmx::TContextShaderCode& ACode, bool ADesignTime,
                          bool (*AHasAnyErrors)());

}  // namespace Norvale
