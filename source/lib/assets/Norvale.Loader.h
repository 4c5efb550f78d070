// Model loaders: the loader base class, the registry of loaders by file extension, the
// class-level entry points that pick a loader by extension, the calling thread's current
// loader, texture size limits, and the helpers format loaders fill mesh definitions with.
//
// The registry does not own its loaders: each format module frees the instance it entered.
// A loader marks itself as its thread's current loader for the duration of a model load, so
// that code running inside the load (texture decoding) can read the load options.
#pragma once

#include <string>
#include <vector>

#include "Norvale.DefTypes.h"
#include "fmx/Bitmaps.h"
#include "fmx/IntRect.h"
#include "rtl/Classes.h"
#include "rtl/Exceptions.h"
#include "rtl/Generics.h"
#include "rtl/Objects.h"
#include "rtl/Streams.h"

namespace Norvale {

class TNorvaleModel;  // Norvale.Model (scene)
class TNorvaleModelAsset;
class TNorvaleLoader;

NV_EXCEPTION(ENorvaleLoaderException, rtl::Exception)

// The calling thread's current loader (nil outside a load) and the options it loads with.
struct TNorvaleLoaderThreadInfo {
  TNorvaleLoader* Loader = nullptr;
  TNorvaleLoadOptions Options;
};

// How the loader makes and fills model components, which belong to the scene above the
// assets: the scene registers its class at start-up (TNorvaleLoader::RegisterModelClass).
class TNorvaleModelComponentClass {
 public:
  // A new model of AOwner mirroring ADef, its animations baked when ACaching is not empty;
  // freed again when a step raises.
  virtual TNorvaleModel* CreateFromDef(rtl::TComponent* AOwner, TModelDef* ADef,
                                       TAnimationCachingFlags ACaching) const = 0;
  // AModel mirrors ADef, its animations baked when ACaching is not empty.
  virtual void LoadFromDef(TNorvaleModel* AModel, TModelDef* ADef, TAnimationCachingFlags ACaching) const = 0;
  // The model definition AModel mirrors; nil when it mirrors none.
  virtual TModelDef* Definition(TNorvaleModel* AModel) const = 0;

 protected:
  ~TNorvaleModelComponentClass() = default;
};

// Loaders by lower-case extension with its point (".nv3"); not owned.
using TNorvaleLoaderRegistry = rtl::TDictionary<std::string, TNorvaleLoader*>;

// Splitting of the meshes LoadDefFromData fills: off unless a program turns it on.
extern bool SplitMeshes;
extern Integer SplitMeshLimit;

class TNorvaleLoader : public rtl::TObject {
  NV_CLASS(TNorvaleLoader, rtl::TObject)
 public:
  TNorvaleLoader() = default;

  bool LoadFromStreamAllowed() const { return FLoadFromStreamAllowed; }

