// The framework's image list, as wide as the engine uses it: source entries, each a named
// multi-resolution bitmap, and destination entries, each made of layers that name a source
// and the rectangle taken from it.
#pragma once

#include <string>

#include "fmx/Bitmaps.h"
#include "fmx/Types2D.h"
#include "rtl/Classes.h"

namespace fmx {

// One bitmap of a multi-resolution bitmap, for one scale.
class TCustomBitmapItem : public rtl::TCollectionItem {
  NV_CLASS(TCustomBitmapItem, rtl::TCollectionItem)
 public:
  explicit TCustomBitmapItem(rtl::TCollection* ACollection);
  Single Scale() const { return FScale; }
  void SetScale(Single AValue) { FScale = AValue; }
  TBitmap* Bitmap() const { return FBitmap.get(); }

 private:
  Single FScale = 1;
  rtl::TOwned<TBitmap> FBitmap;
};

// Bitmaps of one image at several scales; new items get the collection's size.
class TMultiResBitmap : public rtl::TOwnedCollection {
  NV_CLASS(TMultiResBitmap, rtl::TOwnedCollection)
 public:
  TMultiResBitmap(rtl::TPersistent* AOwner, Integer AWidth = 0, Integer AHeight = 0);
  TCustomBitmapItem* Items(int AIndex) const { return ItemAs<TCustomBitmapItem>(AIndex); }
  // A new item of the given scale holding a bitmap of the collection's size.
  TCustomBitmapItem* Add(Single AScale = 1);
  // The item of that scale, or nullptr.
  TCustomBitmapItem* ItemByScale(Single AScale) const;
  Integer Width() const { return FWidth; }
  Integer Height() const { return FHeight; }

 private:
  Integer FWidth = 0;
  Integer FHeight = 0;
};

class TCustomSourceItem : public rtl::TCollectionItem {
  NV_CLASS(TCustomSourceItem, rtl::TCollectionItem)
 public:
  explicit TCustomSourceItem(rtl::TCollection* ACollection);
  const std::string& Name() const { return FName; }
  void SetName(const std::string& AValue) { FName = AValue; }
  std::string DisplayName() const override { return FName; }
  TMultiResBitmap* MultiResBitmap() const { return FMultiResBitmap.get(); }
  // Replaces the multi-resolution bitmap by an empty one of that size.
  void SetSize(Integer AWidth, Integer AHeight);

 private:
  std::string FName;
  rtl::TOwned<TMultiResBitmap> FMultiResBitmap;
};

class TSourceCollection : public rtl::TOwnedCollection {
  NV_CLASS(TSourceCollection, rtl::TOwnedCollection)
 public:
  explicit TSourceCollection(rtl::TPersistent* AOwner);
  TCustomSourceItem* Items(int AIndex) const { return ItemAs<TCustomSourceItem>(AIndex); }
  TCustomSourceItem* Add() { return static_cast<TCustomSourceItem*>(TCollection::Add()); }
  // The first source of that name, or nullptr.
  TCustomSourceItem* Find(const std::string& AName) const;
};

// A part of a destination image: the source it comes from and the rectangle taken.
class TLayer : public rtl::TCollectionItem {
  NV_CLASS(TLayer, rtl::TCollectionItem)
 public:
  explicit TLayer(rtl::TCollection* ACollection);
  const std::string& Name() const { return FName; }
  void SetName(const std::string& AValue) { FName = AValue; }
  const TRectF& SourceRect() const { return FSourceRect; }
  void SetSourceRect(const TRectF& AValue) { FSourceRect = AValue; }

 private:
  std::string FName;
  TRectF FSourceRect;
};

class TLayers : public rtl::TOwnedCollection {
  NV_CLASS(TLayers, rtl::TOwnedCollection)
 public:
  explicit TLayers(rtl::TPersistent* AOwner);
  TLayer* Items(int AIndex) const { return ItemAs<TLayer>(AIndex); }
  TLayer* Add() { return static_cast<TLayer*>(TCollection::Add()); }
};

class TCustomDestinationItem : public rtl::TCollectionItem {
  NV_CLASS(TCustomDestinationItem, rtl::TCollectionItem)
 public:
  explicit TCustomDestinationItem(rtl::TCollection* ACollection);
  TLayers* Layers() const { return FLayers.get(); }

 private:
  rtl::TOwned<TLayers> FLayers;
};

class TDestinationCollection : public rtl::TOwnedCollection {
  NV_CLASS(TDestinationCollection, rtl::TOwnedCollection)
 public:
  explicit TDestinationCollection(rtl::TPersistent* AOwner);
  TCustomDestinationItem* Items(int AIndex) const { return ItemAs<TCustomDestinationItem>(AIndex); }
  TCustomDestinationItem* Add() { return static_cast<TCustomDestinationItem*>(TCollection::Add()); }
};

class TCustomImageList : public rtl::TComponent {
  NV_CLASS(TCustomImageList, rtl::TComponent)
 public:
  explicit TCustomImageList(rtl::TComponent* AOwner);
  TSourceCollection* Source() const { return FSource.get(); }
  TDestinationCollection* Destination() const { return FDestination.get(); }
  // The images the list offers: one per destination entry.
  int Count() const { return FDestination->Count(); }
  // Empties sources and destinations.
  void Clear();

 private:
  rtl::TOwned<TSourceCollection> FSource;
  rtl::TOwned<TDestinationCollection> FDestination;
};

class TImageList : public TCustomImageList {
  NV_CLASS(TImageList, TCustomImageList)
 public:
  using TCustomImageList::TCustomImageList;
};

}  // namespace fmx
