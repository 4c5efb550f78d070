// The bitmap pool of a material source and the texture pool of a material: entry defaults,
// the pool's update event (which the source rebuilds the material's textures on), the
// bitmap each bitmap entry keeps configured, the bulk setters, the assignments between
// entries, the published properties and the texture definition an entry stores.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Norvale.DefTypes.h"
#include "Norvale.Material.Types.h"
#include "rtl/Log.h"

using namespace Norvale;
using fmx::TContextShaderKind;
using fmx::TTextureFilter;
using K = TNorvaleTextureKind;
using W = TNorvaleTextureWrap;
using F = TPixelFormatEx;
using D = TNorvaleTextureDataType;

namespace {

// A bitmap pool whose update event records the entries it is called with.
struct TRecordingPool {
  // Created without an owner; the cast selects the constructor that takes a persistent owner.
  rtl::TOwned<TNorvaleBitmapPool> Pool{rtl::Create<TNorvaleBitmapPool>(static_cast<rtl::TPersistent*>(nullptr))};
  // The senders of OnUpdate, in the order the event fired.
  std::vector<rtl::TObject*> Updates;

  TRecordingPool() {
    // The handler captures this, so the recorder has to stay where it is for as long as the pool
    // it owns can fire.
    Pool->OnUpdate = [this](rtl::TObject* ASender) { Updates.push_back(ASender); };
  }
  // A new entry, with the record of its creation cleared.
  TNorvaleBitmapPoolEntry* AddQuietly() {
    // Add() fires OnUpdate once, with the new entry as sender (see UpdateEventCounts).
    TNorvaleBitmapPoolEntry* entry = Pool->Add();
    // Clearing here means each check afterwards counts only the updates its own change caused.
    Updates.clear();
    return entry;
  }
};

rtl::TOwned<TNorvaleTexturePool> MakeTexturePool() {
  return rtl::TOwned<TNorvaleTexturePool>(rtl::Create<TNorvaleTexturePool>(static_cast<rtl::TPersistent*>(nullptr)));
}

}  // namespace

// The defaults of a texture pool entry differ from a bitmap entry's. Here the formats are None and
// the data type is dtByte, while a bitmap entry starts at RGBA8, BGRA and dtUnsignedByte.
TEST(TexturePool, EntryDefaults) {
  auto pool = MakeTexturePool();
  TNorvaleTexturePoolEntry* entry = pool->Add();
  EXPECT_EQ(entry->DisplayName(), "");
  EXPECT_EQ(entry->TextureKind(), K::Texture2D);
  EXPECT_EQ(entry->Tiling(), fmx::TPointF::Create(1, 1));
  EXPECT_EQ(entry->ShaderKind(), TContextShaderKind::PixelShader);
  EXPECT_EQ(entry->WrapS(), W::Clamp);
  EXPECT_EQ(entry->WrapT(), W::Clamp);
  EXPECT_EQ(entry->WrapR(), W::Clamp);
  EXPECT_EQ(entry->MinFilter(), TTextureFilter::Linear);
  EXPECT_EQ(entry->MagFilter(), TTextureFilter::Linear);
  EXPECT_EQ(entry->InternalFormat(), F::None);
  EXPECT_EQ(entry->Format(), F::None);
  EXPECT_EQ(entry->DataType(), D::dtByte);
  EXPECT_EQ(entry->BorderColor(), fmx::TAlphaColor(0));
  EXPECT_FALSE(entry->IsDynamic());
  EXPECT_FALSE(entry->IgnoreInArray());
  EXPECT_EQ(entry->Texture(), nullptr);
  EXPECT_FALSE(pool->DeclareAsArray());

  // The four-argument form stores kind, internal format, format and data type together.
  entry->SetPixelFormat(K::CubeMap, F::RGBA8, F::RGBA, D::dtFloat);
  EXPECT_EQ(entry->TextureKind(), K::CubeMap);
  EXPECT_EQ(entry->InternalFormat(), F::RGBA8);
  EXPECT_EQ(entry->Format(), F::RGBA);
  EXPECT_EQ(entry->DataType(), D::dtFloat);
  entry->SetBorderColor(fmx::TAlphaColor(0xFF00FF00));
  // The border colour is read as ARGB, so 0xFF00FF00 has alpha FF and green FF, giving (0, 1, 0,
  // 1) as floats. Both forms stay in step.
  EXPECT_EQ(entry->BorderColorF(), fmx::TAlphaColorF::Create(0, 1, 0, 1));
  EXPECT_EQ(entry->BorderColor(), fmx::TAlphaColor(0xFF00FF00));
}

