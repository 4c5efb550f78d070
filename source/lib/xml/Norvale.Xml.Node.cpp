#include "Norvale.Xml.Node.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "Norvale.Xml.Document.h"
#include "Norvale.Xml.Parser.h"
#include "Norvale.Xml.Writer.h"
#include "rtl/Types.h"

#ifdef NV_XML_ASAN
#include <sanitizer/asan_interface.h>
#define NV_XML_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define NV_XML_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define NV_XML_POISON(p, n) ((void)(p), (void)(n))
#define NV_XML_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace Norvale {

NV_IMPLEMENT_CLASS(ERv_XmlParseError, "Norvale.Xml.Node")
NV_IMPLEMENT_CLASS(ERv_XmlStoringError, "Norvale.Xml.Node")
NV_IMPLEMENT_CLASS(TRv_XmlNode, "Norvale.Xml.Node")
NV_IMPLEMENT_CLASS(TRv_XmlNodes, "Norvale.Xml.Node")
NV_IMPLEMENT_CLASS(TRv_XmlElement, "Norvale.Xml.Node")
NV_IMPLEMENT_CLASS(TRv_XmlAttribute, "Norvale.Xml.Node")
NV_IMPLEMENT_CLASS(TRv_XmlNamespace, "Norvale.Xml.Node")

namespace {

std::string ErrorSuffix(const TRv_XmlDocument* pDocument, long long pPosition) {
  std::string s = " [\"";
  if (pDocument) s += pDocument->filename();
  s += "\" at ";
  s += std::to_string(pPosition);
  s += "]";
  return s;
}

const rtl::TFormatSettings& DefaultXmlFormat() {
  static const rtl::TFormatSettings format = rtl::TFormatSettings::Create("en-US");
  return format;
}

const rtl::TFormatSettings& FormatOf(const TRv_XmlDocument* pDocument) {
  return pDocument ? pDocument->format() : DefaultXmlFormat();
}

[[noreturn]] void RaiseInvalidCast() { throw rtl::EInvalidCast("Invalid class typecast"); }

bool IsIntegerValue(const rtl::TValue& v) {
  return v.Kind() == rtl::TTypeKind::tkInteger || v.Kind() == rtl::TTypeKind::tkInt64;
}
bool IsFloatValue(const rtl::TValue& v) { return v.Kind() == rtl::TTypeKind::tkFloat; }
bool IsStringValue(const rtl::TValue& v) { return v.IsType<std::string>(); }
bool IsBooleanValue(const rtl::TValue& v) { return v.IsType<bool>(); }

// "INF", "-INF" and "NAN", as the number formatter writes them.
bool SpecialFloat(const std::string& s, double& v) {
  if (s == "INF") v = std::numeric_limits<double>::infinity();
  else if (s == "-INF") v = -std::numeric_limits<double>::infinity();
  else if (s == "NAN") v = std::numeric_limits<double>::quiet_NaN();
  else return false;
  return true;
}

// The element keeps each attribute once per table; a node leaves memory only when neither
// table holds it any more.
template <class A, class B>
bool HeldBy(const B* pTable, const A* pNode) {
  return pTable && pNode && pTable->Find(pNode->getQualifiedName()) == pNode;
}

}  // namespace

// ---------------------------------------------------------------- node memory

