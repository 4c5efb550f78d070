/*
 * Implements the image list's collections: a multi-resolution bitmap is a collection of per-scale
 * bitmap items, each source item pairs a name with one such bitmap, and each destination item owns
 * a collection of layers. The image list component creates one source and one destination
 * collection in its constructor, with itself as their owner. The static_casts in the Add methods
 * rely on each collection being constructed with the matching item class.
 */
#include "fmx/ImgList.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TCustomBitmapItem, "FMX.MultiResBitmap")
NV_IMPLEMENT_CLASS(TMultiResBitmap, "FMX.MultiResBitmap")
NV_IMPLEMENT_CLASS(TCustomSourceItem, "FMX.ImgList")
NV_IMPLEMENT_CLASS(TSourceCollection, "FMX.ImgList")
NV_IMPLEMENT_CLASS(TLayer, "FMX.ImgList")
NV_IMPLEMENT_CLASS(TLayers, "FMX.ImgList")
NV_IMPLEMENT_CLASS(TCustomDestinationItem, "FMX.ImgList")
NV_IMPLEMENT_CLASS(TDestinationCollection, "FMX.ImgList")
NV_IMPLEMENT_CLASS(TCustomImageList, "FMX.ImgList")
NV_IMPLEMENT_CLASS(TImageList, "FMX.ImgList")

TCustomBitmapItem::TCustomBitmapItem(rtl::TCollection* ACollection)
    : rtl::TCollectionItem(ACollection), FBitmap(rtl::Create<TBitmap>()) {}

TMultiResBitmap::TMultiResBitmap(rtl::TPersistent* AOwner, Integer AWidth, Integer AHeight)
    : rtl::TOwnedCollection(AOwner, TCustomBitmapItem::StaticClass()), FWidth(AWidth), FHeight(AHeight) {}

TCustomBitmapItem* TMultiResBitmap::Add(Single AScale) {
  auto* item = static_cast<TCustomBitmapItem*>(TCollection::Add());
  item->SetScale(AScale);
  // The bitmap size is the collection size times the scale, truncated: a 16 x 16 collection at
  // scale 1.5 gives 24 x 24, and a width of 10 at scale 1.55 gives 15, not 16.
  const Integer w = static_cast<Integer>(static_cast<Single>(FWidth) * AScale);
  const Integer h = static_cast<Integer>(static_cast<Single>(FHeight) * AScale);
  // With the default zero width or height, the bitmap keeps its initial size.
  if (w > 0 && h > 0) item->Bitmap()->SetSize(w, h);
  return item;
}

TCustomBitmapItem* TMultiResBitmap::ItemByScale(Single AScale) const {
  // The comparison is exact, so the scale must equal what Add stored; when scales repeat, the
  // first item wins.
  for (int i = 0; i < Count(); ++i)
    if (Items(i)->Scale() == AScale) return Items(i);
  return nullptr;
}

TCustomSourceItem::TCustomSourceItem(rtl::TCollection* ACollection)
    : rtl::TCollectionItem(ACollection), FMultiResBitmap(rtl::Create<TMultiResBitmap>(this)) {}

void TCustomSourceItem::SetSize(Integer AWidth, Integer AHeight) {
  // Every earlier item and bitmap goes with the old collection; later Add calls use the new width
  // and height.
  FMultiResBitmap.reset(rtl::Create<TMultiResBitmap>(this, AWidth, AHeight));
}

TSourceCollection::TSourceCollection(rtl::TPersistent* AOwner)
    : rtl::TOwnedCollection(AOwner, TCustomSourceItem::StaticClass()) {}

TCustomSourceItem* TSourceCollection::Find(const std::string& AName) const {
  for (int i = 0; i < Count(); ++i)
    if (Items(i)->Name() == AName) return Items(i);
  return nullptr;
}

TLayer::TLayer(rtl::TCollection* ACollection) : rtl::TCollectionItem(ACollection) {}

TLayers::TLayers(rtl::TPersistent* AOwner) : rtl::TOwnedCollection(AOwner, TLayer::StaticClass()) {}

TCustomDestinationItem::TCustomDestinationItem(rtl::TCollection* ACollection)
    : rtl::TCollectionItem(ACollection), FLayers(rtl::Create<TLayers>(this)) {}

TDestinationCollection::TDestinationCollection(rtl::TPersistent* AOwner)
    : rtl::TOwnedCollection(AOwner, TCustomDestinationItem::StaticClass()) {}

TCustomImageList::TCustomImageList(rtl::TComponent* AOwner)
    : rtl::TComponent(AOwner),
      FSource(rtl::Create<TSourceCollection>(this)),
      FDestination(rtl::Create<TDestinationCollection>(this)) {}

// Only the items are removed; both collections stay in place.
void TCustomImageList::Clear() {
  FDestination->Clear();
  FSource->Clear();
}

}  // namespace fmx