  // Every format loader reads a definition; the caller owns it.
  virtual TModelDef* LoadModelDefFromStream(rtl::TStream* AStream, const TNorvaleLoadOptions& AOptions) = 0;
  TModelDef* LoadModelDefFromStream(rtl::TStream* AStream, rtl::TObject* APackage, const std::string& APath);
  virtual TModelDef* LoadModelDefFromFile(const TNorvaleLoadOptions& AOptions);
  TModelDef* LoadModelDefFromFile(rtl::TObject* APackage, const std::string& AFilename);
  virtual TNorvaleModel* LoadModelFromFile(rtl::TComponent* AOwner, const TNorvaleLoadOptions& AOptions);
  TNorvaleModel* LoadModelFromFile(rtl::TComponent* AOwner, rtl::TObject* APackage, const std::string& AFilename,
                                   TAnimationCachingFlags ACaching);
  virtual void LoadExistingModelFromFile(TNorvaleModel* AModel, rtl::TObject* APackage, const std::string& AFilename,
                                         TAnimationCachingFlags ACaching);
  virtual void LoadExistingModelFromFile(TNorvaleModel* AModel, const TNorvaleLoadOptions& AOptions);
  virtual TNorvaleModel* LoadModelFromStream(rtl::TComponent* AOwner, rtl::TStream* AStream,
                                             const TNorvaleLoadOptions& AOptions);
  TNorvaleModel* LoadModelFromStream(rtl::TComponent* AOwner, rtl::TObject* APackage, rtl::TStream* AStream,
                                     const std::string& APath, TAnimationCachingFlags ACaching);
  virtual void LoadExistingModelFromStream(TNorvaleModel* AModel, rtl::TStream* AStream,
                                           const TNorvaleLoadOptions& AOptions);
  void LoadExistingModelFromStream(TNorvaleModel* AModel, rtl::TObject* APackage, rtl::TStream* AStream,
                                   const std::string& APath, TAnimationCachingFlags ACaching);
  virtual TAnimationDef* LoadAnimationDefFromFile(TModelDef* AModel, const std::string& AFilename);
  // Nil here: a format without animation files answers nothing.
  virtual TAnimationDef* LoadAnimationDefFromStream(TModelDef* AModel, rtl::TStream* AStream,
                                                    const std::string& AFileName);

  // --- Registry and entry points by extension -------------------------------------------

  // Made on first use.
  static TNorvaleLoaderRegistry& LoaderRegistry();
  // AExt lower-cased; nil when no loader is entered under it.
  static TNorvaleLoader* GetLoaderByExtension(const std::string& AExt);
  // Options.Asset when it is a model asset; else the package's asset of that file name when
  // it is one; else nil.
  static TNorvaleModelAsset* FindExistingAssetInPackage(const TNorvaleLoadOptions& AOptions);

  static TModelDef* LoadUndefinedModelDefFromFile(const TNorvaleLoadOptions& AOptions);
  static TModelDef* LoadUndefinedModelDefFromFile(rtl::TObject* APackage, const std::string& AFilename);
  static TModelDef* LoadUndefinedModelDefFromStream(rtl::TStream* AStream, const TNorvaleLoadOptions& AOptions);
  static TModelDef* LoadUndefinedModelDefFromStream(rtl::TStream* AStream, rtl::TObject* APackage,
                                                    const std::string& APath, const std::string& AExt);
  static TNorvaleModel* LoadUndefinedModelFromFile(rtl::TComponent* AOwner, const TNorvaleLoadOptions& AOptions);
  static TNorvaleModel* LoadUndefinedModelFromFile(rtl::TComponent* AOwner, rtl::TObject* APackage,
                                                   const std::string& AFilename, TAnimationCachingFlags ACaching);
  static void LoadUndefinedExistingModelFromFile(TNorvaleModel* AModel, const TNorvaleLoadOptions& AOptions);
  static void LoadUndefinedExistingModelFromFile(TNorvaleModel* AModel, rtl::TObject* APackage,
                                                 const std::string& AFilename, TAnimationCachingFlags ACaching);
  static TNorvaleModel* LoadUndefinedModelFromStream(rtl::TComponent* AOwner, rtl::TStream* AStream,
                                                     const TNorvaleLoadOptions& AOptions);
  static TNorvaleModel* LoadUndefinedModelFromStream(rtl::TComponent* AOwner, rtl::TObject* APackage,
                                                     rtl::TStream* AStream, const std::string& APath,
                                                     TAnimationCachingFlags ACaching);
  static void LoadUndefinedExistingModelFromStream(TNorvaleModel* AModel, rtl::TStream* AStream,
                                                   const TNorvaleLoadOptions& AOptions);
  static void LoadUndefinedExistingModelFromStream(TNorvaleModel* AModel, rtl::TObject* APackage,
                                                   rtl::TStream* AStream, const std::string& APath,
                                                   TAnimationCachingFlags ACaching);
  // Nil for a nil definition.
  static TNorvaleModel* LoadModelFromDef(rtl::TComponent* AOwner, TModelDef* ADef, const TNorvaleLoadOptions& AOptions);
  static TNorvaleModel* LoadModelFromDef(rtl::TComponent* AOwner, TModelDef* ADef, TAnimationCachingFlags ACaching);
  static void LoadExistingModelFromDef(TNorvaleModel* AModel, TModelDef* ADef, const TNorvaleLoadOptions& AOptions);
  static void LoadExistingModelFromDef(TNorvaleModel* AModel, TModelDef* ADef, TAnimationCachingFlags ACaching);
  // By the extension of AFilename.
  static TAnimationDef* LoadUndefinedAnimationDefFromFile(TModelDef* AModel, const std::string& AFilename);
  // By the extension of the model definition's Filename, not of AFileName.
  static TAnimationDef* LoadUndefinedAnimationDefFromStream(TModelDef* AModel, rtl::TStream* AStream,
                                                            const std::string& AFileName);