// IndexOfTexture gives the first index holding the texture: `a` is at 0 and at 2, and 0 is
// returned. A texture the pool never held gives -1.
TEST(TexturePool, IndexOfTexture) {
  auto pool = MakeTexturePool();
  fmx::TTexture a, b;
  pool->Add()->SetTexture(&a);
  pool->Add()->SetTexture(&b);
  pool->Add()->SetTexture(&a);
  EXPECT_EQ(pool->IndexOfTexture(&a), 0);
  EXPECT_EQ(pool->IndexOfTexture(&b), 1);
  fmx::TTexture c;
  EXPECT_EQ(pool->IndexOfTexture(&c), -1);
}

TEST(BitmapPool, EntryDefaultsAndItsBitmap) {
  TRecordingPool r;
  TNorvaleBitmapPoolEntry* entry = r.Pool->Add();
  EXPECT_EQ(entry->DisplayName(), "");
  EXPECT_EQ(entry->Tiling(), fmx::TPointF::Create(1, 1));
  EXPECT_EQ(entry->TextureKind(), K::Texture2D);
  EXPECT_EQ(entry->Format(), F::BGRA);
  EXPECT_EQ(entry->InternalFormat(), F::RGBA8);
  EXPECT_EQ(entry->DataType(), D::dtUnsignedByte);
  EXPECT_EQ(entry->WrapS(), W::Clamp);
  EXPECT_EQ(entry->WrapR(), W::Clamp);
  EXPECT_EQ(entry->MinFilter(), TTextureFilter::Linear);
  EXPECT_EQ(entry->MagFilter(), TTextureFilter::Linear);
  EXPECT_EQ(entry->BorderColor(), fmx::TAlphaColor(0));
  EXPECT_EQ(entry->ShaderKind(), TContextShaderKind::PixelShader);
  EXPECT_FALSE(entry->ProtectFormatSettings());
  // A fatal check, because every line after it reads the bitmap.
  ASSERT_NE(entry->Bitmap(), nullptr);
  // A new entry already owns a bitmap. It is empty, and its kind, components, format and data type
  // match the entry's defaults.
  EXPECT_TRUE(entry->Bitmap()->IsEmpty());
  EXPECT_EQ(entry->Bitmap()->Kind(), K::Texture2D);
  EXPECT_EQ(entry->Bitmap()->Components(), F::RGBA8);
  EXPECT_EQ(entry->Bitmap()->Format(), F::BGRA);
  EXPECT_EQ(entry->Bitmap()->DataType(), D::dtUnsignedByte);

  // Kind and formats reach the bitmap.
  entry->SetTextureKind(K::CubeMap);
  // Each setter is passed on to the entry's bitmap at once, as the checks that follow show.
  entry->SetFormat(F::RGBA);
  entry->SetDataType(D::dtFloat);
  EXPECT_EQ(entry->Bitmap()->Kind(), K::CubeMap);
  EXPECT_EQ(entry->Bitmap()->Format(), F::RGBA);
  EXPECT_EQ(entry->Bitmap()->DataType(), D::dtFloat);
  entry->SetWrapT(W::MirroredRepeat);
  entry->SetMagFilter(TTextureFilter::Nearest);
  entry->SetBorderColor(fmx::TAlphaColor(0x80FF0000));
  EXPECT_EQ(entry->Bitmap()->WrapT(), W::MirroredRepeat);
  EXPECT_EQ(entry->Bitmap()->MagFilter(), TTextureFilter::Nearest);
  EXPECT_EQ(entry->Bitmap()->BorderColor(), fmx::TAlphaColorF::Create(fmx::TAlphaColor(0x80FF0000)));
  EXPECT_EQ(entry->Bitmap()->States(), TNorvaleTextureBitmapStates()) << "every setup batch was closed";
}