namespace XmlNodeMemory {

// A block starts on a granule of this size, and a table by granule tells the pool of each
// block, so a piece carries no header: a node can still be released without knowing where
// it was made (a piece in no pool's block comes from the heap).
constexpr std::size_t kBlockShift = 16;
constexpr std::size_t kBlock = std::size_t(1) << kBlockShift;
// A block stops this many bytes short of the end of its last granule, and no piece lies in
// the last bytes of a granule: the heap keeps the header of the next chunk there, or a
// small chunk of its own, which the table must not take for a piece. The margin also
// keeps a one-granule block with its alignment below the size the heap maps on its own
// (128 KB by default): blocks come from the heap and go back to it like any allocation,
// so the next load finds them mapped already, where a mapped block would be unmapped on
// release and its pages faulted in afresh.
constexpr std::size_t kBlockSlack = 128;
// The common block: one granule.
constexpr std::size_t kBlockBytes = kBlock - kBlockSlack;
// Anything bigger than this (a long child list or text) gets a block of its own.
constexpr std::size_t kLargestPiece = kBlock / 4;
// Blocks of finished loads kept for the next ones, so that a program loading file after
// file works in memory it already has even where the heap gives freed memory back.
constexpr std::size_t kCachedBytes = std::size_t(16) << 20;
// Larger blocks (of a single long list or text) are not kept.
constexpr std::size_t kLargestCached = std::size_t(1) << 20;
// Blocks hold nothing that needs more than pointer alignment.
constexpr std::size_t kAlign = sizeof(void*);

namespace {

// The granules a block of the size spans.
constexpr std::size_t Granules(std::size_t pSize) { return (pSize + kBlockSlack) >> kBlockShift; }

// The size of the block for one piece that needs more than the common block can give.
constexpr std::size_t BlockFor(std::size_t pNeed) {
  return ((pNeed + kBlockSlack + kBlock - 1) & ~(kBlock - 1)) - kBlockSlack;
}

// The pool of every block, by granule; two levels over a 48-bit address space, the
// second made on first use. Looking up needs no lock.
class TBlockTable {
 public:
  TPool* find(const void* pAddress) const {
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(pAddress);
    if ((address & (kBlock - 1)) >= kBlock - kBlockSlack) return nullptr;
    const std::uintptr_t n = address >> kBlockShift;
    const std::size_t hi = static_cast<std::size_t>(n >> kLowBits);
    if (hi >= kHigh) return nullptr;
    const TLeaf* leaf = fLeaves[hi].load(std::memory_order_acquire);
    return leaf ? leaf->pools[n & (kLow - 1)].load(std::memory_order_relaxed) : nullptr;
  }
  void set(const void* pBlock, std::size_t pSize, TPool* pPool) {
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(pBlock) >> kBlockShift;
    for (std::uintptr_t n = first; n < first + Granules(pSize); ++n) {
      const std::size_t hi = static_cast<std::size_t>(n >> kLowBits);
      if (hi >= kHigh) throw std::bad_alloc();
      TLeaf* leaf = fLeaves[hi].load(std::memory_order_acquire);
      if (!leaf) {
        std::lock_guard<std::mutex> lock(fMutex);
        leaf = fLeaves[hi].load(std::memory_order_acquire);
        if (!leaf) {
          fOwned.push_back(std::make_unique<TLeaf>());
          leaf = fOwned.back().get();
          fLeaves[hi].store(leaf, std::memory_order_release);
        }
      }
      leaf->pools[n & (kLow - 1)].store(pPool, std::memory_order_relaxed);
    }
  }
  // Forgets the pool of the blocks; makes nothing, so that a failed set can be undone and a
  // pool can go without a way to fail.
  void clear(const void* pBlock, std::size_t pSize) noexcept {
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(pBlock) >> kBlockShift;
    for (std::uintptr_t n = first; n < first + Granules(pSize); ++n) {
      const std::size_t hi = static_cast<std::size_t>(n >> kLowBits);
      if (hi >= kHigh) return;
      if (TLeaf* leaf = fLeaves[hi].load(std::memory_order_acquire))
        leaf->pools[n & (kLow - 1)].store(nullptr, std::memory_order_relaxed);
    }
  }

 private:
  static constexpr std::size_t kLowBits = 16;
  static constexpr std::size_t kLow = std::size_t(1) << kLowBits;
  static constexpr std::size_t kHigh = std::size_t(1) << (48 - kBlockShift - kLowBits);
  struct TLeaf {
    std::atomic<TPool*> pools[kLow] = {};
  };
  std::atomic<TLeaf*> fLeaves[kHigh] = {};
  std::mutex fMutex;
  std::vector<std::unique_ptr<TLeaf>> fOwned;
};

TBlockTable& Blocks() {
  static TBlockTable* table = new TBlockTable();  // lives as long as any node may
  return *table;
}

// Blocks of finished loads, by size.
struct TBlockCache {
  std::mutex mutex;
  std::vector<std::pair<void*, std::size_t>> blocks;
  std::size_t bytes = 0;
};
TBlockCache& Cache() {
  static TBlockCache* cache = new TBlockCache();
  return *cache;
}

std::byte* NewBlock(std::size_t pSize) {
  if (pSize <= kLargestCached) {
    TBlockCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    for (std::size_t i = cache.blocks.size(); i-- > 0;)
      if (cache.blocks[i].second == pSize) {
        void* block = cache.blocks[i].first;
        cache.blocks.erase(cache.blocks.begin() + static_cast<std::ptrdiff_t>(i));
        cache.bytes -= pSize;
        return static_cast<std::byte*>(block);
      }
  }
  // The size is no multiple of the alignment, which aligned_alloc does not admit.
  void* block = nullptr;
  if (posix_memalign(&block, kBlock, pSize) != 0) throw std::bad_alloc();
  return static_cast<std::byte*>(block);
}

void FreeBlock(std::byte* pBlock, std::size_t pSize) noexcept {
  if (pSize <= kLargestCached) {
    TBlockCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.bytes + pSize <= kCachedBytes) {
      try {
        cache.blocks.emplace_back(pBlock, pSize);
        cache.bytes += pSize;
        return;
      } catch (...) {
      }
    }
  }
  std::free(pBlock);
}

}  // namespace

struct TPool : TCursor {
  struct TBlock {
    std::byte* data;
    std::size_t size;
  };
  std::vector<TBlock> blocks;
  std::byte* begin = nullptr;  // the block pieces are taken from now (next and end: TCursor)
  bool held = true;  // the owner has not let go yet
  // Nothing but the load has changed its tree yet: every live piece then belongs to the
  // tree under the document's root, and nothing in that tree owns memory outside the pool.
  bool pristine = true;
  // Shared names: an open-addressed set over stable strings.
  struct TSlot {
    std::size_t hash;
    const std::string* text;
  };
  std::deque<std::string> names;
  std::vector<TSlot> slots;
  std::size_t used = 0;
  // The copies handed out last: the parser looks a name up before it makes the node.
  const std::string* recent[2] = {nullptr, nullptr};

