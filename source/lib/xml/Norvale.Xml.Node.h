// The XML node tree: elements (which also stand for headers, CDATA sections, comments and
// doctype declarations, told apart by their kind), attributes and namespace declarations.
// Texts are kept raw; the typed view of a text is computed on demand.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rtl/Classes.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/Value.h"

#if defined(__SANITIZE_ADDRESS__)
#define NV_XML_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NV_XML_ASAN 1
#endif
#endif

namespace Norvale {

class TRv_XmlDocument;
class TRv_StreamReader;
class TRv_StreamWriter;
class TRv_XmlElement;
class TRv_XmlAttribute;
class TRv_XmlNamespace;
class TRv_XmlParser;

// Memory for the nodes, child lists and tables made during one load. It is taken from the
// heap in large blocks; a block set goes back as a whole once the document has let go of it
// and the last node in it is released. Outside a load everything comes from the heap.
namespace XmlNodeMemory {
struct TPool;
TPool* CreatePool();
// The owner lets go of the pool; its memory goes as soon as no node lives in it.
void ReleasePool(TPool* pPool) noexcept;
struct TPoolRelease {
  void operator()(TPool* pPool) const noexcept { ReleasePool(pPool); }
};
// Makes the pool the source of node memory on this thread while the scope lives.
class TScope {
 public:
  explicit TScope(TPool* pPool);
  ~TScope();
  TScope(const TScope&) = delete;
  TScope& operator=(const TScope&) = delete;

 private:
  TPool* fPrevious;
};
// The part of a pool that the common allocation works on.
struct TCursor {
  std::byte* next = nullptr;  // the free part of the block pieces are taken from
  std::byte* end = nullptr;
  std::size_t live = 0;  // pieces not released yet
};
// One thread-local record, so that each call looks it up once.
struct TThreadState {
  TPool* current = nullptr;
  TCursor* cursor = nullptr;  // the current pool's
  // The piece handed out last from the current pool.
  const std::byte* lastPiece = nullptr;
  const std::byte* lastEnd = nullptr;
};
extern constinit thread_local TThreadState tState;
// Allocate for a new block and for the heap.
void* AllocateSlow(std::size_t pSize);
// Blocks hold nothing that needs more than pointer alignment.
inline void* Allocate(std::size_t pSize) {
#ifndef NV_XML_ASAN
  // A piece from the current block, inline: most nodes, lists and texts of a load. (The
  // sanitizer build marks each piece, out of line.)
  TThreadState& t = tState;
  if (TCursor* c = t.cursor) {
    constexpr std::size_t kAlign = sizeof(void*);
    const std::size_t need = pSize == 0 ? kAlign : (pSize + kAlign - 1) & ~(kAlign - 1);
    if (static_cast<std::size_t>(c->end - c->next) >= need) [[likely]] {
      std::byte* piece = c->next;
      c->next += need;
      ++c->live;
      t.lastPiece = piece;
      t.lastEnd = piece + need;
      return piece;
    }
  }
#endif
  return AllocateSlow(pSize);
}
// The pool of the object at pObject when it lies in the piece handed out last on this
// thread (an object under construction), else empty.
TPool* PoolOf(const void* pObject);
// The pool's shared copy of the text; it lives as long as the pool.
const std::string* Intern(TPool* pPool, std::string_view pText);
// Notes a shared copy of the pool as handed out last (see Share).
void Remember(TPool* pPool, const std::string* pShared);
// The same, but a text that is itself one of the pool's shared copies handed out lately is
// taken as it is, without looking it up again.
const std::string* Share(TPool* pPool, const std::string& pText);
// The empty text every node without prefix refers to.
inline const std::string& Empty() {
  static const std::string empty;
  return empty;
}
void Release(void* pBlock, std::size_t pSize) noexcept;
// The pool a piece from Allocate came from (empty for the heap).
TPool* PoolOfPiece(const void* pPiece);
// A node or list of the pool changes outside its load: the tree can no longer be released
// as a whole.
void Touch(TPool* pPool);
// The same for the pool of a piece.
void TouchPiece(const void* pPiece);
// The same, also during the load (a program's hook or classes take part in it).
void Spoil(TPool* pPool);
// Releases the pool with everything in it when nothing but its load has changed it; false
// (and nothing done) otherwise.
bool ReleaseWhole(TPool* pPool) noexcept;
// Whether the node and list classes are the library's own (their release has no effects
// beyond memory).
bool OwnClasses();
// Storage for the child lists and tables: from the pool during a load, like the nodes, so
// that neither making nor releasing a tree goes through the heap for them.
template <class T>
struct TAllocator {
  using value_type = T;
  TAllocator() noexcept = default;
  template <class U>
  TAllocator(const TAllocator<U>&) noexcept {}
  T* allocate(std::size_t pCount) { return static_cast<T*>(Allocate(pCount * sizeof(T))); }
  void deallocate(T* pBlock, std::size_t pCount) noexcept { Release(pBlock, pCount * sizeof(T)); }
  template <class U>
  bool operator==(const TAllocator<U>&) const noexcept { return true; }
};
template <class T>
using TVector = std::vector<T, TAllocator<T>>;
// A node's raw text in 16 bytes: up to 15 bytes stay inside, longer texts take a piece
// from the pool during a load (else from the heap). The last byte tells the two apart: the
// length of a short text, or the top byte of a long text's capacity with its top bit set.
class TString {
 public:
  TString() noexcept { fShort[kShort] = 0; }
  ~TString() { release(); }
  TString(const TString&) = delete;
  TString& operator=(const TString&) = delete;