TEST(BitmapPool, InternalFormatBringsTheFormatInLine) {
  TRecordingPool r;
  TNorvaleBitmapPoolEntry* entry = r.Pool->Add();
  // With RGBA32F as internal format, the BGRA default is changed to RGBA on the entry and on its
  // bitmap alike.
  entry->SetInternalFormat(F::RGBA32F);  // a BGRA request for float components is RGBA
  EXPECT_EQ(entry->Format(), F::RGBA);
  EXPECT_EQ(entry->Bitmap()->Components(), F::RGBA32F);
  EXPECT_EQ(entry->Bitmap()->Format(), F::RGBA);
  // Going back to RGBA8 keeps RGBA and does not restore BGRA.
  entry->SetInternalFormat(F::RGBA8);  // RGBA stays what it is
  EXPECT_EQ(entry->Format(), F::RGBA);
}

// Creation, renaming and every property change call OnUpdate once with the entry; plain
// fields and the bulk setters do not.
TEST(BitmapPool, UpdateEventCounts) {
  TRecordingPool r;
  TNorvaleBitmapPoolEntry* made = r.Pool->Add();
  // Creating an entry already counts as one update, with the new entry as sender.
  ASSERT_EQ(r.Updates.size(), 1u);
  EXPECT_EQ(r.Updates[0], made);

  // A 4x4 image for the Bitmap case. It must outlive the loop, because the lambda captures it by
  // reference.
  rtl::TOwned<TNorvaleTextureBitmap> image(TNorvaleTextureBitmap::Create(4, 4));
  struct TCase {
    const char* Name;
    std::function<void(TNorvaleBitmapPoolEntry&)> Change;
    // The number of OnUpdate calls the change must cause on a fresh entry.
    std::size_t Updates;
  };
  // Every value differs from the entry's defaults, so a setter that skipped unchanged values would
  // still be counted. The SetPixelFormat case switches to R8/R for this reason (compare
  // SetPixelFormatWithUnchangedFormatsDoesNothing).
  const TCase cases[] = {
      {"rename", [](auto& e) { e.SetDisplayName("Texture0"); }, 1},
      {"TilingX", [](auto& e) { e.SetTilingX(2); }, 1},
      {"TilingY", [](auto& e) { e.SetTilingY(3); }, 1},
      {"Tiling", [](auto& e) { e.SetTiling(fmx::TPointF::Create(2, 2)); }, 1},
      {"TextureKind", [](auto& e) { e.SetTextureKind(K::CubeMap); }, 1},
      {"Format", [](auto& e) { e.SetFormat(F::RGBA); }, 1},
      {"InternalFormat", [](auto& e) { e.SetInternalFormat(F::RGBA16F); }, 1},
      {"DataType", [](auto& e) { e.SetDataType(D::dtHalfFloat); }, 1},
      {"WrapS", [](auto& e) { e.SetWrapS(W::Repeated); }, 1},
      {"WrapT", [](auto& e) { e.SetWrapT(W::Repeated); }, 1},
      {"WrapR", [](auto& e) { e.SetWrapR(W::Repeated); }, 1},
      {"MinFilter", [](auto& e) { e.SetMinFilter(TTextureFilter::Nearest); }, 1},
      {"MagFilter", [](auto& e) { e.SetMagFilter(TTextureFilter::Nearest); }, 1},
      {"BorderColor", [](auto& e) { e.SetBorderColor(fmx::TAlphaColor(0xFFFFFFFF)); }, 1},
      {"Bitmap", [&](auto& e) { e.SetBitmap(image.get()); }, 1},
      {"SetPixelFormat", [](auto& e) { e.SetPixelFormat(K::Texture2D, F::R8, F::R, D::dtUnsignedByte, true); }, 1},
      {"IsDynamic", [](auto& e) { e.SetIsDynamic(true); }, 0},
      {"IgnoreInArray", [](auto& e) { e.SetIgnoreInArray(true); }, 0},
      {"ShaderKind", [](auto& e) { e.SetShaderKind(TContextShaderKind::VertexShader); }, 0},
      {"ProtectFormatSettings", [](auto& e) { e.SetProtectFormatSettings(true); }, 0},
      {"SetTextureWrapping", [](auto& e) { e.SetTextureWrapping(W::Repeated); }, 0},
      {"SetTextureWrapping S, T, R", [](auto& e) { e.SetTextureWrapping(W::Repeated, W::Clamp, W::Clamp); }, 0},
      {"SetTextureMinMagFilter",
       [](auto& e) { e.SetTextureMinMagFilter(TTextureFilter::Nearest, TTextureFilter::Nearest); }, 0},
      {"SetExtendedProperties",
       [](auto& e) {
         e.SetExtendedProperties(W::Repeated, W::Repeated, W::Repeated, TTextureFilter::Nearest,
                                 TTextureFilter::Linear, fmx::TAlphaColor(0xFF000000), {fmx::TTextureStyle::MipMaps});
       },
       0},
      {"SetPixelFormatNoUpdate",
       [](auto& e) { e.SetPixelFormatNoUpdate(K::Texture2D, F::RG8, F::RG, D::dtUnsignedByte, false); }, 0},
  };
  for (const TCase& c : cases) {
    // Each case works on its own quiet entry, so changes from earlier cases neither add to the
    // count nor turn a later change into a no-op.
    TNorvaleBitmapPoolEntry* entry = r.AddQuietly();
    c.Change(*entry);
    EXPECT_EQ(r.Updates.size(), c.Updates) << c.Name;
    // Every recorded call names the changed entry as sender, and no other entry.
    for (rtl::TObject* sender : r.Updates) EXPECT_EQ(sender, entry) << c.Name;
  }
}

