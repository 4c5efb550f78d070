// The framework's image filters: TFilter, a bitmap-to-bitmap operation made of one or more
// pixel-shader passes, with its named values, and TFilterManager, the registry of filter
// classes by category with the contexts the passes draw in.
//
// Orientation, fixed here once for every filter: textures hold images bottom row first, as
// GL does, so an input bitmap is uploaded with its rows flipped and the output is read back
// the same way; the texture coordinate (u, v) of a pass therefore has v = 0 at the image's
// bottom, and a shader that wants image coordinates (y down) reads (u, 1 - v). Point
// values are y-down pixels of the input divided by the input size.
//
// A pass draws one rectangle into a render target of the output size through a context of
// the default context class (TContextManager), so filters reach the GPU only through the
// context layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "fmx/Bitmaps.h"
#include "fmx/Context3D.h"
#include "fmx/Shaders.h"
#include "fmx/Textures.h"
#include "fmx/Types2D.h"
#include "rtl/Exceptions.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace fmx {

// Failures of a filter: an unknown value name, a value of another type.
class EFilterException : public rtl::Exception {
  NV_CLASS(EFilterException, rtl::Exception)
 public:
  using rtl::Exception::Exception;
  EFilterException() = default;
};

enum class TFilterValueType : std::uint8_t { Float, Point, Color, Bitmap };

// A value of one of the four types; a bitmap value is not owned by the filter.
using TFilterValue = std::variant<Single, TPointF, TAlphaColor, TBitmap*>;

struct TFilterValueRec {
  std::string Name;
  std::string Desc;
  TFilterValueType ValueType = TFilterValueType::Float;
  TFilterValue Value;
  TFilterValue Default;
  TFilterValue Min;
  TFilterValue Max;

  static TFilterValueRec Create(const std::string& AName, const std::string& ADesc, Single ADefault, Single AMin,
                                Single AMax);
  static TFilterValueRec Create(const std::string& AName, const std::string& ADesc, const TPointF& ADefault,
                                const TPointF& AMin, const TPointF& AMax);
  static TFilterValueRec Create(const std::string& AName, const std::string& ADesc, TAlphaColor ADefault,
                                TAlphaColor AMin = TAlphaColor(0), TAlphaColor AMax = TAlphaColor(0));
  // A bitmap value (no default, no range).
  static TFilterValueRec CreateBitmap(const std::string& AName, const std::string& ADesc);
};

struct TFilterRec {
  std::string Name;
  std::string Desc;
  std::vector<TFilterValueRec> Values;

  static TFilterRec Create(const std::string& AName, const std::string& ADesc,
                           std::vector<TFilterValueRec> AValues) {
    return {AName, ADesc, std::move(AValues)};
  }
};

class TFilter;

// The class-level operations of a filter class: its virtual constructor and its
// description. A filter class reference is a pointer to its class object.
class TFilterClassInfo {
 public:
  virtual ~TFilterClassInfo() = default;
  virtual rtl::TClass ClassInfo() const = 0;
  // A new filter of the class (two-phase; the caller owns it, free with Free()).
  virtual TFilter* Create() const = 0;
  virtual TFilterRec FilterAttr() const = 0;
};
using TFilterClass = const TFilterClassInfo*;

template <class T>
class TFilterClassOf : public TFilterClassInfo {
 public:
  rtl::TClass ClassInfo() const override { return T::StaticClass(); }
  TFilter* Create() const override { return rtl::Create<T>(); }
  TFilterRec FilterAttr() const override { return T::FilterAttr(); }
};

// Declares a filter class's class object (NV_FILTER_CLASS in the class, after NV_CLASS;
// NV_IMPLEMENT_FILTER_CLASS in the .cpp).
#define NV_FILTER_CLASS(Cls)                             \
 public:                                                 \
  static ::fmx::TFilterClass ClassRef();                 \
  ::fmx::TFilterClass FilterClass() const override;      \
                                                         \
 private:

#define NV_IMPLEMENT_FILTER_CLASS(Cls)                                  \
  ::fmx::TFilterClass Cls::ClassRef() {                                 \
    static const ::fmx::TFilterClassOf<Cls> classObject;                \
    return &classObject;                                                \
  }                                                                     \
  ::fmx::TFilterClass Cls::FilterClass() const { return Cls::ClassRef(); }

class TFilter : public rtl::TObject {
  NV_CLASS(TFilter, rtl::TObject)
 public:
  // The name of the filter vertex shader in the shader manager.
  static constexpr const char* VertexShaderName = "filter.fvs";
  // Its GLSL: hands the rectangle's texture coordinate to the pixel shaders as TEX0.
  static const char* VertexShaderText();

  ~TFilter() override;
  // Takes the values of the class's FilterAttr, each at its default.
  void AfterConstruction() override;

  virtual TFilterClass FilterClass() const = 0;

  // --- Values by name (an unknown name, or one of another type, raises EFilterException) ---
  const std::vector<TFilterValueRec>& Values() const { return FValues; }
  bool HasValue(const std::string& AName) const { return FindValue(AName) != nullptr; }
  Single ValueAsFloat(const std::string& AName) const;
  void SetValueAsFloat(const std::string& AName, Single AValue);
  TPointF ValueAsPoint(const std::string& AName) const;
  void SetValueAsPoint(const std::string& AName, const TPointF& AValue);
  TAlphaColor ValueAsColor(const std::string& AName) const;
  void SetValueAsColor(const std::string& AName, TAlphaColor AValue);
  TBitmap* ValueAsBitmap(const std::string& AName) const;
  void SetValueAsBitmap(const std::string& AName, TBitmap* AValue);