  // Names are short: a rotate-and-xor pass over the bytes keeps the chain per byte short,
  // and a final mix spreads the bits over the slot index.
  static std::size_t hashOf(std::string_view pText) {
    std::uint64_t h = pText.size();
    for (unsigned char c : pText) h = ((h << 7) | (h >> 57)) ^ c;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }
  static bool same(const std::string& pShared, std::string_view pText) {
    if (pShared.size() != pText.size()) return false;
    const char* a = pShared.data();
    for (std::size_t i = 0; i < pText.size(); ++i)
      if (a[i] != pText[i]) return false;
    return true;
  }
  const std::string* intern(std::string_view pText) {
    if ((used + 1) * 2 > slots.size()) rehash(slots.empty() ? 64 : slots.size() * 2);
    const std::size_t mask = slots.size() - 1;
    const std::size_t hash = hashOf(pText);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const TSlot& s = slots[i];
      if (!s.text) {
        names.emplace_back(pText);
        ++used;
        slots[i] = TSlot{hash, &names.back()};
        return remember(&names.back());
      }
      if (s.hash == hash && same(*s.text, pText)) return remember(s.text);
    }
  }
  const std::string* remember(const std::string* pText) {
    if (recent[0] != pText) {
      recent[1] = recent[0];
      recent[0] = pText;
    }
    return pText;
  }
  void rehash(std::size_t pSize) {
    std::vector<TSlot> old(pSize, TSlot{0, nullptr});
    old.swap(slots);
    const std::size_t mask = slots.size() - 1;
    for (const TSlot& s : old)
      if (s.text) {
        std::size_t i = s.hash & mask;
        while (slots[i].text) i = (i + 1) & mask;
        slots[i] = s;
      }
  }

  ~TPool() {
    // The highest blocks go to the cache first: the heap gives memory back to the system
    // only from its top, so the blocks it gets back below a kept one stay mapped for the
    // next load (or any other allocation) instead of being faulted in afresh.
    std::sort(blocks.begin(), blocks.end(), [](const TBlock& a, const TBlock& b) { return a.data > b.data; });
    for (TBlock& b : blocks) {
      NV_XML_UNPOISON(b.data, b.size);
      Blocks().clear(b.data, b.size);
      FreeBlock(b.data, b.size);
    }
  }
  std::byte* addBlock(std::size_t pSize) {
    // Room first, so that the block cannot get lost once made; a large tree takes many.
    if (blocks.size() == blocks.capacity()) blocks.reserve(std::max<std::size_t>(64, blocks.capacity() * 2));
    std::byte* block = NewBlock(pSize);
    try {
      Blocks().set(block, pSize, this);
    } catch (...) {
      Blocks().clear(block, pSize);
      FreeBlock(block, pSize);
      throw;
    }
    blocks.push_back(TBlock{block, pSize});
    NV_XML_POISON(block, pSize);
    return block;
  }
  std::byte* take(std::size_t pNeed) {
    if (static_cast<std::size_t>(end - next) < pNeed) [[unlikely]]
      return takeFromNewBlock(pNeed);
    std::byte* piece = next;
    next += pNeed;
    NV_XML_UNPOISON(piece, pNeed);
    return piece;
  }
  // Kept out of line so that the common case above needs no registers saved.
  [[gnu::noinline]] std::byte* takeFromNewBlock(std::size_t pNeed) {
    if (pNeed > kLargestPiece) {
      // A block of its own; what it leaves over serves the next pieces when that is more
      // than the current block has left. That rest starts in the block's last granule at
      // the earliest, since no piece may start in the last bytes of any other.
      const std::size_t size = BlockFor(pNeed);
      std::byte* block = addBlock(size);
      std::byte* rest = std::max(block + pNeed, block + (size + kBlockSlack - kBlock));
      if (static_cast<std::size_t>(block + size - rest) > static_cast<std::size_t>(end - next)) {
        begin = block;
        next = rest;
        end = block + size;
      }
      NV_XML_UNPOISON(block, pNeed);
      return block;
    }
    begin = next = addBlock(kBlockBytes);
    end = next + kBlockBytes;
    std::byte* piece = next;
    next += pNeed;
    NV_XML_UNPOISON(piece, pNeed);
    return piece;
  }
};

namespace {
}  // namespace

constinit thread_local TThreadState tState;

namespace {
// Makes the pool the current one of this thread, with no piece handed out yet.
void SetCurrent(TThreadState& t, TPool* pPool) {
  t.current = pPool;
  t.cursor = pPool;
  t.lastPiece = t.lastEnd = nullptr;
}
}  // namespace