TEST(BitmapPool, EntryOutsideABitmapPoolCallsNoOne) {
  // A plain collection whose item class is the bitmap entry. Its entries have no bitmap pool to
  // report to.
  rtl::TOwned<rtl::TOwnedCollection> plain(
      rtl::Create<rtl::TOwnedCollection>(static_cast<rtl::TPersistent*>(nullptr), TNorvaleBitmapPoolEntry::StaticClass()));
  // The cast holds because the collection was created with TNorvaleBitmapPoolEntry as its item
  // class, so Add() makes one.
  auto* entry = static_cast<TNorvaleBitmapPoolEntry*>(plain->Add());
  // Renaming and property changes work without the pool's event, and the name is still stored.
  entry->SetDisplayName("x");
  entry->SetWrapS(W::Repeated);
  EXPECT_EQ(entry->DisplayName(), "x");
}

TEST(BitmapPool, SetPixelFormatWithUnchangedFormatsDoesNothing) {
  TRecordingPool r;
  TNorvaleBitmapPoolEntry* entry = r.AddQuietly();
  rtl::TOwned<TNorvaleTextureBitmap> image(TNorvaleTextureBitmap::Create(4, 4));
  entry->SetBitmap(image.get());
  r.Updates.clear();
  // Same formats on an entry holding an image: nothing, even with another kind.
  entry->SetPixelFormat(K::Texture3D, F::RGBA8, F::BGRA, D::dtUnsignedByte, true);
  EXPECT_TRUE(r.Updates.empty());
  EXPECT_EQ(entry->TextureKind(), K::Texture2D);
  EXPECT_FALSE(entry->ProtectFormatSettings());
  EXPECT_EQ(entry->Bitmap()->Kind(), K::Texture2D);
  // The no-update form drops the call on the same terms.
  entry->SetPixelFormatNoUpdate(K::CubeMap, F::RGBA8, F::BGRA, D::dtUnsignedByte, true);
  EXPECT_EQ(entry->TextureKind(), K::Texture2D);
  // A new format: stored, the bitmap reconfigured with the entry's protection, Changed.
  entry->SetPixelFormat(K::CubeMap, F::RGBA8, F::RGBA, D::dtUnsignedByte, true);
  EXPECT_EQ(r.Updates.size(), 1u);
  EXPECT_EQ(entry->TextureKind(), K::CubeMap);
  EXPECT_EQ(entry->Format(), F::RGBA);
  EXPECT_TRUE(entry->ProtectFormatSettings());
  EXPECT_EQ(entry->Bitmap()->Kind(), K::CubeMap);
  EXPECT_EQ(entry->Bitmap()->Format(), F::RGBA);
  EXPECT_TRUE(entry->Bitmap()->ProtectFormatSettings());

  // An empty bitmap is always reconfigured.
  TNorvaleBitmapPoolEntry* empty = r.AddQuietly();
  // These are again the default formats, but the bitmap is empty, so the Array2D kind is applied
  // and one update fires.
  empty->SetPixelFormat(K::Array2D, F::RGBA8, F::BGRA, D::dtUnsignedByte, false);
  EXPECT_EQ(r.Updates.size(), 1u);
  EXPECT_EQ(empty->TextureKind(), K::Array2D);
  EXPECT_EQ(empty->Bitmap()->Kind(), K::Array2D);
  // The store without update leaves the bitmap as it was.
  empty->SetPixelFormatNoUpdate(K::Texture2D, F::R8, F::R, D::dtUnsignedByte, true);
  EXPECT_EQ(empty->Format(), F::R);
  EXPECT_EQ(empty->Bitmap()->Format(), F::BGRA);
  EXPECT_EQ(empty->Bitmap()->Kind(), K::Array2D);
}