  std::size_t size() const noexcept { return isLong() ? fLong.size : static_cast<unsigned char>(fShort[kShort]); }
  bool empty() const noexcept { return size() == 0; }
  const char* data() const noexcept { return isLong() ? fLong.data : fShort; }
  operator std::string_view() const noexcept { return std::string_view(data(), size()); }

  void clear() noexcept { setSize(0); }
  void reserve(std::size_t pCapacity) {
    if (pCapacity > capacity()) grow(pCapacity, size());
  }
  void assign(const char* pText, std::size_t pCount) {
    if (pCount > capacity()) grow(pCount, 0);
    std::memmove(mutableData(), pText, pCount);
    setSize(pCount);
  }
  void assign(std::string_view pText) { assign(pText.data(), pText.size()); }
  // assign for a text of at most 15 bytes with 16 readable bytes at pText: a short text
  // takes them in one copy of fixed size.
  void assignShort(const char* pText, std::size_t pCount) {
    if (isLong()) {
      assign(pText, pCount);
      return;
    }
    std::memcpy(fShort, pText, kShort + 1);
    fShort[kShort] = static_cast<char>(pCount);
  }
  void append(const char* pText, std::size_t pCount) {
    const std::size_t n = size();
    if (n + pCount > capacity()) {
      // The text may come from this very text: copied before the old memory goes.
      const char* old = data();
      if (pText >= old && pText < old + n) {
        const std::string copy(pText, pCount);
        append(copy.data(), copy.size());
        return;
      }
      grow(std::max(n + pCount, 2 * capacity()), n);
    }
    std::memcpy(mutableData() + n, pText, pCount);
    setSize(n + pCount);
  }
  void append(std::string_view pText) { append(pText.data(), pText.size()); }
  void push_back(char pChar) { append(&pChar, 1); }
  // Room for pCount more bytes at the end of the text; commit makes the first ones written
  // there part of it.
  char* extend(std::size_t pCount) {
    const std::size_t n = size();
    if (n + pCount > capacity()) grow(n == 0 ? pCount : std::max(n + pCount, 2 * capacity()), n);
    return mutableData() + n;
  }
  // The same; pRoomEnd is set to the end of the memory the text has now, which may be
  // written past the room asked for (but only what commit takes becomes text).
  char* extend(std::size_t pCount, char*& pRoomEnd) {
    char* at = extend(pCount);
    pRoomEnd = mutableData() + capacity();
    return at;
  }
  void commit(std::size_t pCount) noexcept { setSize(size() + pCount); }