TPool* PoolOf(const void* pObject) {
  const auto* p = static_cast<const std::byte*>(pObject);
  const TThreadState& t = tState;
  return t.current && p >= t.lastPiece && p < t.lastEnd ? t.current : nullptr;
}

const std::string* Intern(TPool* pPool, std::string_view pText) { return pPool->intern(pText); }

void Remember(TPool* pPool, const std::string* pShared) { pPool->remember(pShared); }

const std::string* Share(TPool* pPool, const std::string& pText) {
  if (&pText == pPool->recent[0] || &pText == pPool->recent[1]) return &pText;
  return pPool->intern(pText);
}


TPool* CreatePool() { return new TPool(); }

void ReleasePool(TPool* pPool) noexcept {
  if (!pPool) return;
  TThreadState& t = tState;
  if (t.current == pPool) SetCurrent(t, nullptr);
  pPool->held = false;
  if (pPool->live == 0) delete pPool;
}

TScope::TScope(TPool* pPool) : fPrevious(tState.current) { SetCurrent(tState, pPool); }
TScope::~TScope() { SetCurrent(tState, fPrevious); }

void* AllocateSlow(std::size_t pSize) {
  TThreadState& t = tState;
  TPool* pool = t.current;
  if (pool) {
    const std::size_t need = pSize == 0 ? kAlign : (pSize + kAlign - 1) & ~(kAlign - 1);
    std::byte* piece = pool->take(need);
    ++pool->live;
    t.lastPiece = piece;
    t.lastEnd = piece + need;
    return piece;
  }
  return ::operator new(pSize);
}

TPool* PoolOfPiece(const void* pPiece) { return Blocks().find(pPiece); }

void Touch(TPool* pPool) {
  if (pPool && pPool != tState.current) pPool->pristine = false;
}

void TouchPiece(const void* pPiece) {
  // A piece the running load has just made needs no look-up.
  if (const TPool* current = tState.current) {
    const auto* p = static_cast<const std::byte*>(pPiece);
    if (p >= current->begin && p < current->next) return;
  }
  Touch(PoolOfPiece(pPiece));
}

void Spoil(TPool* pPool) {
  if (pPool) pPool->pristine = false;
}

bool ReleaseWhole(TPool* pPool) noexcept {
  if (!pPool || !pPool->pristine) return false;
  TThreadState& t = tState;
  if (t.current == pPool) SetCurrent(t, nullptr);
  delete pPool;
  return true;
}

void Release(void* pBlock, std::size_t pSize) noexcept {
  if (!pBlock) return;
  TPool* pool = Blocks().find(pBlock);
  if (!pool) {
    ::operator delete(pBlock);
    return;
  }
  // The piece is not reused; it is poisoned so that a sanitizer build still sees a use
  // after release.
  NV_XML_POISON(pBlock, pSize == 0 ? kAlign : (pSize + kAlign - 1) & ~(kAlign - 1));
  if (--pool->live == 0 && !pool->held) delete pool;
}

static_assert(std::endian::native == std::endian::little, "the text's last byte is the top byte of its capacity");

void TString::grow(std::size_t pCapacity, std::size_t pKeep) {
  if (pCapacity >= kLongBit) throw std::length_error("text too long");
  // Room to grow by appending without a new piece each time.
  const std::size_t capacity = std::max<std::size_t>((pCapacity + kAlign - 1) & ~(kAlign - 1), 2 * kAlign);
  char* piece = static_cast<char*>(Allocate(capacity));
  std::memcpy(piece, data(), pKeep);
  release();
  fLong.data = piece;
  fLong.size = static_cast<std::uint32_t>(pKeep);
  fLong.capacity = static_cast<std::uint32_t>(capacity) | kLongBit;
}

}  // namespace XmlNodeMemory

// ---------------------------------------------------------------- exceptions

ERv_XmlParseError::ERv_XmlParseError(const TRv_XmlDocument* pDocument, const TRv_StreamReader* pStream,
                                     const std::string& pMessage)
    : rtl::Exception(pMessage + ErrorSuffix(pDocument, pStream ? pStream->messagePosition() : 0)) {}

ERv_XmlParseError ERv_XmlParseError::CreateFmt(const TRv_XmlDocument* pDocument, const TRv_StreamReader* pStream,
                                               std::string_view pMessage,
                                               std::initializer_list<rtl::TVarRec> pArgs) {
  return ERv_XmlParseError(pDocument, pStream, rtl::Format(pMessage, pArgs));
}

ERv_XmlStoringError::ERv_XmlStoringError(const TRv_XmlDocument* pDocument, const TRv_StreamWriter*,
                                         const std::string& pMessage)
    : rtl::Exception(pMessage + ErrorSuffix(pDocument, 0)) {}

ERv_XmlStoringError ERv_XmlStoringError::CreateFmt(const TRv_XmlDocument* pDocument, const TRv_StreamWriter* pStream,
                                                   std::string_view pMessage,
                                                   std::initializer_list<rtl::TVarRec> pArgs) {
  return ERv_XmlStoringError(pDocument, pStream, rtl::Format(pMessage, pArgs));
}

