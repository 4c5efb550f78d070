/*
 * Keeps shader stages and the process-wide registry of them. A TContextShader holds its name,
 * stage and per-architecture sources, and its destructor hands a nonzero handle back to the
 * default context class. TShaderManager maps names to shared references under one mutex. Each
 * removal moves references out of the map so that shaders are destroyed only after the lock is
 * released.
 */
#include "fmx/Shaders.h"

#include <mutex>

#include "fmx/Context3D.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TContextShader, "FMX.Types3D")

TContextShaderSource TContextShaderSource::Create(TContextShaderArch AArch, const std::string& AText,
                                                  TContextShaderVariables AVariables) {
  // The text's bytes are copied one for one into the code buffer, with no terminator added.
  return {AArch, TContextShaderCode(AText.begin(), AText.end()), std::move(AVariables)};
}

Integer TContextShaderSource::FindVariable(const std::string& AName) const {
  // Returns the first match, so with variables A, B, B a search for "B" gives 1.
  for (size_t i = 0; i < Variables.size(); ++i)
    if (Variables[i].Name == AName) return static_cast<Integer>(i);
  return -1;
}

TContextShader::~TContextShader() {
  if (FHandle == 0) return;
  // A destructor must not throw, so any failure while finalizing is swallowed and the handle is
  // cleared anyway.
  try {
    if (TContextManager::HasDefaultContextClass()) TContextManager::DefaultContextClass()->FinalizeShader(this);
  } catch (...) {
  }
  FHandle = 0;
}

TContextShader* TContextShader::Create(TContextShaderKind AKind, const std::string& AName,
                                       std::vector<TContextShaderSource> ASources) {
  auto* shader = rtl::Create<TContextShader>();
  // A shader made this way has an empty original source.
  shader->LoadFromData(AName, AKind, std::string(), std::move(ASources));
  return shader;
}

void TContextShader::LoadFromData(const std::string& AName, TContextShaderKind AKind,
                                  const std::string& AOriginalSource, std::vector<TContextShaderSource> ASources) {
  FName = AName;
  FKind = AKind;
  FKindOrdinal = static_cast<rtl::Byte>(AKind);
  FOriginalSource = AOriginalSource;
  FSources = std::move(ASources);
}

TContextShaderSource TContextShader::GetSourceByArch(TContextShaderArch AArch) const {
  // The first source of that architecture wins; the default-made fallback has Undefined arch, so
  // IsDefined is false for it.
  for (const auto& source : FSources)
    if (source.Arch == AArch) return source;
  return {};
}

namespace {
using TSharedShader = std::shared_ptr<TContextShader>;
struct TShaderRegistry {
  std::mutex Lock;
  std::map<std::string, TSharedShader> Shaders;
};
TShaderRegistry& Shaders() {
  static TShaderRegistry registry;
  return registry;
}
// Every registry reference frees the shader with the runtime's deleter rather than plain delete.
TSharedShader Share(TContextShader* AShader) { return TSharedShader(AShader, rtl::TFreeDeleter()); }
}  // namespace

TContextShader* TShaderManager::RegisterShader(TContextShader* AShader) {
  if (!AShader) throw rtl::EArgumentNilException("TShaderManager.RegisterShader: shader is nil");
  TShaderRegistry& r = Shaders();
  std::lock_guard lock(r.Lock);
  // The duplicate check happens before ownership is taken, so on this throw the caller still owns
  // AShader.
  if (r.Shaders.count(AShader->Name()))
    throw rtl::EInvalidOperation(rtl::Format("Shader '%s' already registered", {AShader->Name()}));
  r.Shaders.emplace(AShader->Name(), Share(AShader));
  return AShader;
}

TContextShader* TShaderManager::RegisterShaderFromData(const std::string& AName, TContextShaderKind AKind,
                                                       const std::string& AOriginalSource,
                                                       std::vector<TContextShaderSource> ASources) {
  // The owning wrapper frees the new shader if loading its data throws before it is shared.
  rtl::TOwned<TContextShader> made(rtl::Create<TContextShader>());
  made->LoadFromData(AName, AKind, AOriginalSource, std::move(ASources));
  TSharedShader shader = Share(made.release());
  TSharedShader previous;  // released outside the lock: freeing a shader reaches the context
  {
    TShaderRegistry& r = Shaders();
    std::lock_guard lock(r.Lock);
    // The map's operator[] creates an empty slot for a new name, so one path serves both insert
    // and replace.
    TSharedShader& slot = r.Shaders[AName];
    previous = std::move(slot);
    slot = shader;
  }
  return shader.get();
}

TContextShader* TShaderManager::GetShader(const std::string& AName) { return GetSharedShader(AName).get(); }

TSharedShader TShaderManager::GetSharedShader(const std::string& AName) {
  TShaderRegistry& r = Shaders();
  std::lock_guard lock(r.Lock);
  auto it = r.Shaders.find(AName);
  // The copy is taken under the lock, so the shader stays alive while the caller holds it.
  return it == r.Shaders.end() ? nullptr : it->second;
}

void TShaderManager::UnregisterShader(const std::string& AName) {
  TSharedShader previous;
  {
    TShaderRegistry& r = Shaders();
    std::lock_guard lock(r.Lock);
    auto it = r.Shaders.find(AName);
    if (it == r.Shaders.end()) return;
    // The reference leaves the map here but is dropped only when previous goes out of scope, after
    // the lock.
    previous = std::move(it->second);
    r.Shaders.erase(it);
  }
}

void TShaderManager::UnInitialize() {
  std::map<std::string, TSharedShader> shaders;
  {
    TShaderRegistry& r = Shaders();
    std::lock_guard lock(r.Lock);
    // Swapping empties the registry at once; the shaders are freed when the local map is
    // destroyed, outside the lock.
    shaders.swap(r.Shaders);
  }
}

}  // namespace fmx