 private:
  static constexpr std::size_t kShort = 15;
  static constexpr std::uint32_t kLongBit = 0x80000000u;
  struct TLong {
    char* data;
    std::uint32_t size;
    std::uint32_t capacity;  // with kLongBit
  };
  bool isLong() const noexcept { return (static_cast<unsigned char>(fShort[kShort]) & 0x80) != 0; }
  std::size_t capacity() const noexcept { return isLong() ? (fLong.capacity & ~kLongBit) : kShort; }
  char* mutableData() noexcept { return isLong() ? fLong.data : fShort; }
  void setSize(std::size_t pSize) noexcept {
    if (isLong()) fLong.size = static_cast<std::uint32_t>(pSize);
    else fShort[kShort] = static_cast<char>(pSize);
  }
  // Moves the first pKeep bytes into a piece of at least pCapacity bytes.
  void grow(std::size_t pCapacity, std::size_t pKeep);
  void release() noexcept {
    if (isLong()) Release(fLong.data, fLong.capacity & ~kLongBit);
  }
  union {
    TLong fLong;
    char fShort[kShort + 1];
  };
};
static_assert(sizeof(TString) == 16);
}  // namespace XmlNodeMemory

enum class TRv_XmlNodeKind : rtl::Byte {
  rvDefault,
  rvDocument,
  rvDocType,
  rvStylesheet,
  rvData,
  rvComment,
  rvAttribute,
  rvNamespace
};

class ERv_XmlParseError : public rtl::Exception {
  NV_CLASS(ERv_XmlParseError, rtl::Exception)
 public:
  ERv_XmlParseError() = default;
  ERv_XmlParseError(const TRv_XmlDocument* pDocument, const TRv_StreamReader* pStream, const std::string& pMessage);
  // The arguments are applied to the message alone; the file name is appended afterwards,
  // so a "%" in it stays text.
  static ERv_XmlParseError CreateFmt(const TRv_XmlDocument* pDocument, const TRv_StreamReader* pStream,
                                     std::string_view pMessage, std::initializer_list<rtl::TVarRec> pArgs);
};

class ERv_XmlStoringError : public rtl::Exception {
  NV_CLASS(ERv_XmlStoringError, rtl::Exception)
 public:
  ERv_XmlStoringError() = default;
  ERv_XmlStoringError(const TRv_XmlDocument* pDocument, const TRv_StreamWriter* pStream, const std::string& pMessage);
  static ERv_XmlStoringError CreateFmt(const TRv_XmlDocument* pDocument, const TRv_StreamWriter* pStream,
                                       std::string_view pMessage, std::initializer_list<rtl::TVarRec> pArgs);
};

// The link through which a table chains its nodes (defined with the node classes): a
// declaration sits in both tables of its element, so each table has its own link.
TRv_XmlAttribute*& XmlTableLink(TRv_XmlAttribute* pNode);
TRv_XmlNamespace*& XmlTableLink(TRv_XmlNamespace* pNode);

// A table of nodes by qualified name that enumerates in insertion order. It does not own
// its nodes; the element decides when one is released. The entries are chained through
// the nodes themselves, so a table takes no memory of its own; small tables are searched
// directly, larger ones get an index by qualified name.
template <class T>
class TRv_XmlNodeTable {
 public:
  static void* operator new(std::size_t pSize) { return XmlNodeMemory::Allocate(pSize); }
  static void operator delete(void* pBlock, std::size_t pSize) noexcept { XmlNodeMemory::Release(pBlock, pSize); }
  TRv_XmlNodeTable() = default;
  TRv_XmlNodeTable(const TRv_XmlNodeTable&) = delete;
  TRv_XmlNodeTable& operator=(const TRv_XmlNodeTable&) = delete;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T*;
    using difference_type = std::ptrdiff_t;
    using pointer = T* const*;
    using reference = T* const&;
    const_iterator() = default;
    explicit const_iterator(T* pNode) : fNode(pNode) {}
    reference operator*() const { return fNode; }
    const_iterator& operator++() {
      fNode = XmlTableLink(fNode);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& pOther) const { return fNode == pOther.fNode; }
    bool operator!=(const const_iterator& pOther) const { return fNode != pOther.fNode; }

   private:
    T* fNode = nullptr;
  };