  // --- Model component class ----------------------------------------------------------------

  // Not owned: the registered class lives as long as the program.
  static void RegisterModelClass(const TNorvaleModelComponentClass* AClass);
  // Nil until the scene registered its class; until then every load that makes or fills a
  // model component raises ENorvaleLoaderException "failed to load model - no model component
  // class registered".
  static const TNorvaleModelComponentClass* ModelClass();

  // --- Current loader of the calling thread ------------------------------------------------

  static void SetCurrentThreadLoader(TNorvaleLoader* ALoader, const TNorvaleLoadOptions& AOptions);
  // Loader becomes nil; the options copy stays.
  static void UnsetCurrentThreadLoader();
  static TNorvaleLoaderThreadInfo GetCurrentLoaderThreadInfo();

  // --- Texture limits ---------------------------------------------------------------------

  // Fits one axis: the width when it exceeds ALimits.X, else the height when it exceeds
  // ALimits.Y, keeping the aspect ratio; a limit of 0 is no limit on that axis. True when
  // the bitmap was resized.
  static bool LimitTextureSize(fmx::TBitmap* ABitmap, const fmx::TPoint& ALimits);
  // The same on an image file, saved back when resized.
  static bool LimitTextureSize(const std::string& AFileName, const fmx::TPoint& ALimits);
  // Every "*.jpg", "*.jpeg" and "*.png" file in ADir and its subfolders.
  static void LimitTextureSizes(const std::string& ADir, const fmx::TPoint& ALimits);

  // --- Vertex data for format loaders -------------------------------------------------------

  static void AutoCalculateVertexData(TMeshDef* ADef, TVertexCache* ACache);
  static void LoadDefFromData(TMeshDef* ADef, TVertexCache* ACache);
  static void LoadDefFromData(TMeshDef* ADef, TVertexCache* ACache, const std::vector<TTriangleIndex>& AIndices,
                              const std::vector<TVertexData>& AVertices);
  static void LoadDefFromData(TMeshDef* ADef, TVertexCache* ACache, const std::vector<Cardinal>& AIndices,
                              const std::vector<TVertexData>& AVertices);

 protected:
  bool FLoadFromStreamAllowed = true;
};

// Marks the calling thread's current loader for one scope (also when it ends by an
// exception).
class TNorvaleCurrentLoaderScope {
 public:
  TNorvaleCurrentLoaderScope(TNorvaleLoader* ALoader, const TNorvaleLoadOptions& AOptions) {
    TNorvaleLoader::SetCurrentThreadLoader(ALoader, AOptions);
  }
  ~TNorvaleCurrentLoaderScope() { TNorvaleLoader::UnsetCurrentThreadLoader(); }
  TNorvaleCurrentLoaderScope(const TNorvaleCurrentLoaderScope&) = delete;
  TNorvaleCurrentLoaderScope& operator=(const TNorvaleCurrentLoaderScope&) = delete;
};

}  // namespace Norvale