// ---------------------------------------------------------------- values

rtl::TValue XmlStringToValue(const std::string& pText, const rtl::TFormatSettings& pFormat) {
  if (pText.empty()) return rtl::TValue();
  char c = pText[0];
  if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) {
    if (pText.find('.') == std::string::npos) {
      rtl::Integer i = 0;
      if (rtl::TryStrToInt(pText, i)) return rtl::TValue::From(i);
    } else {
      rtl::TFormatSettings point = pFormat;
      point.DecimalSeparator = '.';
      double d = 0;
      if (rtl::TryStrToFloat(pText, d, point)) return rtl::TValue::From(d);
    }
  } else if (c == 'T' || c == 't' || c == 'F' || c == 'f') {
    if (pText.size() == 4 || pText.size() == 5) {
      std::string lower = pText;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
      if (lower == "true") return rtl::TValue::From(true);
      if (lower == "false") return rtl::TValue::From(false);
    }
  }
  return rtl::TValue::From(pText);
}

std::string XmlValueToString(const rtl::TValue& pValue, const rtl::TFormatSettings& pFormat) {
  if (pValue.TypeInfo() == rtl::TypeInfo<rtl::TDateTime>()) return rtl::DateTimeToStr(pValue.AsType<rtl::TDateTime>(), pFormat);
  if (IsFloatValue(pValue)) {
    rtl::TFormatSettings point = pFormat;
    point.DecimalSeparator = '.';
    return rtl::FloatToStr(pValue.AsType<double>(), point);
  }
  return pValue.ToString();
}

// ---------------------------------------------------------------- node

TRv_XmlNode::TRv_XmlNode(TRv_XmlDocument* pDocument, TRv_XmlNode* pParent, const std::string& pNamespace, const std::string& pName)
    : fDocument(pDocument), fParent(pParent) {
  if (XmlNodeMemory::TPool* pool = XmlNodeMemory::PoolOf(this)) {
    // The pool lives at least as long as this node, which sits in it.
    fNamespace = pNamespace.empty() ? &XmlNodeMemory::Empty() : XmlNodeMemory::Share(pool, pNamespace);
    fName = XmlNodeMemory::Share(pool, pName);
    fOwned = kPooled;
    return;
  }
  fNamespace = &XmlNodeMemory::Empty();
  fName = &XmlNodeMemory::Empty();
  assignName(fNamespace, kOwnsNamespace, pNamespace);
  assignName(fName, kOwnsName, pName);
}

TRv_XmlNode::~TRv_XmlNode() {
  if (fOwned & kOwnsNamespace) delete fNamespace;
  if (fOwned & kOwnsName) delete fName;
}

void TRv_XmlNode::assignName(const std::string*& pField, rtl::Byte pOwnBit, std::string pText) {
  if (pText.empty()) {
    if (fOwned & pOwnBit) delete pField;
    fOwned = static_cast<rtl::Byte>(fOwned & ~pOwnBit);
    pField = &XmlNodeMemory::Empty();
    return;
  }
  if (fOwned & pOwnBit) {
    *const_cast<std::string*>(pField) = std::move(pText);
    return;
  }
  pField = new std::string(std::move(pText));
  fOwned = static_cast<rtl::Byte>(fOwned | pOwnBit);
}

rtl::TValue TRv_XmlNode::getValue() const {
  return XmlStringToValue(std::string(std::string_view(fValue)), FormatOf(fDocument));
}

void TRv_XmlNode::setValue(const rtl::TValue& pValue) {
  touch();
  const std::string text = XmlValueToString(pValue, FormatOf(fDocument));
  fValue.assign(text.data(), text.size());
}

std::string TRv_XmlNode::getQualifiedName() const {
  if (fNamespace->empty()) return *fName;
  std::string q;
  q.reserve(fNamespace->size() + 1 + fName->size());
  q += *fNamespace;
  q += ':';
  q += *fName;
  return q;
}

bool TRv_XmlNode::defined(const std::string& pPrefix) const { return fParent ? fParent->defined(pPrefix) : false; }

// ---------------------------------------------------------------- child list

bool TRv_XmlNodes::Extract(TRv_XmlElement* AItem) {
  touch();
  // The parser takes out the child it added last: search from the end.
  for (auto it = FItems.rbegin(); it != FItems.rend(); ++it)
    if (*it == AItem) {
      FItems.erase(std::next(it).base());
      return true;
    }
  return false;
}

namespace {
TRv_XmlNodes* MakeNodes() { return rtl::Create<TRv_XmlNodes>(); }
TRv_XmlElement* MakeElement(TRv_XmlDocument* pDocument, TRv_XmlNode* pParent, const std::string& pNamespace,
                            const std::string& pName) {
  return rtl::Create<TRv_XmlElement>(pDocument, pParent, pNamespace, pName);
}
}  // namespace

TRv_XmlNodesFactory XmlNodesClass = &MakeNodes;
TRv_XmlElementFactory XmlElementClass = &MakeElement;