  T* Find(const std::string& AKey) const {
    if (fIndex) {
      auto it = fIndex->nodes.find(AKey);
      return it == fIndex->nodes.end() ? nullptr : it->second;
    }
    for (T* n = fHead; n; n = XmlTableLink(n))
      if (Matches(n, AKey)) return n;
    return nullptr;
  }
  // Enters the node; returns the node it replaced (nullptr when the key was new). A node
  // already in the table stays where it is and is returned.
  T* Put(T* ANode) {
    if (XmlTableLink(ANode) || ANode == fHead || (fIndex && ANode == fIndex->tail)) return ANode;
    T* prev = nullptr;
    T* last = nullptr;
    T* found = nullptr;
    if (!fIndex) {
      // Small tables compare node to node; only the index needs the joined key.
      for (T* n = fHead; n; prev = n, n = XmlTableLink(n)) {
        if (n == ANode || SameName(n, ANode)) {
          found = n;
          break;
        }
        last = n;
      }
    } else {
      auto it = fIndex->nodes.find(ANode->getQualifiedName());
      if (it != fIndex->nodes.end()) {
        found = it->second;
        it->second = ANode;
        prev = before(found);
      }
      last = fIndex->tail;
    }
    if (found) {
      if (found == ANode) return ANode;
      XmlTableLink(ANode) = XmlTableLink(found);
      (prev ? XmlTableLink(prev) : fHead) = ANode;
      XmlTableLink(found) = nullptr;
      if (fIndex && fIndex->tail == found) fIndex->tail = ANode;
      return found;
    }
    (last ? XmlTableLink(last) : fHead) = ANode;
    ++fCount;
    if (fIndex) {
      fIndex->tail = ANode;
      fIndex->nodes.emplace(ANode->getQualifiedName(), ANode);
    } else if (fCount > kLinearLimit) {
      Reindex();
    }
    return nullptr;
  }
  // Put for the nodes a load makes in one of its own elements: their names are the load's
  // shared copies, so equal names are the same copies.
  T* PutShared(T* ANode) {
    if (fIndex) return Put(ANode);
    T* prev = nullptr;
    for (T* n = fHead; n; prev = n, n = XmlTableLink(n))
      if (&n->name() == &ANode->name() && &n->namespace_() == &ANode->namespace_()) {
        XmlTableLink(ANode) = XmlTableLink(n);
        (prev ? XmlTableLink(prev) : fHead) = ANode;
        XmlTableLink(n) = nullptr;
        return n;
      }
    (prev ? XmlTableLink(prev) : fHead) = ANode;
    if (++fCount > kLinearLimit) Reindex();
    return nullptr;
  }
  // Where the first node of an empty table goes (see Append).
  T** EmptyEnd() { return &fHead; }
  // Enters a node whose name no entry has at pEnd, the link of the last node (EmptyEnd when
  // the table was empty); returns where the next one goes.
  T** Append(T* ANode, T** AEnd) {
    if (fIndex) {
      Put(ANode);
      return &XmlTableLink(ANode);
    }
    *AEnd = ANode;
    if (++fCount > kLinearLimit) Reindex();
    return &XmlTableLink(ANode);
  }
  // Takes the entry out; returns its node.
  T* Remove(const std::string& AKey) {
    T* node = Find(AKey);
    if (!node) return nullptr;
    T* prev = before(node);
    (prev ? XmlTableLink(prev) : fHead) = XmlTableLink(node);
    XmlTableLink(node) = nullptr;
    --fCount;
    if (fIndex) {
      fIndex->nodes.erase(AKey);
      if (fIndex->tail == node) fIndex->tail = prev;
    }
    return node;
  }
  // Empties the table; returns the first node of the former chain (each node still links
  // to the next, so the caller can walk it while releasing).
  T* Detach() {
    T* head = fHead;
    fHead = nullptr;
    fCount = 0;
    fIndex.reset();
    return head;
  }
  std::size_t Count() const { return fCount; }
  bool IsEmpty() const { return fCount == 0; }
  // Whether the table keeps an index on the heap.
  bool Indexed() const { return fIndex != nullptr; }
  const_iterator begin() const { return const_iterator(fHead); }
  const_iterator end() const { return const_iterator(); }

