#include "fmx/Shaders.h"

#include <mutex>

#include "fmx/Context3D.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TContextShader, "FMX.Types3D")

TContextShaderSource TContextShaderSource::Create(TContextShaderArch AArch, const std::string& AText,
                                                  TContextShaderVariables AVariables) {
  return {AArch, TContextShaderCode(AText.begin(), AText.end()), std::move(AVariables)};
}

Integer TContextShaderSource::FindVariable(const std::string& AName) const {
  for (size_t i = 0; i < Variables.size(); ++i)
    if (Variables[i].Name == AName) return static_cast<Integer>(i);
  return -1;
}

TContextShader::~TContextShader() {
  if (FHandle == 0) return;
  try {
    if (TContextManager::HasDefaultContextClass()) TContextManager::DefaultContextClass()->FinalizeShader(this);
  } catch (...) {
  }
  FHandle = 0;
}

TContextShader* TContextShader::Create(TContextShaderKind AKind, const std::string& AName,
                                       std::vector<TContextShaderSource> ASources) {
  auto* shader = rtl::Create<TContextShader>();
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
  for (const auto& source : FSources)
    if (source.Arch == AArch) return source;
  return {};
}

namespace {
struct TShaderRegistry {
  std::mutex Lock;
  std::map<std::string, rtl::TOwned<TContextShader>> Shaders;
};
TShaderRegistry& Shaders() {
  static TShaderRegistry registry;
  return registry;
}
}  // namespace

TContextShader* TShaderManager::RegisterShader(TContextShader* AShader) {
  if (!AShader) throw rtl::EArgumentNilException("TShaderManager.RegisterShader: shader is nil");
  rtl::TOwned<TContextShader> owned(AShader);
  TShaderRegistry& r = Shaders();
  std::lock_guard lock(r.Lock);
  auto [it, inserted] = r.Shaders.try_emplace(AShader->Name());
  if (!inserted) {
    owned.release();  // the caller keeps what it could not hand over
    throw rtl::EInvalidOperation(rtl::Format("Shader '%s' already registered", {AShader->Name()}));
  }
  it->second = std::move(owned);
  return AShader;
}

TContextShader* TShaderManager::RegisterShaderFromData(const std::string& AName, TContextShaderKind AKind,
                                                       const std::string& AOriginalSource,
                                                       std::vector<TContextShaderSource> ASources) {
  rtl::TOwned<TContextShader> shader(rtl::Create<TContextShader>());
  shader->LoadFromData(AName, AKind, AOriginalSource, std::move(ASources));
  TContextShader* raw = shader.release();
  try {
    return RegisterShader(raw);
  } catch (...) {
    raw->Free();
    throw;
  }
}

TContextShader* TShaderManager::GetShader(const std::string& AName) {
  TShaderRegistry& r = Shaders();
  std::lock_guard lock(r.Lock);
  auto it = r.Shaders.find(AName);
  return it == r.Shaders.end() ? nullptr : it->second.get();
}

void TShaderManager::UnInitialize() {
  std::map<std::string, rtl::TOwned<TContextShader>> shaders;
  {
    TShaderRegistry& r = Shaders();
    std::lock_guard lock(r.Lock);
    shaders.swap(r.Shaders);
  }
}

}  // namespace fmx
