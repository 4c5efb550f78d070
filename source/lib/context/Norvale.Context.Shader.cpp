/*
 * Implements the backend-neutral shader program. The constructor only stores the five stage
 * pointers; AfterConstruction hands them to the backend's InitializeProgramEx and then drops them.
 * FindUniform caches variable lookups by name, misses included, and a registry of uniform buffers
 * gives each block a binding point equal to its position in the registry. Every registry method
 * locks the monitor keyed by the FUniformBuffers field, and the methods call one another under it.
 * Each change sets FUniformBuffersModified, which PushUniformBuffers clears after relinking.
 * CreateShaderProgram and BuildShaderBinary reach the backend only through the class-function
 * table in ShaderProgramClass().
 */
#include "Norvale.Context.Shader.h"

#include "Norvale.Context.Backend.h"
#include "Norvale.Context.Buffers.h"
#include "Norvale.Context.h"
#include "Norvale.Context.Types.h"
#include "rtl/Threads.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TShaderProgram, "Norvale.Context.Shader")

namespace {

// Placeholders in the base table: building a shader or activating the default program before a
// backend class is stored raises the abstract error.
Integer AbstractBuildShader(Integer, const fmx::TContextShaderCode&, bool) { RaiseAbstractError(); }
void AbstractActivateDefault() { RaiseAbstractError(); }

}  // namespace

// Fields in TClassRef order: Class, BuildShader, ActivateDefault, ActivateDefaultOnNextUse; both
// activation slots share the one abstract stub.
const TShaderProgram::TClassRef* TShaderProgram::ClassRef() {
  static constexpr TClassRef ref{&StaticClass, &AbstractBuildShader, &AbstractActivateDefault,
                                 &AbstractActivateDefault};
  return &ref;
}

TShaderProgramClass& ShaderProgramClass() {
  // A function-local static, so the slot exists on first use and starts at the base table; a
  // backend overwrites it by assigning through the returned reference.
  static TShaderProgramClass ref = TShaderProgram::ClassRef();
  return ref;
}

// FStages keeps the order VS, GS, TSE, TSC, PS, which AfterConstruction reads as indices 0 to 4.
TShaderProgram::TShaderProgram(rtl::TClass AContextClass, fmx::TContextShader* AVS, fmx::TContextShader* AGS,
                               fmx::TContextShader* ATSE, fmx::TContextShader* ATSC, fmx::TContextShader* APS)
    : FContextClass(AContextClass), FStages{AVS, AGS, ATSE, ATSC, APS} {}

// A backend releases its blocks in its own destructor (the release is virtual); what is
// left goes with the registry, buffers included.
TShaderProgram::~TShaderProgram() = default;

// This runs after the most-derived constructor has finished, so the virtual InitializeProgramEx
// reaches the backend's override. Called from the constructor, it would reach the pure virtual
// base.
void TShaderProgram::AfterConstruction() {
  inherited::AfterConstruction();
  fmx::TContextShader* const* s = FStages;
  // Indices 1 to 3 are the geometry and tessellation stages; when all three are null, the
  // two-stage path is taken, which calls InitializeProgramEx with nullptr for them.
  if (!s[1] && !s[2] && !s[3])
    InitializeProgram(s[0], s[4]);
  else
    InitializeProgramEx(s[0], s[1], s[2], s[3], s[4]);
  // After building, the program keeps no pointers to the caller's shader objects.
  for (auto& stage : FStages) stage = nullptr;
}

void TShaderProgram::InitializeProgram(fmx::TContextShader* AVS, fmx::TContextShader* APS) {
  InitializeProgramEx(AVS, nullptr, nullptr, nullptr, APS);
}

// A miss is cached too: a name absent from FVariables stores a null unique_ptr, so later calls for
// that name return nullptr without searching FVariables again.
TShaderUniform* TShaderProgram::FindUniform(const std::string& AName) {
  auto it = FUniforms.find(AName);
  if (it == FUniforms.end()) {
    std::unique_ptr<TShaderUniform> uniform;
    fmx::TContextShaderVariable variable;
    if (FVariables.TryGetValue(AName, variable)) {
      uniform = std::make_unique<TShaderUniform>();
      uniform->Variable = std::move(variable);
    }
    // Entries are heap objects owned by unique_ptr, so the returned pointer stays valid when the
    // map rehashes.
    it = FUniforms.emplace(AName, std::move(uniform)).first;
  }
  return it->second.get();
}

void TShaderProgram::AppendShaderVariables(fmx::TContextShaderSource& ASource,
                                           const fmx::TContextShaderVariables& AVariables) {
  // The new variables go after the ones already in ASource, in AVariables' order.
  ASource.Variables.insert(ASource.Variables.end(), AVariables.begin(), AVariables.end());
}