bool XmlNodeMemory::OwnClasses() { return XmlNodesClass == &MakeNodes && XmlElementClass == &MakeElement; }

// ---------------------------------------------------------------- element

TRv_XmlElement::TRv_XmlElement(TRv_XmlDocument* pDocument, TRv_XmlNode* pParent, const std::string& pNamespace,
                               const std::string& pName)
    : TRv_XmlNode(pDocument, pParent, pNamespace, pName) {
  fKind = TRv_XmlNodeKind::rvDefault;
  fOwned = static_cast<rtl::Byte>(fOwned | kIsElement);
  if (auto* parent = elementOf(pParent)) parent->add(this);
}

TRv_XmlElement::~TRv_XmlElement() {
  releaseNodes();
  releaseAttributes();
  releaseNamespaces();
  fOwned = static_cast<rtl::Byte>(fOwned & ~kIsElement);
}

void TRv_XmlElement::add(TRv_XmlElement* pChild) {
  touch();
  appendChild(pChild);
}

void TRv_XmlElement::firstLoadedChild(TRv_XmlLoadedTag pTag, TRv_XmlElement* pChild) {
  fNodes.reset(rtl::Create<TRv_XmlNodes>(pTag));
  fNodes->FItems.reserve(4);  // most elements have no more children
  fNodes->FItems.push_back(pChild);
}

void TRv_XmlElement::appendChild(TRv_XmlElement* pChild) {
  if (!fNodes) {
    fNodes.reset(XmlNodesClass());
    fNodes->FItems.reserve(4);  // most elements have no more children
  }
  fNodes->FItems.push_back(pChild);
}

void TRv_XmlElement::remove(TRv_XmlElement* pChild) {
  touch();
  if (fNodes && fNodes->Extract(pChild)) rtl::Free(pChild);
}

void TRv_XmlElement::clear() {
  touch();
  releaseNodes();
}

void TRv_XmlElement::releaseNodes() {
  if (!fNodes) return;
  // Children go first to last; the list is taken away first so that a child's destructor
  // never sees a half-cleared list.
  rtl::TOwned<TRv_XmlNodes> nodes = std::move(fNodes);
  for (TRv_XmlElement* child : *nodes) rtl::Free(child);
}

TRv_XmlElement* TRv_XmlElement::find(const std::string& pName) const {
  if (!fNodes) return nullptr;
  for (TRv_XmlElement* child : *fNodes)
    if (child->name() == pName) return child;
  return nullptr;
}

TRv_XmlElement* TRv_XmlElement::find(rtl::TClass pClass) const {
  if (!fNodes) return nullptr;
  for (TRv_XmlElement* child : *fNodes)
    if (child->ClassType()->InheritsFrom(pClass)) return child;
  return nullptr;
}

void TRv_XmlElement::addAttribute(TRv_XmlAttribute* pAttribute) {
  if (!pAttribute) return;
  touch();
  putAttribute(pAttribute);
}

void TRv_XmlElement::putAttribute(TRv_XmlAttribute* pAttribute) {
  fHasAttributes = true;
  const bool indexed = fAttributes.Indexed();
  TRv_XmlAttribute* old = fAttributes.Put(pAttribute);
  noteIndex(indexed, fAttributes.Indexed());
  if (old && old != pAttribute && !HeldBy(fNamespaces.get(), old)) rtl::Free(old);
}

void TRv_XmlElement::putLoadedAttribute(TRv_XmlAttribute* pAttribute) {
  fHasAttributes = true;
  const bool indexed = fAttributes.Indexed();
  TRv_XmlAttribute* old = fAttributes.PutShared(pAttribute);
  noteIndex(indexed, fAttributes.Indexed());
  if (old && old != pAttribute && !HeldBy(fNamespaces.get(), old)) rtl::Free(old);
}

void TRv_XmlElement::noteIndex(bool pIndexedBefore, bool pIndexedNow) {
  if (!pIndexedBefore && pIndexedNow && (fOwned & kPooled)) XmlNodeMemory::Spoil(pool());
}

TRv_XmlAttribute* TRv_XmlElement::findAttribute(const std::string& pName) const {
  return fHasAttributes ? fAttributes.Find(pName) : nullptr;
}

TRv_XmlAttribute* TRv_XmlElement::attributeForWrite(const std::string& pName) {
  TRv_XmlAttribute* a = findAttribute(pName);
  if (!a) a = rtl::Create<TRv_XmlAttribute>(fDocument, this, std::string(), pName);
  return a;
}

TRv_XmlAttribute* TRv_XmlElement::addAttribute(const std::string& pName, const rtl::TValue& pValue) {
  TRv_XmlAttribute* a = attributeForWrite(pName);
  a->setValue(pValue);
  return a;
}