// The single-wrap form reaches the R axis of 2D arrays, the three-wrap form does not.
TEST(BitmapPool, WrapOverloadsDifferOnTheRAxis) {
  struct TCase {
    K Kind;
    bool SingleSetsR;
    bool TripleSetsR;
  };
  // Per kind, whether the bitmap's R wrap follows the single-value form and the three-value form.
  // 2D and cube maps never take R on the bitmap; 3D kinds take it from both forms; 2D arrays only
  // from the single form.
  const TCase cases[] = {{K::Texture2D, false, false},
                         {K::CubeMap, false, false},
                         {K::Texture3D, true, true},
                         {K::ImageTexture3D, true, true},
                         {K::Array2D, true, false}};
  // One pool serves all cases, and each case adds three entries to it.
  TRecordingPool r;
  for (const TCase& c : cases) {
    TNorvaleBitmapPoolEntry* single = r.Pool->Add();
    single->SetTextureKind(c.Kind);
    single->SetTextureWrapping(W::Repeated);
    // The entry records Repeated for R in every case, even where the bitmap's R stays untouched.
    EXPECT_EQ(single->WrapR(), W::Repeated);
    EXPECT_EQ(single->Bitmap()->WrapS(), W::Repeated);
    EXPECT_EQ(single->Bitmap()->WrapT(), W::Repeated);
    // Where R is not applied, the bitmap reports ClampToEdge, not the entry's Clamp default.
    EXPECT_EQ(single->Bitmap()->WrapR(), c.SingleSetsR ? W::Repeated : W::ClampToEdge) << int(c.Kind);

    TNorvaleBitmapPoolEntry* triple = r.Pool->Add();
    triple->SetTextureKind(c.Kind);
    triple->SetTextureWrapping(W::Repeated, W::MirroredRepeat, W::Repeated);
    EXPECT_EQ(triple->WrapR(), W::Repeated);
    EXPECT_EQ(triple->Bitmap()->WrapT(), W::MirroredRepeat);
    EXPECT_EQ(triple->Bitmap()->WrapR(), c.TripleSetsR ? W::Repeated : W::ClampToEdge) << int(c.Kind);

    TNorvaleBitmapPoolEntry* extended = r.Pool->Add();
    extended->SetTextureKind(c.Kind);
    extended->SetExtendedProperties(W::Repeated, W::Repeated, W::Repeated, TTextureFilter::Nearest,
                                    TTextureFilter::Nearest, fmx::TAlphaColor(0xFFFF0000), {fmx::TTextureStyle::Dynamic});
    // SetExtendedProperties treats the R axis like the three-value wrap form. It also passes on
    // filters, the border colour (0xFFFF0000 read as opaque red) and the texture style.
    EXPECT_EQ(extended->Bitmap()->WrapR(), c.TripleSetsR ? W::Repeated : W::ClampToEdge) << int(c.Kind);
    EXPECT_EQ(extended->Bitmap()->MinFilter(), TTextureFilter::Nearest);
    EXPECT_EQ(extended->Bitmap()->BorderColor(), fmx::TAlphaColorF::Create(1, 0, 0, 1));
    EXPECT_EQ(extended->Bitmap()->Style(), fmx::TTextureStyles{fmx::TTextureStyle::Dynamic});
    EXPECT_EQ(extended->BorderColor(), fmx::TAlphaColor(0xFFFF0000));
  }
}

TEST(BitmapPool, SetTextureMinMagFilter) {
  TRecordingPool r;
  TNorvaleBitmapPoolEntry* entry = r.Pool->Add();
  // The bulk filter setter stores both filters on the entry and passes them to the bitmap. It
  // fires no update (see UpdateEventCounts).
  entry->SetTextureMinMagFilter(TTextureFilter::Nearest, TTextureFilter::Linear);
  EXPECT_EQ(entry->MinFilter(), TTextureFilter::Nearest);
  EXPECT_EQ(entry->MagFilter(), TTextureFilter::Linear);
  EXPECT_EQ(entry->Bitmap()->MinFilter(), TTextureFilter::Nearest);
  EXPECT_EQ(entry->Bitmap()->MagFilter(), TTextureFilter::Linear);
}