  // --- Input and output ---
  // The image filtered (not owned).
  TBitmap* Input() const { return FInput; }
  void SetInput(TBitmap* AValue) { FInput = AValue; }
  // The result, rendered on each call: the input's passes at the output size
  // (CalcOutputSize). Without an input, or with an output size of 0, an empty bitmap.
  TBitmap* Output();

  // --- What the subclasses set up ---
  Integer PassCount() const { return FPassCount; }
  TContextShader* Shader(Integer APass) const;
  // Kept for the filters that ask for it; nothing reads it here.
  bool AntiAlias() const { return FAntiAlias; }
  void SetAntiAlias(bool AValue) { FAntiAlias = AValue; }
  // The name of a second input texture; empty (the default) for none.
  const std::string& SecondTextureName() const { return FSecondTextureName; }
  void SetSecondTextureName(const std::string& AValue) { FSecondTextureName = AValue; }

  // A shader-manager entry of that name, registered from ASources when missing.
  static std::shared_ptr<TContextShader> SharedShader(const std::string& AName, TContextShaderKind AKind,
                                                      std::vector<TContextShaderSource> ASources);

  // Input size of the render in progress (or of the last one).
  Integer InputWidth() const { return FInputWidth; }
  Integer InputHeight() const { return FInputHeight; }

 protected:
  TFilter() = default;

  // The output size, preset to the input size.
  virtual void CalcOutputSize(Integer& AWidth, Integer& AHeight);
  // Per pass: binds the pass shader with the filter vertex shader and sets every value as
  // the shader variable of its name: floats as they are, points divided by the input size,
  // colours as (R, G, B, A) / 255, bitmaps as textures (uploaded as the input is).
  virtual void SetupPassShader(TContext3D* AContext, Integer APass);

  // The pass shaders (registered with the shader manager; a name registered before is
  // shared) and their number.
  void SetPassShader(Integer APass, std::shared_ptr<TContextShader> AShader);
  void SetPassCount(Integer AValue);
  // The filter vertex shader and a pass's pixel shader made current on AContext.
  void BindPassShader(TContext3D* AContext, Integer APass);
  // The texture of the input bitmap during a render.
  TTexture* InputTexture() const { return FInputTexture.get(); }
  // A float value as a one-element vector, for SetShaderVariable.
  static void SetFloat(TContext3D* AContext, const std::string& AName, Single AValue);
  static void SetVector(TContext3D* AContext, const std::string& AName, Single AX, Single AY, Single AZ = 0,
                        Single AW = 0);

 private:
  const TFilterValueRec* FindValue(const std::string& AName) const;
  TFilterValueRec& ValueOfType(const std::string& AName, TFilterValueType AType);
  const TFilterValueRec& ValueOfType(const std::string& AName, TFilterValueType AType) const;
  // The texture of a bitmap value during a render, uploaded once per render.
  TTexture* ValueTexture(const std::string& AName, const TBitmap* ABitmap);

  std::vector<TFilterValueRec> FValues;
  TBitmap* FInput = nullptr;
  rtl::TOwned<TBitmap> FOutput;
  Integer FPassCount = 1;
  std::vector<std::shared_ptr<TContextShader>> FShaders;
  std::shared_ptr<TContextShader> FVertexShader;
  bool FAntiAlias = false;
  std::string FSecondTextureName;
  Integer FInputWidth = 0;
  Integer FInputHeight = 0;
  rtl::TOwned<TTexture> FInputTexture;
  struct TValueTexture {
    std::string Name;
    rtl::TOwned<TTexture> Texture;
  };
  std::vector<TValueTexture> FValueTextures;
  std::vector<std::uint32_t> FUploadRows;  // the flipped rows of an upload
};

// The registered filter classes by category, and the contexts the filters draw with.
// Main thread only.
class TFilterManager {
 public:
  // Empties the registry (categories and their filters).
  static void UnInitialize();
  // Adds AFilter to ACategory (made when new); a class already in the category stays once.
  static void RegisterFilter(const std::string& ACategory, TFilterClass AFilter);
  // The categories, in the order they were first registered.
  static std::vector<std::string> Categories();
  // The filters of a category in registration order (empty for an unknown category).
  static std::vector<TFilterClass> FiltersOfCategory(const std::string& ACategory);
  // The class whose FilterAttr has that name; nullptr when none.
  static TFilterClass FilterClassByName(const std::string& AName);
  // A new filter of that name (the caller owns it); nullptr for an unknown name.
  static TFilter* FilterByName(const std::string& AName);

  // The filter context: a context of the default class drawing into a texture of the size
  // ResizeContext gave it; made on first use, nullptr while that size is 0.
  static TContext3D* FilterContext();
  static void ResizeContext(Integer AWidth, Integer AHeight);
  // Frees the contexts the renders made for their targets (the filter context stays).
  static void ResetContextList();
  // A context drawing into a target of AWidth x AHeight; ASlot tells apart the targets a
  // render uses at once (a pass reads the previous pass's target). Slot 0 of the filter
  // context's size is the filter context; the others are made on demand and kept in the
  // context list.
  static TContext3D* TargetContext(Integer AWidth, Integer AHeight, Integer ASlot);
  // Contexts in the list (the filter context not counted).
  static Integer ContextListCount();
};

}  // namespace fmx