 private:
  static constexpr std::size_t kLinearLimit = 8;
  // Equal qualified names, mostly without joining them.
  static bool SameName(const T* A, const T* B) {
    const std::string& an = A->namespace_();
    const std::string& bn = B->namespace_();
    // Nodes of one load share their name copies.
    if (&A->name() == &B->name() && &an == &bn) return true;
    if (an.size() == bn.size()) return A->name() == B->name() && an == bn;
    return Matches(an.empty() ? B : A, an.empty() ? A->getQualifiedName() : B->getQualifiedName());
  }
  static bool Matches(const T* ANode, const std::string& AKey) {
    const std::string& ns = ANode->namespace_();
    const std::string& name = ANode->name();
    if (ns.empty()) return name == AKey;
    return AKey.size() == ns.size() + 1 + name.size() && AKey.compare(0, ns.size(), ns) == 0 &&
           AKey[ns.size()] == ':' && AKey.compare(ns.size() + 1, std::string::npos, name) == 0;
  }
  T* before(const T* ANode) const {
    T* prev = nullptr;
    for (T* n = fHead; n && n != ANode; n = XmlTableLink(n)) prev = n;
    return prev;
  }
  void Reindex() {
    fIndex = std::make_unique<TIndex>();
    for (T* n = fHead; n; n = XmlTableLink(n)) {
      fIndex->nodes.emplace(n->getQualifiedName(), n);
      fIndex->tail = n;
    }
  }
  struct TIndex {
    std::unordered_map<std::string, T*> nodes;
    T* tail = nullptr;
  };
  T* fHead = nullptr;
  std::size_t fCount = 0;
  std::unique_ptr<TIndex> fIndex;  // past kLinearLimit entries
};

using TRv_XmlAttributes = TRv_XmlNodeTable<TRv_XmlAttribute>;
using TRv_XmlNamespaces = TRv_XmlNodeTable<TRv_XmlNamespace>;

// Marks the constructors the parser uses for the nodes it makes itself in a load: the
// names are the load's shared copies already and the parent is one of its own elements.
class TRv_XmlLoadedTag {
  friend class TRv_XmlParser;
  TRv_XmlLoadedTag() = default;
};

class TRv_XmlNode : public rtl::TPersistent {
  NV_CLASS(TRv_XmlNode, rtl::TPersistent)
 public:
  TRv_XmlNode(TRv_XmlDocument* pDocument, TRv_XmlNode* pParent, const std::string& pNamespace, const std::string& pName);
  TRv_XmlNode(TRv_XmlLoadedTag, TRv_XmlDocument* pDocument, TRv_XmlNode* pParent, const std::string* pNamespace,
              const std::string* pName)
      : fDocument(pDocument), fParent(pParent), fNamespace(pNamespace), fName(pName), fOwned(kPooled) {}
  ~TRv_XmlNode() override;

  static void* operator new(std::size_t pSize) { return XmlNodeMemory::Allocate(pSize); }
  static void operator delete(void* pBlock, std::size_t pSize) noexcept { XmlNodeMemory::Release(pBlock, pSize); }

  TRv_XmlDocument* document() const { return fDocument; }
  TRv_XmlNode* parent() const { return fParent; }
  void setParent(TRv_XmlNode* pParent) {
    touch();
    fParent = pParent;
  }
  TRv_XmlNodeKind kind() const { return fKind; }
  void setKind(TRv_XmlNodeKind pKind) { fKind = pKind; }
  const std::string& namespace_() const { return *fNamespace; }
  void setNamespace(std::string pNamespace) {
    touch();
    assignName(fNamespace, kOwnsNamespace, std::move(pNamespace));
  }
  const std::string& name() const { return *fName; }
  void setName(std::string pName) {
    touch();
    assignName(fName, kOwnsName, std::move(pName));
  }
  bool closed() const { return fClosed; }
  void setClosed(bool pClosed) { fClosed = pClosed; }

  // The typed value of the raw text, and the text form of a typed value.
  virtual rtl::TValue getValue() const;
  virtual void setValue(const rtl::TValue& pValue);
  virtual std::string getRawValue() const { return std::string(std::string_view(fValue)); }
  virtual void setRawValue(std::string pText) {
    touch();
    fValue.assign(pText.data(), pText.size());
  }
  // The raw text without a copy; valid until the value changes.
  std::string_view rawValue() const { return fValue; }
  // The parser writes texts in place.
  XmlNodeMemory::TString& rawValueRef() {
    touch();
    return fValue;
  }
  virtual std::string getQualifiedName() const;
  // Whether the namespace prefix is declared for this node.
  virtual bool defined(const std::string& pPrefix) const;
  virtual void toStream(TRv_StreamWriter& pWriter) const = 0;

  bool equals(const std::string& pPrefix, const std::string& pName) const {
    return *fNamespace == pPrefix && *fName == pName;
  }