namespace {
// Gives every setting a value other than its default, so that copies made from this entry can be
// told apart from fresh ones. RGBA differs from the default BGRA, so SetPixelFormat takes effect
// and stores the protection.
void Configure(TNorvaleBitmapPoolEntry& AEntry) {
  AEntry.SetDisplayName("NormalMapTexture");
  AEntry.SetTiling(fmx::TPointF::Create(2, 3));
  AEntry.SetIsDynamic(true);
  AEntry.SetIgnoreInArray(true);
  AEntry.SetShaderKind(TContextShaderKind::VertexShader);
  AEntry.SetPixelFormat(K::Texture2D, F::RGBA8, F::RGBA, D::dtUnsignedByte, true);
  AEntry.SetTextureWrapping(W::Repeated, W::MirroredRepeat, W::ClampToBorder);
  AEntry.SetTextureMinMagFilter(TTextureFilter::Nearest, TTextureFilter::Linear);
  AEntry.SetBorderColor(fmx::TAlphaColor(0xFF0000FF));
}

// Compares the shared settings field by field, so a failure names the field. Tiling, names and
// border colours are checked by the callers.
void ExpectSameSettings(const TNorvaleTextureEntrySettings& A, const TNorvaleTextureEntrySettings& B) {
  EXPECT_EQ(A.IsDynamic, B.IsDynamic);
  EXPECT_EQ(A.IgnoreInArray, B.IgnoreInArray);
  EXPECT_EQ(A.ShaderKind, B.ShaderKind);
  EXPECT_EQ(A.TextureKind, B.TextureKind);
  EXPECT_EQ(A.InternalFormat, B.InternalFormat);
  EXPECT_EQ(A.Format, B.Format);
  EXPECT_EQ(A.DataType, B.DataType);
  EXPECT_EQ(A.Wrapping, B.Wrapping);
  EXPECT_EQ(A.MinMagFilter, B.MinMagFilter);
}
}  // namespace

TEST(BitmapPool, AssigningABitmapEntryToATextureEntrySharesTheTexture) {
  TRecordingPool r;
  TNorvaleBitmapPoolEntry* source = r.Pool->Add();
  Configure(*source);
  auto textures = MakeTexturePool();
  TNorvaleTexturePoolEntry* entry = textures->Add();
  // A texture entry filled from a bitmap entry takes the bitmap's current texture object itself,
  // not a copy, together with name, tiling, settings and border colour.
  entry->Assign(source);
  ASSERT_NE(entry->Texture(), nullptr);
  EXPECT_EQ(entry->Texture(), source->Bitmap()->CurrentTexture());
  // The shared texture is found at index 0 of the texture pool.
  EXPECT_EQ(textures->IndexOfTexture(source->Bitmap()->CurrentTexture()), 0);
  EXPECT_EQ(entry->DisplayName(), "NormalMapTexture");
  EXPECT_EQ(entry->Tiling(), fmx::TPointF::Create(2, 3));
  ExpectSameSettings(entry->Settings(), source->Settings());
  EXPECT_EQ(entry->BorderColor(), fmx::TAlphaColor(0xFF0000FF));

  // Texture entry into texture entry.
  TNorvaleTexturePoolEntry* copy = textures->Add();
  // Texture into texture shares the same texture object, too.
  copy->Assign(entry);
  EXPECT_EQ(copy->Texture(), entry->Texture());
  EXPECT_EQ(copy->DisplayName(), "NormalMapTexture");
  EXPECT_EQ(copy->Tiling(), entry->Tiling());
  ExpectSameSettings(copy->Settings(), entry->Settings());
  EXPECT_EQ(copy->BorderColorF(), entry->BorderColorF());
}