// --- Uniform-buffer registry ----------------------------------------------------------------

PUniformBufferStruct TShaderProgram::RegisterUniformBuffer(const std::string& AName, const void* AData,
                                                           rtl::Int64 ASize) {
  // The whole registration runs under the monitor, so two threads registering one name
  // get one entry. The monitor is keyed by the registry field, which outlives the list.
  rtl::TMonitorLock lock(&FUniformBuffers);
  // An already registered name returns its entry unchanged; AData and ASize of this call are then
  // ignored.
  if (PUniformBufferStruct existing = GetUniformBufferByName(AName)) return existing;
  if (!FUniformBuffers) FUniformBuffers = std::make_unique<std::vector<std::unique_ptr<TUniformBufferStruct>>>();
  // count is the binding point the new entry gets: with two entries already registered, it gets 2.
  const auto count = static_cast<Integer>(FUniformBuffers->size());
  // A driver that reports one block or none per stage gets no registry.
  const Integer maxVertex = TNorvaleContext::MaxVertexShaderUniformBlocks();
  // This runs before the count test, so a limit of 1 returns nullptr even for the first entry
  // instead of raising.
  if (maxVertex <= 1) return nullptr;
  // With a limit of 4, bindings 0 to 3 fit, and a fifth registration (count 4) raises.
  if (count >= maxVertex)
    throw rtl::Exception("failed to register uniform buffer - maximum number of vertex uniform blocks exceeded");
  const Integer maxFragment = TNorvaleContext::MaxFragmentShaderUniformBlocks();
  if (maxFragment <= 1) return nullptr;
  if (count >= maxFragment)
    throw rtl::Exception("failed to register uniform buffer - maximum number of fragment uniform blocks exceeded");
  if (ASize > TNorvaleContext::MaxUniformBlockSize())
    throw rtl::Exception("failed to register uniform buffer - maximum uniform block size exceeded");
  // A negative size would reach the driver as a huge unsigned count.
  if (ASize < 0) throw rtl::EArgumentOutOfRangeException("failed to register uniform buffer - negative block size");

  auto entry = std::make_unique<TUniformBufferStruct>();
  entry->Name = AName;
  entry->Data = AData;
  entry->Size = ASize;
  // The buffer is created empty; its data goes in through Push below, while the buffer is bound.
  entry->Buffer.reset(CreateBufferObject(TBufferUsage::DynamicDraw, TBufferBindingTarget::Uniform, nullptr));
  entry->Binding = count;
  TBufferObject& buffer = *entry->Buffer;
  buffer.Bind();
  // If the push fails, the entry is never added, and the local unique_ptr frees it and its buffer
  // during unwinding.
  try {
    buffer.Push(AData, static_cast<rtl::NativeInt>(ASize));
  } catch (...) {
    buffer.Unbind();
    throw;  // nothing was added
  }
  buffer.Unbind();
  FUniformBuffers->push_back(std::move(entry));
  // The layout changed, so the next PushUniformBuffers unlinks each buffer before linking it
  // again.
  FUniformBuffersModified = true;
  return FUniformBuffers->back().get();
}

void TShaderProgram::UnregisterUniformBufferByName(const std::string& AName) {
  // The lookup and the removal hold one lock, so the index cannot go stale between them.
  rtl::TMonitorLock lock(&FUniformBuffers);
  const Integer index = IndexOfUniformBuffer(AName);
  if (index >= 0) UnregisterUniformBufferByIdx(index);
}

void TShaderProgram::UnregisterUniformBufferByIdx(Integer AIdx) {
  rtl::TMonitorLock lock(&FUniformBuffers);
  if (!FUniformBuffers || AIdx < 0 || AIdx >= static_cast<Integer>(FUniformBuffers->size())) return;
  // The entry is moved out before the erase, so it outlives its slot and can still be released
  // below.
  std::unique_ptr<TUniformBufferStruct> entry = std::move((*FUniformBuffers)[static_cast<std::size_t>(AIdx)]);
  FUniformBuffers->erase(FUniformBuffers->begin() + AIdx);
  // The blocks behind it move up one binding point.
  for (std::size_t i = static_cast<std::size_t>(AIdx); i < FUniformBuffers->size(); ++i)
    (*FUniformBuffers)[i]->Binding = static_cast<Integer>(i);
  FUniformBuffersModified = true;
  // The release comes last, with the registry already consistent, so an exception from it leaves
  // the registry without the entry.
  ReleaseUniformBuffer(*entry);
}