TRv_XmlAttribute* TRv_XmlElement::addAttribute(const std::string& pName, const std::string& pValue) {
  return addAttribute(pName, rtl::TValue::From(pValue));
}
TRv_XmlAttribute* TRv_XmlElement::addAttribute(const std::string& pName, rtl::Integer pValue) {
  return addAttribute(pName, rtl::TValue::From(pValue));
}
TRv_XmlAttribute* TRv_XmlElement::addAttribute(const std::string& pName, bool pValue) {
  return addAttribute(pName, rtl::TValue::From(pValue));
}
TRv_XmlAttribute* TRv_XmlElement::addAttribute(const std::string& pName, double pValue) {
  return addAttribute(pName, rtl::TValue::From(pValue));
}
TRv_XmlAttribute* TRv_XmlElement::addAttribute(const std::string& pName, float pValue) {
  return addAttribute(pName, rtl::TValue::From(pValue));
}

bool TRv_XmlElement::getAttribute(const std::string& pName, rtl::TValue& pValue) const {
  TRv_XmlAttribute* a = findAttribute(pName);
  pValue = a ? a->getValue() : rtl::TValue();
  return a != nullptr;
}

bool TRv_XmlElement::getAttribute(const std::string& pName, std::string& pValue) const {
  TRv_XmlAttribute* a = findAttribute(pName);
  pValue.clear();
  if (!a) return false;
  rtl::TValue v = a->getValue();
  if (v.IsEmpty()) return true;
  if (!IsStringValue(v)) RaiseInvalidCast();
  pValue = v.AsString();
  return true;
}

bool TRv_XmlElement::getAttribute(const std::string& pName, rtl::Integer& pValue) const {
  TRv_XmlAttribute* a = findAttribute(pName);
  if (!a) {
    pValue = 0;
    return false;
  }
  rtl::TValue v = a->getValue();
  if (v.IsEmpty()) {
    pValue = 0;
    return true;
  }
  if (!IsIntegerValue(v)) RaiseInvalidCast();
  pValue = v.AsInteger();
  return true;
}

bool TRv_XmlElement::getAttribute(const std::string& pName, bool& pValue) const {
  TRv_XmlAttribute* a = findAttribute(pName);
  if (!a) {
    pValue = false;
    return false;
  }
  rtl::TValue v = a->getValue();
  if (v.IsEmpty()) {
    pValue = false;
    return true;
  }
  if (!IsBooleanValue(v)) RaiseInvalidCast();
  pValue = v.AsBoolean();
  return true;
}

bool TRv_XmlElement::getAttribute(const std::string& pName, float& pValue) const {
  TRv_XmlAttribute* a = findAttribute(pName);
  if (!a) {
    pValue = 0;
    return false;
  }
  rtl::TValue v = a->getValue();
  if (v.IsEmpty()) {
    pValue = 0;
    return true;
  }
  double special = 0;
  if (IsStringValue(v) && SpecialFloat(v.AsString(), special)) {
    pValue = static_cast<float>(special);
    return true;
  }
  if (!IsIntegerValue(v) && !IsFloatValue(v)) RaiseInvalidCast();
  pValue = v.AsType<float>();
  return true;
}

bool TRv_XmlElement::getAttribute(const std::string& pName, double& pValue) const {
  TRv_XmlAttribute* a = findAttribute(pName);
  if (!a) {
    pValue = 0;
    return false;
  }
  rtl::TValue v = a->getValue();
  if (IsIntegerValue(v) || IsFloatValue(v)) {
    pValue = v.AsType<double>();
    return true;
  }
  if (!IsStringValue(v)) return false;  // Boolean or empty: the output stays as it was
  const std::string text = v.AsString();
  if (SpecialFloat(text, pValue)) return true;
  const rtl::TFormatSettings& format = FormatOf(fDocument);
  double d = 0;
  if (rtl::TryStrToFloat(text, d, format)) {
    pValue = d;
    return true;
  }
  std::string points = text;
  std::replace(points.begin(), points.end(), ',', '.');
  rtl::TFormatSettings point = format;
  point.DecimalSeparator = '.';
  if (rtl::TryStrToFloat(points, d, point)) {
    pValue = d;
    return true;
  }
  return false;
}

void TRv_XmlElement::removeAttribute(TRv_XmlAttribute* pAttribute) {
  touch();
  if (!fHasAttributes || !pAttribute) return;
  const std::string key = pAttribute->getQualifiedName();
  if (fAttributes.Find(key) == pAttribute) fAttributes.Remove(key);
}

void TRv_XmlElement::clearAttributes() {
  touch();
  releaseAttributes();
}

void TRv_XmlElement::releaseAttributes() {
  if (!fHasAttributes) return;
  fHasAttributes = false;
  // The chain is taken out first; each node's link is read before the node goes.
  for (TRv_XmlAttribute* node = fAttributes.Detach(); node;) {
    TRv_XmlAttribute* next = XmlTableLink(node);
    XmlTableLink(node) = nullptr;
    if (!HeldBy(fNamespaces.get(), node)) rtl::Free(node);
    node = next;
  }
}