 protected:
  TRv_XmlDocument* fDocument = nullptr;
  TRv_XmlNode* fParent = nullptr;
  // Prefix and local name. A node made during a load shares them with the other nodes of
  // that load (a file repeats a few names many times); otherwise, or once renamed, the
  // node owns its own copies.
  const std::string* fNamespace = nullptr;
  const std::string* fName = nullptr;
  XmlNodeMemory::TString fValue;
  TRv_XmlNodeKind fKind = TRv_XmlNodeKind::rvDefault;
  bool fClosed = false;

 private:
  friend class TRv_XmlElement;
  friend class TRv_XmlAttribute;
  friend class TRv_XmlNamespace;
  friend class TRv_XmlParser;
  friend class TRv_XmlDocument;
  static constexpr rtl::Byte kOwnsNamespace = 1;
  static constexpr rtl::Byte kOwnsName = 2;
  static constexpr rtl::Byte kIsElement = 4;  // set while the element part is alive
  static constexpr rtl::Byte kPooled = 8;     // made in a load's pool
  // The load's pool the node lies in, or empty.
  XmlNodeMemory::TPool* pool() const {
    return (fOwned & kPooled) ? XmlNodeMemory::PoolOfPiece(dynamic_cast<const void*>(this)) : nullptr;
  }
  // Every change through the public operations goes through here.
  void touch() const {
    if (fOwned & kPooled) XmlNodeMemory::TouchPiece(dynamic_cast<const void*>(this));
  }
  void assignName(const std::string*& pField, rtl::Byte pOwnBit, std::string pText);
  // The node as an element, or empty: what a dynamic_cast gives, on the parse path's budget.
  static TRv_XmlElement* elementOf(TRv_XmlNode* pNode);
  rtl::Byte fOwned = 0;
};

// The child list of an element. It owns nothing: the element releases its children.
class TRv_XmlNodes : public rtl::TObject {
  NV_CLASS(TRv_XmlNodes, rtl::TObject)
 public:
  TRv_XmlNodes() : fPooled(XmlNodeMemory::PoolOf(this) != nullptr) {}
  // A load's own list, made in its pool.
  explicit TRv_XmlNodes(TRv_XmlLoadedTag) : fPooled(true) {}
  static void* operator new(std::size_t pSize) { return XmlNodeMemory::Allocate(pSize); }
  static void operator delete(void* pBlock, std::size_t pSize) noexcept { XmlNodeMemory::Release(pBlock, pSize); }
  void Add(TRv_XmlElement* AItem) {
    touch();
    FItems.push_back(AItem);
  }
  // Takes the item out of the list; false when it was not in it.
  bool Extract(TRv_XmlElement* AItem);
  int Count() const { return static_cast<int>(FItems.size()); }
  TRv_XmlElement* operator[](int AIndex) const { return FItems.at(static_cast<std::size_t>(AIndex)); }
  XmlNodeMemory::TVector<TRv_XmlElement*>::const_iterator begin() const { return FItems.begin(); }
  XmlNodeMemory::TVector<TRv_XmlElement*>::const_iterator end() const { return FItems.end(); }
  XmlNodeMemory::TVector<TRv_XmlElement*>& Items() {
    touch();
    return FItems;
  }

 private:
  void touch() const {
    if (fPooled) XmlNodeMemory::TouchPiece(dynamic_cast<const void*>(this));
  }
  friend class TRv_XmlElement;
  bool fPooled = false;
  XmlNodeMemory::TVector<TRv_XmlElement*> FItems;
};

// Factories standing in for class references: the class of new child lists, and the class
// of the elements the parser makes (set to TRv_XmlNodes and TRv_XmlElement; a program may
// put a subclass there).
using TRv_XmlNodesFactory = TRv_XmlNodes* (*)();
using TRv_XmlElementFactory = TRv_XmlElement* (*)(TRv_XmlDocument* pDocument, TRv_XmlNode* pParent,
                                                  const std::string& pNamespace, const std::string& pName);
extern TRv_XmlNodesFactory XmlNodesClass;
extern TRv_XmlElementFactory XmlElementClass;