void TShaderProgram::ClearUniformBuffers() {
  rtl::TMonitorLock lock(&FUniformBuffers);
  if (!FUniformBuffers) return;
  // Released one by one, so a failing release leaves only the rest in the registry.
  while (!FUniformBuffers->empty()) {
    std::unique_ptr<TUniformBufferStruct> entry = std::move(FUniformBuffers->back());
    FUniformBuffers->pop_back();
    ReleaseUniformBuffer(*entry);
  }
  // The vector itself is dropped, so the next registration makes a fresh one and starts again at
  // binding 0.
  FUniformBuffers.reset();
  FUniformBuffersModified = true;
}

Integer TShaderProgram::IndexOfUniformBuffer(const std::string& AName) const {
  rtl::TMonitorLock lock(&FUniformBuffers);
  if (!FUniformBuffers) return -1;
  for (std::size_t i = 0; i < FUniformBuffers->size(); ++i)
    if ((*FUniformBuffers)[i]->Name == AName) return static_cast<Integer>(i);
  return -1;
}

PUniformBufferStruct TShaderProgram::GetUniformBufferByName(const std::string& AName) {
  rtl::TMonitorLock lock(&FUniformBuffers);
  const Integer index = IndexOfUniformBuffer(AName);
  // The index comes from the same locked state, so it is in range here.
  return index >= 0 ? (*FUniformBuffers)[static_cast<std::size_t>(index)].get() : nullptr;
}

Integer TShaderProgram::UniformBufferCount() const {
  rtl::TMonitorLock lock(&FUniformBuffers);
  return FUniformBuffers ? static_cast<Integer>(FUniformBuffers->size()) : 0;
}

// Each call relinks every entry, at binding point i, its index, which matches the Binding field
// kept by register and unregister.
void TShaderProgram::PushUniformBuffers() {
  rtl::TMonitorLock lock(&FUniformBuffers);
  if (!FUniformBuffers) return;
  for (std::size_t i = 0; i < FUniformBuffers->size(); ++i) {
    TUniformBufferStruct& entry = *(*FUniformBuffers)[i];
    if (!entry.Buffer) continue;
    TBufferObject& buffer = *entry.Buffer;
    // Only after a change is the old link dropped; otherwise the link is renewed in place.
    if (FUniformBuffersModified) buffer.Unlink();
    buffer.LinkWithBindingPoint(static_cast<rtl::Cardinal>(i), false);
    buffer.LinkWithShaderProgram(this, entry.Name, nullptr, 0, false);
    buffer.Bind();
    try {
      buffer.Push(entry.Data, static_cast<rtl::NativeInt>(entry.Size));
    } catch (...) {
      buffer.Unbind();
      throw;
    }
    buffer.Unbind();
  }
  FUniformBuffersModified = false;
}

TShaderProgram* CreateShaderProgram(rtl::TClass AContextClass, fmx::TContextShader* AVS, fmx::TContextShader* AGS,
                                    fmx::TContextShader* ATSE, fmx::TContextShader* ATSC,
                                    fmx::TContextShader* APS) {
  // TOwned holds the new object until the class check passes, so an exception from As frees it.
  rtl::TOwned<rtl::TObject> obj(ShaderProgramClass()->Class()->NewObject(AContextClass, AVS, AGS, ATSE, ATSC, APS));
  rtl::As<TShaderProgram>(obj.get());  // a class outside the hierarchy raises (and is freed)
  // The caller takes ownership from here on.
  return static_cast<TShaderProgram*>(obj.release());
}

Integer BuildShaderBinary(const std::string& AContextClassName, bool AValid, bool AContextAvailable,
                          Integer AType, const fmx::TContextShaderCode& ACode, bool ADesignTime,
                          bool (*AHasAnyErrors)()) {
  if (!AValid) throw rtl::Exception("TNorvaleContext.CreateFromTexture failed - invalid context");
  // With no context available, nothing is compiled and the handle is 0.
  if (!AContextAvailable) return 0;
  const Integer handle = ShaderProgramClass()->BuildShader(AType, ACode, ADesignTime);
  // A null AHasAnyErrors skips the error check.
  if (AHasAnyErrors && AHasAnyErrors()) {
    // The code bytes are copied into a string so that the report can include the source.
    const std::string source(ACode.begin(), ACode.end());
    RaiseShaderCompileException(nullptr, ADesignTime, "Schattierer für '%s' kann nicht erstellt werden.",
                                AContextClassName, "", source);
  }
  // When the report does not raise (ADesignTime false), the handle is returned even after an
  // error.
  return handle;
}

}  // namespace Norvale