void TRv_XmlElement::addNamespace(TRv_XmlNamespace* pNamespace) {
  if (!pNamespace) return;
  touch();
  if (!fNamespaces) fNamespaces = std::make_unique<TRv_XmlNamespaces>();
  const bool indexed = fNamespaces->Indexed();
  TRv_XmlNamespace* old = fNamespaces->Put(pNamespace);
  noteIndex(indexed, fNamespaces->Indexed());
  if (old && old != pNamespace && !HeldBy(attributes(), old)) rtl::Free(old);
}

void TRv_XmlElement::removeNamespace(TRv_XmlNamespace* pNamespace) {
  touch();
  if (!fNamespaces || !pNamespace) return;
  const std::string key = pNamespace->getQualifiedName();
  if (fNamespaces->Find(key) == pNamespace) fNamespaces->Remove(key);
}

void TRv_XmlElement::clearNamespaces() {
  touch();
  releaseNamespaces();
}

void TRv_XmlElement::releaseNamespaces() {
  if (!fNamespaces) return;
  std::unique_ptr<TRv_XmlNamespaces> table = std::move(fNamespaces);
  for (TRv_XmlNamespace* node = table->Detach(); node;) {
    TRv_XmlNamespace* next = XmlTableLink(node);
    XmlTableLink(node) = nullptr;
    if (!HeldBy(attributes(), static_cast<TRv_XmlAttribute*>(node))) rtl::Free(node);
    node = next;
  }
}

std::string TRv_XmlElement::getAttribute(const std::string& pName) const {
  TRv_XmlAttribute* a = findAttribute(pName);
  return a ? a->getValue().ToString() : std::string();
}

std::string TRv_XmlElement::getAttributeRaw(const std::string& pName) const {
  TRv_XmlAttribute* a = findAttribute(pName);
  return a ? a->getRawValue() : std::string();
}

void TRv_XmlElement::setAttribute(const std::string& pName, const std::string& pText) {
  setAttributeText(pName, pText, false);
}

void TRv_XmlElement::setAttributeRaw(const std::string& pName, const std::string& pText) {
  setAttributeText(pName, pText, true);
}

void TRv_XmlElement::setAttributeText(const std::string& pName, const std::string& pText, bool pRaw) {
  TRv_XmlAttribute* a = findAttribute(pName);
  if (!a) {
    std::string prefix, local = pName;
    std::size_t colon = pName.find(':');
    if (colon != std::string::npos) {
      prefix = pName.substr(0, colon);
      std::size_t next = pName.find(':', colon + 1);
      local = pName.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
      // Splitting drops empty parts, so "p:" and ":x" leave fewer than two.
      if (prefix.empty() || local.empty())
        throw ERv_XmlParseError(fDocument, nullptr, "invalid attribute name - incomplete namespace declaration");
    }
    a = rtl::Create<TRv_XmlAttribute>(fDocument, this, prefix, local);
  }
  if (pRaw)
    a->setRawValue(pText);
  else
    a->setValue(XmlStringToValue(pText, FormatOf(fDocument)));
}

TRv_XmlNamespace* TRv_XmlElement::getNamespace(const std::string& pPrefix) const {
  return fNamespaces ? fNamespaces->Find(pPrefix) : nullptr;
}

TRv_XmlElement* TRv_XmlElement::searchUpwardsForNode(rtl::TClass pClass) const {
  for (TRv_XmlNode* p = fParent; p; p = p->parent()) {
    auto* e = dynamic_cast<TRv_XmlElement*>(p);
    if (!e) return nullptr;
    if (e->ClassType()->InheritsFrom(pClass)) return e;
  }
  return nullptr;
}

TRv_XmlElement* TRv_XmlElement::searchUpwardsForNode(const std::string& pName) const {
  for (TRv_XmlNode* p = fParent; p; p = p->parent()) {
    auto* e = dynamic_cast<TRv_XmlElement*>(p);
    if (!e) return nullptr;
    if (e->name() == pName) return e;
  }
  return nullptr;
}

bool TRv_XmlElement::defined(const std::string& pPrefix) const {
  if (fNamespaces && fNamespaces->Find(pPrefix)) return true;
  return fParent ? fParent->defined(pPrefix) : false;
}

// ---------------------------------------------------------------- attributes

TRv_XmlAttribute::TRv_XmlAttribute(TRv_XmlDocument* pDocument, TRv_XmlNode* pParent, const std::string& pNamespace,
                                   const std::string& pName)
    : TRv_XmlNode(pDocument, pParent, pNamespace, pName) {
  fKind = TRv_XmlNodeKind::rvAttribute;
  if (auto* parent = elementOf(pParent)) parent->addAttribute(this);
}

TRv_XmlNamespace::TRv_XmlNamespace(TRv_XmlDocument* pDocument, TRv_XmlNode* pParent, const std::string& pNamespace,
                                   const std::string& pName)
    : TRv_XmlAttribute(pDocument, pParent, pNamespace, pName) {
  fKind = TRv_XmlNodeKind::rvNamespace;
  if (auto* parent = elementOf(pParent)) parent->addNamespace(this);
}

}  // namespace Norvale