class TRv_XmlElement : public TRv_XmlNode {
  NV_CLASS(TRv_XmlElement, TRv_XmlNode)
 public:
  // Appends itself to the parent's child list when the parent is an element.
  TRv_XmlElement(TRv_XmlDocument* pDocument, TRv_XmlNode* pParent, const std::string& pNamespace, const std::string& pName);
  TRv_XmlElement(TRv_XmlLoadedTag pTag, TRv_XmlDocument* pDocument, TRv_XmlElement* pParent,
                 const std::string* pNamespace, const std::string* pName)
      : TRv_XmlNode(pTag, pDocument, pParent, pNamespace, pName) {
    fOwned = static_cast<rtl::Byte>(fOwned | kIsElement);
    if (pParent) pParent->appendLoadedChild(pTag, this);
  }
  ~TRv_XmlElement() override;

  TRv_XmlNodes* nodes() const { return fNodes.get(); }
  const TRv_XmlAttributes* attributes() const { return fHasAttributes ? &fAttributes : nullptr; }
  const TRv_XmlNamespaces* namespaces() const { return fNamespaces.get(); }

  virtual void add(TRv_XmlElement* pChild);
  virtual void remove(TRv_XmlElement* pChild);
  virtual void clear();
  virtual TRv_XmlElement* find(const std::string& pName) const;
  virtual TRv_XmlElement* find(rtl::TClass pClass) const;
  virtual void addAttribute(TRv_XmlAttribute* pAttribute);
  virtual TRv_XmlAttribute* addAttribute(const std::string& pName, const rtl::TValue& pValue);
  virtual TRv_XmlAttribute* addAttribute(const std::string& pName, const std::string& pValue);
  TRv_XmlAttribute* addAttribute(const std::string& pName, const char* pValue) {
    return addAttribute(pName, std::string(pValue));
  }
  virtual TRv_XmlAttribute* addAttribute(const std::string& pName, rtl::Integer pValue);
  virtual TRv_XmlAttribute* addAttribute(const std::string& pName, bool pValue);
  virtual TRv_XmlAttribute* addAttribute(const std::string& pName, double pValue);
  virtual TRv_XmlAttribute* addAttribute(const std::string& pName, float pValue);
  virtual bool getAttribute(const std::string& pName, rtl::TValue& pValue) const;
  virtual bool getAttribute(const std::string& pName, std::string& pValue) const;
  virtual bool getAttribute(const std::string& pName, rtl::Integer& pValue) const;
  virtual bool getAttribute(const std::string& pName, bool& pValue) const;
  virtual bool getAttribute(const std::string& pName, double& pValue) const;
  virtual bool getAttribute(const std::string& pName, float& pValue) const;
  virtual void removeAttribute(TRv_XmlAttribute* pAttribute);
  virtual void clearAttributes();
  virtual void addNamespace(TRv_XmlNamespace* pNamespace);
  virtual void removeNamespace(TRv_XmlNamespace* pNamespace);
  virtual void clearNamespaces();

  std::string getAttribute(const std::string& pName) const;
  void setAttribute(const std::string& pName, const std::string& pText);
  std::string getAttributeRaw(const std::string& pName) const;
  void setAttributeRaw(const std::string& pName, const std::string& pText);
  TRv_XmlNamespace* getNamespace(const std::string& pPrefix) const;
  TRv_XmlElement* searchUpwardsForNode(rtl::TClass pClass) const;
  TRv_XmlElement* searchUpwardsForNode(const std::string& pName) const;
  TRv_XmlAttribute* findAttribute(const std::string& pName) const;

  bool defined(const std::string& pPrefix) const override;
  void toStream(TRv_StreamWriter& pWriter) const override;