TEST(BitmapPool, AssigningABitmapEntryToABitmapEntryCopiesTheImage) {
  TRecordingPool r;
  TNorvaleBitmapPoolEntry* source = r.Pool->Add();
  Configure(*source);
  rtl::TOwned<TNorvaleTextureBitmap> image(TNorvaleTextureBitmap::Create(3, 2));
  image->Clear(fmx::TAlphaColor(0xFF112233));
  source->SetBitmap(image.get());
  TNorvaleBitmapPoolEntry* dest = r.Pool->Add();
  // A bitmap entry filled from another bitmap entry copies the image into its own bitmap. The two
  // entries keep separate bitmaps with equal pixels and width, and the protection flag is carried
  // over.
  dest->Assign(source);
  EXPECT_EQ(dest->DisplayName(), "NormalMapTexture");
  EXPECT_EQ(dest->Tiling(), source->Tiling());
  ExpectSameSettings(dest->Settings(), source->Settings());
  EXPECT_EQ(dest->BorderColorF(), source->BorderColorF());
  EXPECT_TRUE(dest->ProtectFormatSettings());
  ASSERT_NE(dest->Bitmap(), source->Bitmap());
  EXPECT_EQ(dest->Bitmap()->Width(), 3);
  EXPECT_EQ(dest->Bitmap()->Pixels(), source->Bitmap()->Pixels());
}

TEST(BitmapPool, OtherAssignmentsAreRefused) {
  TRecordingPool r;
  TNorvaleBitmapPoolEntry* bitmapEntry = r.Pool->Add();
  auto textures = MakeTexturePool();
  TNorvaleTexturePoolEntry* textureEntry = textures->Add();
  try {
    // A texture entry holds no image, so a bitmap entry refuses it with an EConvertError naming
    // both classes.
    bitmapEntry->Assign(textureEntry);
    ADD_FAILURE() << "a texture entry cannot fill a bitmap entry";
  } catch (const rtl::EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a TNorvaleTexturePoolEntry to a TNorvaleBitmapPoolEntry");
  }
  rtl::TOwned<TSamplerDef> sampler(rtl::Create<TSamplerDef>());
  rtl::TOwned<rtl::TOwnedCollection> other(
      rtl::Create<rtl::TOwnedCollection>(static_cast<rtl::TPersistent*>(nullptr), rtl::TCollectionItem::StaticClass()));
  rtl::TCollectionItem* plain = other->Add();
  // A plain collection item accepts neither kind of pool entry.
  EXPECT_THROW(plain->Assign(bitmapEntry), rtl::EConvertError);
  EXPECT_THROW(plain->Assign(textureEntry), rtl::EConvertError);
}

TEST(BitmapPool, PublishedPropertiesAndDefaults) {
  const std::vector<std::string> expected = {"Name",      "TilingX",     "TilingY",        "IsDynamic",
                                             "IgnoreInArray", "ShaderKind", "TextureKind",  "Format",
                                             "InternalFormat", "DataType",   "WrapS",          "WrapT",
                                             "WrapR",      "MinFilter",   "MagFilter",      "BorderColor",
                                             "ProtectFormatSettings", "Bitmap"};
  // The property list is compared as a whole, so the order of the published properties is part of
  // what is tested.
  std::vector<std::string> names;
  for (const rtl::TPropInfo* prop : rtl::GetPropList(TNorvaleBitmapPoolEntry::StaticClass()))
    names.push_back(prop->Name);
  EXPECT_EQ(names, expected);

  TRecordingPool r;
  TNorvaleBitmapPoolEntry* entry = r.Pool->Add();
  // On a fresh entry, every one of these properties holds its declared default.
  for (const char* name : {"IsDynamic", "IgnoreInArray", "ShaderKind", "TextureKind", "Format", "InternalFormat",
                           "DataType", "WrapS", "WrapT", "WrapR", "MinFilter", "MagFilter", "BorderColor",
                           "ProtectFormatSettings"})
    EXPECT_TRUE(rtl::IsDefaultValue(entry, rtl::GetPropInfo(entry->ClassType(), name))) << name;
  // Enumerated properties read and write as the names of their enumerators.
  EXPECT_EQ(rtl::GetPropText(entry, "InternalFormat"), "RGBA8");
  EXPECT_EQ(rtl::GetPropText(entry, "DataType"), "dtUnsignedByte");
  rtl::SetPropText(entry, "WrapS", "Repeated");
  EXPECT_EQ(entry->WrapS(), W::Repeated);
  rtl::SetPropText(entry, "TilingX", "4");
  EXPECT_EQ(entry->TilingX(), 4.0f);
  // The published "Name" property is the entry's display name.
  rtl::SetPropText(entry, "Name", "Texture0");
  EXPECT_EQ(entry->DisplayName(), "Texture0");

  EXPECT_TRUE(rtl::IsPublishedProp(TNorvaleBitmapPool::StaticClass(), "DeclareAsArray"));
  EXPECT_TRUE(rtl::IsPublishedProp(TNorvaleBitmapPool::StaticClass(), "OnUpdate"));
  // The pool's array switch is published and can be set from text, as form reading does.
  rtl::SetPropText(r.Pool.get(), "DeclareAsArray", "True");
  EXPECT_TRUE(r.Pool->DeclareAsArray());

  std::vector<std::string> textureNames;
  for (const rtl::TPropInfo* prop : rtl::GetPropList(TNorvaleTexturePoolEntry::StaticClass()))
    textureNames.push_back(prop->Name);
  // A texture entry publishes only five properties. Its formats, wraps and filters are not among
  // them.
  EXPECT_EQ(textureNames, (std::vector<std::string>{"Tiling", "Texture", "IsDynamic", "IgnoreInArray", "ShaderKind"}));
}