 private:
  friend class TRv_XmlAttribute;
  friend class TRv_XmlParser;
  // add and addAttribute without counting as a change.
  void appendChild(TRv_XmlElement* pChild);
  // appendChild for a load's own element, which no one else has seen yet and whose lists
  // are the library's own class.
  void appendLoadedChild(TRv_XmlLoadedTag pTag, TRv_XmlElement* pChild) {
    if (fNodes) [[likely]] {
      fNodes->FItems.push_back(pChild);
      return;
    }
    firstLoadedChild(pTag, pChild);
  }
  void firstLoadedChild(TRv_XmlLoadedTag pTag, TRv_XmlElement* pChild);
  void putAttribute(TRv_XmlAttribute* pAttribute);
  void putLoadedAttribute(TRv_XmlAttribute* pAttribute);
  // The same for an attribute whose name none of the element's has, at pEnd, the end of the
  // table (see TRv_XmlNodeTable::Append); returns the new end.
  TRv_XmlAttribute** appendLoadedAttribute(TRv_XmlAttribute* pAttribute, TRv_XmlAttribute** pEnd) {
    fHasAttributes = true;
    const bool indexed = fAttributes.Indexed();
    TRv_XmlAttribute** end = fAttributes.Append(pAttribute, pEnd);
    if (fAttributes.Indexed() != indexed) [[unlikely]]
      noteIndex(indexed, true);
    return end;
  }
  void setAttributeText(const std::string& pName, const std::string& pText, bool pRaw);
  // clear, clearAttributes and clearNamespaces without counting as a change (release).
  void releaseNodes();
  void releaseAttributes();
  void releaseNamespaces();
  // A table that made its index on the heap: the tree can no longer go with its pool alone.
  void noteIndex(bool pIndexedBefore, bool pIndexedNow);
  TRv_XmlAttribute* attributeForWrite(const std::string& pName);

  // First, so that it takes a byte the node leaves free after its own fields.
  bool fHasAttributes = false;  // the attribute table has been made
  rtl::TOwned<TRv_XmlNodes> fNodes;
  // Made on the first attribute; the table itself lives inside the element.
  TRv_XmlAttributes fAttributes;
  std::unique_ptr<TRv_XmlNamespaces> fNamespaces;
};

class TRv_XmlAttribute : public TRv_XmlNode {
  NV_CLASS(TRv_XmlAttribute, TRv_XmlNode)
 public:
  // Enters itself in the parent's attribute table when the parent is an element.
  TRv_XmlAttribute(TRv_XmlDocument* pDocument, TRv_XmlNode* pParent, const std::string& pNamespace, const std::string& pName);
  // The parser enters it in the parent's table itself.
  TRv_XmlAttribute(TRv_XmlLoadedTag pTag, TRv_XmlDocument* pDocument, TRv_XmlElement* pParent,
                   const std::string* pNamespace, const std::string* pName);
  void toStream(TRv_StreamWriter& pWriter) const override;

 private:
  friend TRv_XmlAttribute*& XmlTableLink(TRv_XmlAttribute* pNode);
  TRv_XmlAttribute* fNextAttribute = nullptr;  // the next entry of the attribute table
};

class TRv_XmlNamespace : public TRv_XmlAttribute {
  NV_CLASS(TRv_XmlNamespace, TRv_XmlAttribute)
 public:
  // Also enters itself in the parent's namespace table.
  TRv_XmlNamespace(TRv_XmlDocument* pDocument, TRv_XmlNode* pParent, const std::string& pNamespace, const std::string& pName);
  bool defined(const std::string& pPrefix) const override { return *fName == pPrefix; }
  void toStream(TRv_StreamWriter& pWriter) const override;

 private:
  friend TRv_XmlNamespace*& XmlTableLink(TRv_XmlNamespace* pNode);
  TRv_XmlNamespace* fNextNamespace = nullptr;  // the next entry of the namespace table
};

inline TRv_XmlAttribute*& XmlTableLink(TRv_XmlAttribute* pNode) { return pNode->fNextAttribute; }

inline TRv_XmlElement* TRv_XmlNode::elementOf(TRv_XmlNode* pNode) {
  return pNode && (pNode->fOwned & kIsElement) ? static_cast<TRv_XmlElement*>(pNode) : nullptr;
}

inline TRv_XmlAttribute::TRv_XmlAttribute(TRv_XmlLoadedTag pTag, TRv_XmlDocument* pDocument, TRv_XmlElement* pParent,
                                          const std::string* pNamespace, const std::string* pName)
    : TRv_XmlNode(pTag, pDocument, pParent, pNamespace, pName) {
  fKind = TRv_XmlNodeKind::rvAttribute;
}
inline TRv_XmlNamespace*& XmlTableLink(TRv_XmlNamespace* pNode) { return pNode->fNextNamespace; }

// Text to typed value by the model's rules, and a typed value to the text stored in a node.
rtl::TValue XmlStringToValue(const std::string& pText, const rtl::TFormatSettings& pFormat);
std::string XmlValueToString(const rtl::TValue& pValue, const rtl::TFormatSettings& pFormat);

}  // namespace Norvale