TEST(BitmapPool, StoreToDefinition) {
  TRecordingPool r;
  TNorvaleBitmapPoolEntry* entry = r.Pool->Add();
  Configure(*entry);
  rtl::TOwned<TTextureDef> def(rtl::Create<TTextureDef>(static_cast<TMaterialDef*>(nullptr),
                                                        TColorChannelDef::Normal, static_cast<rtl::TObject*>(nullptr),
                                                        false));
  // Copies the entry into the texture definition: tiling, the two flags, and the shader kind as
  // destination. The sampler gets kind, formats, wraps, filters and the border colour.
  entry->StoreToDefinition(def.get());
  EXPECT_EQ(def->Tiling(), fmx::TPointF::Create(2, 3));
  EXPECT_TRUE(def->IsDynamic());
  EXPECT_TRUE(def->IgnoreInArray());
  EXPECT_EQ(def->Destination(), TContextShaderKind::VertexShader);
  const TSamplerDef* sampler = def->Sampler();
  EXPECT_EQ(sampler->TextureKind(), K::Texture2D);
  EXPECT_EQ(sampler->InternalFormat(), F::RGBA8);
  EXPECT_EQ(sampler->Format(), F::RGBA);
  EXPECT_EQ(sampler->DataType(), D::dtUnsignedByte);
  EXPECT_EQ(sampler->WrapS(), W::Repeated);
  EXPECT_EQ(sampler->WrapT(), W::MirroredRepeat);
  EXPECT_EQ(sampler->WrapR(), W::ClampToBorder);
  EXPECT_EQ(sampler->MinFilter(), TTextureFilter::Nearest);
  EXPECT_EQ(sampler->MagFilter(), TTextureFilter::Linear);
  // 0xFF0000FF read as ARGB is opaque blue, giving (0, 0, 1, 1).
  EXPECT_EQ(sampler->BorderColor(), fmx::TAlphaColorF::Create(0, 0, 1, 1));

  rtl::TOwned<TSamplerDef> other(rtl::Create<TSamplerDef>());
  // Only a TTextureDef is accepted. Any other definition, or a null one, raises EInvalidCast.
  EXPECT_THROW(entry->StoreToDefinition(other.get()), rtl::EInvalidCast);
  EXPECT_THROW(entry->StoreToDefinition(nullptr), rtl::EInvalidCast);
  entry->LoadFromDefinition(def.get());  // the source fills the entry, not the entry itself
  EXPECT_EQ(entry->DisplayName(), "NormalMapTexture");
}

TEST(BitmapPool, SetBitmapCopiesIntoTheEntrysOwnBitmap) {
  TRecordingPool r;
  TNorvaleBitmapPoolEntry* entry = r.Pool->Add();
  TNorvaleTextureBitmap* own = entry->Bitmap();
  rtl::TOwned<TNorvaleTextureBitmap> image(TNorvaleTextureBitmap::Create(2, 2));
  entry->SetBitmap(image.get());
  // SetBitmap copies the image into the bitmap the entry already owns. The pointer stays the same,
  // and the width becomes 2.
  EXPECT_EQ(entry->Bitmap(), own);
  EXPECT_EQ(own->Width(), 2);
  // Passing null empties the entry's own bitmap and keeps the object.
  entry->SetBitmap(nullptr);
  EXPECT_TRUE(own->IsEmpty());
}
