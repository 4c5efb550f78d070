#include "Norvale.Xml.Document.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define NV_XML_SSE2 1
#endif

namespace Norvale {

namespace {

// Reads borrowed bytes in place, so that loading text or bytes copies nothing.
class TRv_XmlBytesView : public rtl::TCustomMemoryStream {
  NV_CLASS(TRv_XmlBytesView, rtl::TCustomMemoryStream)
 public:
  TRv_XmlBytesView(const void* pData, std::size_t pSize)
      : fData(static_cast<const rtl::Byte*>(pData)), fSize(pSize) {}
  rtl::Int64 Write(const void*, rtl::Int64) override { throw rtl::EWriteError("Stream write error"); }
  rtl::Byte* Memory() override { return const_cast<rtl::Byte*>(fData); }

 protected:
  std::size_t DataSize() const override { return fSize; }

 private:
  const rtl::Byte* fData;
  std::size_t fSize;
};

}  // namespace

NV_IMPLEMENT_CLASS(TRv_XmlDocument, "Norvale.Xml.Document")
NV_IMPLEMENT_CLASS(TRv_XmlBytesView, "Norvale.Xml.Document")

namespace {

using K = TRv_XmlNodeKind;

struct TNameChars {
  bool table[256] = {};
  TNameChars() {
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    table[static_cast<unsigned char>('_')] = table[static_cast<unsigned char>('-')] =
        table[static_cast<unsigned char>('.')] = true;
  }
};
const TNameChars kNameChars;

// The characters taken as blanks between markup.
constexpr bool IsBlank(int c) { return c == 8 || c == 9 || c == 10 || c == 13 || c == 32; }
// The same as a table, for the loops that skip whole runs of them.
struct TBlankChars {
  bool table[256] = {};
  TBlankChars() {
    for (int c = 0; c < 256; ++c) table[c] = IsBlank(c);
  }
};
const TBlankChars kBlankChars;

// Whether any of the eight bytes of pWord is zero.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr bool HasZeroByte(std::uint64_t pWord) { return ((pWord - kOnes) & ~pWord & (kOnes * 0x80)) != 0; }
// Equality of two byte ranges; names are short, so up to 16 bytes are compared in two
// overlapping words without a library call.
inline bool SameBytes(const char* pA, const char* pB, std::size_t pSize) {
  auto load8 = [](const char* p) { std::uint64_t w; std::memcpy(&w, p, 8); return w; };
  auto load4 = [](const char* p) { std::uint32_t w; std::memcpy(&w, p, 4); return w; };
  if (pSize >= 8 && pSize <= 16)
    return load8(pA) == load8(pB) && load8(pA + pSize - 8) == load8(pB + pSize - 8);
  if (pSize >= 4 && pSize < 8)
    return load4(pA) == load4(pB) && load4(pA + pSize - 4) == load4(pB + pSize - 4);
  if (pSize < 4) {
    for (std::size_t i = 0; i < pSize; ++i)
      if (pA[i] != pB[i]) return false;
    return true;
  }
  return std::memcmp(pA, pB, pSize) == 0;
}
inline bool IsNameChar(int c) { return c >= 0 && kNameChars.table[c]; }

#ifdef NV_XML_SSE2
inline __m128i Load16(const char* pText) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(pText)); }
#endif
inline bool IsEnd(int c) { return c <= 0; }  // the character 0 and the end of the text

// A character reference may only name a character an XML text can hold.
bool AllowedChar(unsigned long c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Length of a well-formed reference at pText[0] == '&' and its character; 0 when the "&" is
// to stay literal.
using TText = XmlNodeMemory::TString;

std::size_t ParseReference(std::string_view pText, char*& pOut) {
  if (pText.size() >= 4 && pText[1] != '#') {
    // The five predefined names, told apart by their first letters and compared byte by
    // byte (the text holds at least four bytes).
    const char* p = pText.data();
    auto put = [&](char pValue, std::size_t pLength) {
      *pOut++ = pValue;
      return pLength;
    };
    switch (p[1]) {
      case 'l': return p[2] == 't' && p[3] == ';' ? put('<', 4) : 0;
      case 'g': return p[2] == 't' && p[3] == ';' ? put('>', 4) : 0;
      case 'a':
        if (p[2] == 'm') return pText.size() >= 5 && p[3] == 'p' && p[4] == ';' ? put('&', 5) : 0;
        return pText.size() >= 6 && p[2] == 'p' && p[3] == 'o' && p[4] == 's' && p[5] == ';' ? put('\'', 6) : 0;
      case 'q':
        return pText.size() >= 6 && p[2] == 'u' && p[3] == 'o' && p[4] == 't' && p[5] == ';' ? put('"', 6) : 0;
      default: return 0;
    }
  }
  if (pText.size() < 4 || pText[1] != '#') return 0;
  std::size_t i = 2;
  const bool hex = pText[i] == 'x';
  if (hex) ++i;
  const std::size_t digitsStart = i;
  unsigned long value = 0;
  for (; i < pText.size() && i - digitsStart < 8; ++i) {
    char c = pText[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    value = value * (hex ? 16 : 10) + static_cast<unsigned long>(d);
  }
  if (i == digitsStart || i >= pText.size() || pText[i] != ';' || !AllowedChar(value)) return 0;
  // UTF-8 of an allowed character (no surrogates among them).
  auto put = [&](unsigned long pByte) { *pOut++ = static_cast<char>(static_cast<unsigned char>(pByte)); };
  if (value < 0x80) {
    put(value);
  } else if (value < 0x800) {
    put(0xC0 | (value >> 6));
    put(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    put(0xE0 | (value >> 12));
    put(0x80 | ((value >> 6) & 0x3F));
    put(0x80 | (value & 0x3F));
  } else {
    put(0xF0 | (value >> 18));
    put(0x80 | ((value >> 12) & 0x3F));
    put(0x80 | ((value >> 6) & 0x3F));
    put(0x80 | (value & 0x3F));
  }
  return i + 1;
}

// The first place from pFrom where pMark (not empty) lies wholly inside pText, as find gives
// it; the places of its first byte are found 16 bytes at a time.
std::size_t FindMark(std::string_view pText, std::size_t pFrom, std::string_view pMark) {
#ifdef NV_XML_SSE2
  const __m128i first = _mm_set1_epi8(pMark[0]);
  std::size_t i = pFrom;
  for (; i + 16 <= pText.size(); i += 16) {
    for (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Load16(pText.data() + i), first))); m;
         m &= m - 1) {
      const std::size_t at = i + static_cast<unsigned>(std::countr_zero(m));
      if (at + pMark.size() > pText.size()) return std::string_view::npos;
      if (std::memcmp(pText.data() + at + 1, pMark.data() + 1, pMark.size() - 1) == 0) return at;
    }
  }
  pFrom = i;
#endif
  return pText.find(pMark, pFrom);
}

// Appends pRaw with its references decoded; an "&" that starts no reference stays.
// pReadable is the end of the memory that may be read behind pRaw.
void AppendDecoded(TText& pOut, std::string_view pRaw, [[maybe_unused]] const char* pReadable) {
  // A reference is never shorter than the bytes it stands for, so the decoded text fits in
  // the raw text's length: one piece of memory, written in one pass.
  char* roomEnd = nullptr;
  char* const begin = pOut.extend(pRaw.size(), roomEnd);
  char* out = begin;
  const char* p = pRaw.data();
  const char* const end = p + pRaw.size();
  while (p < end) {
#ifdef NV_XML_SSE2
    // 16 bytes at a time while as many are left, the rest byte by byte: the decoded text is
    // never ahead of the raw one, so a whole block written at the output stays inside its room.
    while (end - p >= 16) {
      const __m128i bytes = Load16(p);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
      const unsigned refs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('&'))));
      if (refs) {
        const unsigned at = static_cast<unsigned>(std::countr_zero(refs));
        out += at;
        p += at;
        break;
      }
      out += 16;
      p += 16;
    }
    // A shorter rest in one block too where the memory on both sides allows it.
    if (p < end && *p != '&' && pReadable - p >= 16 && roomEnd - out >= 16) {
      const __m128i bytes = Load16(p);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
      const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('&')))) |
                             (1u << (end - p));
      const unsigned at = static_cast<unsigned>(std::countr_zero(stops));
      out += at;
      p += at;
    }
    while (p < end && *p != '&') *out++ = *p++;
#else
    // Long runs are searched and copied whole, short ones byte by byte.
    if (end - p >= 16) {
      const void* amp = std::memchr(p, '&', static_cast<std::size_t>(end - p));
      const char* stop = amp ? static_cast<const char*>(amp) : end;
      std::memcpy(out, p, static_cast<std::size_t>(stop - p));
      out += stop - p;
      p = stop;
    } else {
      while (p < end && *p != '&') *out++ = *p++;
    }
#endif
    if (p == end) break;
    const std::size_t len = ParseReference(std::string_view(p, static_cast<std::size_t>(end - p)), out);
    if (len == 0) {
      *out++ = '&';
      ++p;
    } else {
      p += len;
    }
  }
  pOut.commit(static_cast<std::size_t>(out - begin));
}

}  // namespace

// The loading side of the document: one run over one reader.
class TRv_XmlParser {
 public:
  TRv_XmlParser(TRv_XmlDocument& pDocument, TRv_StreamReader& pReader)
      : fDoc(pDocument), fReader(pReader), fPlain(!pDocument.fOnCreateNode && XmlNodeMemory::OwnClasses()) {}

  void run() {
    if (elementBeforeHeader()) impliedHeader();
    else contentLoop(nullptr);
  }

 private:
  // ---- characters
  // The decoded text so far; it may move when more is decoded.
  std::string_view text() const { return fReader.view(); }
  int get() {
    std::size_t i = fReader.index();
    if (!fReader.ensure(i)) return -1;
    fReader.setIndex(i + 1);
    return static_cast<unsigned char>(text()[i]);
  }
  int cur() {
    std::size_t i = fReader.index();
    if (!fReader.ensure(i)) return -1;
    return static_cast<unsigned char>(text()[i]);
  }
  void back() { fReader.setIndex(fReader.index() - 1); }

  // Moves the position to the first character for which pStop holds, or to the end.
  template <class F>
  void scanUntil(F pStop) {
    std::size_t i = fReader.index();
    for (;;) {
      const char* data = text().data();
      const std::size_t size = text().size();
      while (i < size && !pStop(static_cast<unsigned char>(data[i]))) ++i;
      if (i < size || !fReader.ensure(i)) break;
    }
    fReader.setIndex(i);
  }
  // Moves the position to the next "<", ">" or character 0, or to the end; 16 bytes (else
  // eight) are tested at a time.
  void scanToTextStop() {
    std::size_t i = fReader.index();
    for (;;) {
      const char* data = text().data();
      const std::size_t size = text().size();
#ifdef NV_XML_SSE2
      while (i + 16 <= size) {
        const __m128i bytes = Load16(data + i);
        const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('<')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('>'))),
                         _mm_cmpeq_epi8(bytes, _mm_setzero_si128()))));
        if (stops) {
          fReader.setIndex(i + static_cast<unsigned>(std::countr_zero(stops)));
          return;
        }
        i += 16;
      }
#endif
      while (i + 8 <= size) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
        if (HasZeroByte(w) || HasZeroByte(w ^ (kOnes * '<')) || HasZeroByte(w ^ (kOnes * '>'))) break;
        i += 8;
      }
      while (i < size && data[i] != '<' && data[i] != '>' && data[i] != 0) ++i;
      if (i < size || !fReader.ensure(i)) break;
    }
    fReader.setIndex(i);
  }
  // Moves the position past blanks, in whole runs of the decoded text.
  void skipBlanks() {
    std::size_t i = fReader.index();
    for (;;) {
      const std::string_view t = text();
      while (i < t.size() && kBlankChars.table[static_cast<unsigned char>(t[i])]) ++i;
      if (i < t.size() || !fReader.ensure(i)) break;
    }
    fReader.setIndex(i);
  }
  // Moves the position to the start of pMark, or to the end; false when not found.
  bool scanTo(std::string_view pMark) {
    std::size_t from = fReader.index();
    for (;;) {
      std::size_t at = FindMark(text(), from, pMark);
      if (at != std::string::npos) {
        fReader.setIndex(at);
        return true;
      }
      const std::size_t size = text().size();
      if (!fReader.ensure(size)) {
        fReader.setIndex(size);
        return false;
      }
      from = size >= pMark.size() ? std::max(from, size - pMark.size() + 1) : from;
    }
  }

  // ---- errors
  [[noreturn]] void fail(const std::string& pMessage) { throw ERv_XmlParseError(&fDoc, &fReader, pMessage); }
  [[noreturn]] void failFmt(std::string_view pMessage, std::initializer_list<rtl::TVarRec> pArgs) {
    throw ERv_XmlParseError::CreateFmt(&fDoc, &fReader, pMessage, pArgs);
  }

  // ---- names
  // Names are looked up in the load's shared copies straight from the text: the nodes
  // take those copies as they are.
  // A small cache by first character and length catches the names a file repeats before
  // they are looked up in the pool.
  const std::string& shared(std::string_view pText) {
    const std::size_t key =
        ((pText.empty() ? 0u : static_cast<unsigned char>(pText[0]) * 31u) + pText.size()) & (kNameCache - 1);
    const std::string*& slot = fNameCache[key];
    if (slot && slot->size() == pText.size()) {
      if (SameBytes(slot->data(), pText.data(), pText.size())) {
        // The general node constructors take a shared copy as it is when it was handed out last.
        if (!fPlain) XmlNodeMemory::Remember(fDoc.fPool.get(), slot);
        return *slot;
      }
    }
    slot = XmlNodeMemory::Intern(fDoc.fPool.get(), pText);
    return *slot;
  }
  // Where the next name lies in the text (empty at the character 0).
  struct TSpan {
    std::size_t start, end;
  };
  TSpan tokenSpan() {
    // Mostly a name starts right here and ends inside the decoded text.
    {
      const std::string_view t = text();
      const std::size_t start = fReader.index();
#ifdef NV_XML_SSE2
      if (start + 16 <= t.size()) {
        if (const unsigned length = ShortNameLength(Load16(t.data() + start))) {
          fReader.setIndex(start + length);
          return TSpan{start, start + length};
        }
      }
#endif
      if (start < t.size() && kNameChars.table[static_cast<unsigned char>(t[start])]) {
        std::size_t i = start + 1;
        while (i < t.size() && kNameChars.table[static_cast<unsigned char>(t[i])]) ++i;
        if (i < t.size()) {
          fReader.setIndex(i);
          return TSpan{start, i};
        }
      }
    }
    return tokenSpanSlow();
  }
  // Blanks before the name, a name at the end of the decoded text, or no name at all.
  [[gnu::noinline]] TSpan tokenSpanSlow() {
    int c = cur();
    while (IsBlank(c)) {
      fReader.setIndex(fReader.index() + 1);
      c = cur();
    }
    if (c == 0) return TSpan{fReader.index(), fReader.index()};
    if (!IsNameChar(c)) fail("invalid character for token");
    const std::size_t start = fReader.index();
    scanUntil([](unsigned char ch) { return !kNameChars.table[ch]; });
    return TSpan{start, fReader.index()};
  }
  std::string_view spanText(TSpan pSpan) const { return text().substr(pSpan.start, pSpan.end - pSpan.start); }
  const std::string& nameToken() {
#ifdef NV_XML_SSE2
    // Mostly a short name starts right here with more text behind it: its length comes from
    // one mask of 16 bytes, and it is compared with a cached name in one piece, so that
    // neither depends on a branch per byte or per length.
    const std::string_view t = text();
    const std::size_t start = fReader.index();
    if (start + 16 <= t.size()) {
      const __m128i bytes = Load16(t.data() + start);
      if (const unsigned length = ShortNameLength(bytes)) {
        fReader.setIndex(start + length);
        return sharedShort(bytes, length, t.data() + start);
      }
    }
#endif
    const TSpan span = tokenSpan();
    return span.start == span.end ? XmlNodeMemory::Empty() : shared(spanText(span));
  }
#ifdef NV_XML_SSE2
  // Bit i set when byte i is a name character (the same set as kNameChars).
  static unsigned NameCharMask(__m128i pBytes) {
    // Letters by their lower case; bytes from 0x80 up are negative and fall outside.
    const __m128i lower = _mm_or_si128(pBytes, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
    // "-", ".", "/" and the digits lie together: all but "/".
    const __m128i digit = _mm_andnot_si128(_mm_cmpeq_epi8(pBytes, _mm_set1_epi8('/')),
                                           _mm_and_si128(_mm_cmpgt_epi8(pBytes, _mm_set1_epi8('-' - 1)),
                                                         _mm_cmplt_epi8(pBytes, _mm_set1_epi8('9' + 1))));
    const __m128i underscore = _mm_cmpeq_epi8(pBytes, _mm_set1_epi8('_'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), underscore)));
  }
  // The length of a name of 1 to 15 bytes at the start of pBytes, ended inside them; else 0.
  static unsigned ShortNameLength(__m128i pBytes) {
    const unsigned length = static_cast<unsigned>(std::countr_one(NameCharMask(pBytes)));
    return length - 1 < 15 ? length : 0;
  }
  // The shared copy of the name in the first pLength (1 to 15) of pBytes.
  const std::string& sharedShort(__m128i pBytes, unsigned pLength, const char* pText) {
    const __m128i keep = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(pLength)),
                                        _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    const __m128i name = _mm_and_si128(pBytes, keep);
    TShortName& slot = fShortNames[(static_cast<unsigned char>(pText[0]) * 31u + pLength) & (kNameCache - 1)];
    // Padded with zeros, which no name holds: equal bytes are equal names.
    if (slot.text && _mm_movemask_epi8(_mm_cmpeq_epi8(name, _mm_load_si128(&slot.bytes))) == 0xFFFF) {
      if (!fPlain) XmlNodeMemory::Remember(fDoc.fPool.get(), slot.text);
      return *slot.text;
    }
    slot.text = XmlNodeMemory::Intern(fDoc.fPool.get(), std::string_view(pText, pLength));
    _mm_store_si128(&slot.bytes, name);
    return *slot.text;
  }
#endif
  struct TName {
    const std::string* prefix;
    const std::string* local;
  };
#ifdef NV_XML_SSE2
  // A short name without prefix at pAt, read rather than through nameToken, with the
  // position moved behind it; false for any other name or too near the end of the text.
  bool shortName(std::size_t pAt, TName& pName) {
    const std::string_view t = text();
    if (pAt + 16 > t.size()) return false;
    const __m128i bytes = Load16(t.data() + pAt);
    const unsigned length = ShortNameLength(bytes);
    if (!length || t[pAt + length] == ':') return false;
    pName = TName{&XmlNodeMemory::Empty(), &sharedShort(bytes, length, t.data() + pAt)};
    fReader.setIndex(pAt + length);
    return true;
  }
#endif
  // The name of an element whose first character has just been read.
  TName elementName() {
#ifdef NV_XML_SSE2
    if (TName q; shortName(fReader.index() - 1, q)) return q;
#endif
    back();
    return qualifiedName();
  }
  TName qualifiedName() {
    TName n{&XmlNodeMemory::Empty(), &nameToken()};
    if (cur() == ':') {
      fReader.setIndex(fReader.index() + 1);
      n.prefix = n.local;
      n.local = &nameToken();
    }
    return n;
  }

  // The text of a node. Without a hook or other classes every node is the parser's own,
  // made in this load, and writing it is no change from outside.
  TText& valueRef(TRv_XmlNode* pNode) { return fPlain ? pNode->fValue : pNode->rawValueRef(); }

  // ---- node making
  TRv_XmlNode* fromHook(TRv_XmlNode* pCurrent, const std::string& pPrefix, const std::string& pName, K pKind) {
    if (!fDoc.fOnCreateNode) return nullptr;
    TRv_XmlNode* node = nullptr;
    fDoc.fOnCreateNode(&fDoc, &fReader, pCurrent, pPrefix, pName, pKind, node);
    return node;
  }
  TRv_XmlNode* newElement(TRv_XmlNode* pParent, const std::string& pPrefix, const std::string& pName, K pKind) {
    TRv_XmlElement* e = fPlain ? rtl::Create<TRv_XmlElement>(TRv_XmlLoadedTag(), &fDoc,
                                                             TRv_XmlNode::elementOf(pParent), &pPrefix, &pName)
                               : XmlElementClass(&fDoc, pParent, pPrefix, pName);
    e->setKind(pKind);
    return e;
  }
  // Takes a node that failed out of its parent and releases it with everything under it.
  void discard(TRv_XmlNode* pNode) {
    if (auto* e = dynamic_cast<TRv_XmlElement*>(pNode))
      if (auto* parent = dynamic_cast<TRv_XmlElement*>(e->parent()))
        if (parent->nodes()) parent->nodes()->Extract(e);
    if (auto* a = dynamic_cast<TRv_XmlAttribute*>(pNode))
      if (auto* parent = dynamic_cast<TRv_XmlElement*>(a->parent())) {
        parent->removeAttribute(a);
        if (auto* ns = dynamic_cast<TRv_XmlNamespace*>(a)) parent->removeNamespace(ns);
      }
    if (fDoc.fRoot == pNode) fDoc.fRoot = nullptr;
    rtl::Free(pNode);
  }
  // A parsed top-level node without parent is not kept (a hook's node stays the hook's).
  void dropTopLevel(TRv_XmlNode* pParent, TRv_XmlNode* pNode, bool pHooked) {
    if (!pParent && !pHooked && fDoc.fRoot != pNode) rtl::Free(pNode);
  }

  // ---- content
  void contentLoop(TRv_XmlNode* pNode) {
    for (;;) {
#ifdef NV_XML_SSE2
      // Mostly blanks and then a closing tag of this element or a short element name,
      // read with the position in hand; anything else goes through tagStep.
      if (fPlain) {
        const std::string_view t = text();
        const char* const d = t.data();
        const std::size_t limit = t.size() >= kFastMargin ? t.size() - kFastMargin : 0;
        std::size_t i = fReader.index();
        while (i < limit && kBlankChars.table[static_cast<unsigned char>(d[i])]) ++i;
        if (i < limit && d[i] == '<') {
          if (d[i + 1] == '/') {
            if (TRv_XmlNode::elementOf(pNode) && pNode->namespace_().empty()) {
              const std::string& name = pNode->name();
              const std::size_t at = i + 2, end = at + name.size();
              if (end < t.size() && d[end] == '>' && SameBytes(d + at, name.data(), name.size())) {
                ++fDoc.fNodeCount;
                pNode->setClosed(true);
                fReader.setIndex(end + 1);
                return;
              }
            }
          } else if (TName q; shortName(i + 1, q)) {
            ++fDoc.fNodeCount;
            elementStep(pNode, q);
            continue;
          }
        }
        fReader.setIndex(i);
      }
#endif
      skipBlanks();
      int c = get();
      if (IsEnd(c)) return;
      if (IsBlank(c)) continue;
      if (c == '<') {
        if (tagStep(pNode)) return;
        continue;
      }
      if (c == '>') fail("invalid character \">\" found");
      if (pNode && pNode->closed()) fail("invalid character found");
      if (!TRv_XmlNode::elementOf(pNode)) fail("node values only allowed for element nodes");
      back();
      const std::size_t start = fReader.index();
      scanToTextStop();
      std::size_t end = fReader.index();
      std::size_t b = start;
      while (b < end && static_cast<unsigned char>(text()[b]) <= 32) ++b;
      while (end > b && static_cast<unsigned char>(text()[end - 1]) <= 32) --end;
      if (end > b) AppendDecoded(valueRef(pNode), text().substr(b, end - b), text().data() + text().size());
    }
  }

  // Returns true when pParent was closed (or a header ended the level).
  bool tagStep(TRv_XmlNode* pParent) {
    ++fDoc.fNodeCount;
    int c = get();
    if (IsEnd(c)) return false;
    if (c == '!') {
      int d = get();
      if (d == '-') {
        if (get() != '-') fail("\"<!--\" expected for valid comment, but \"<!-\" found");
        bool hooked = false;
        TRv_XmlNode* node = makeSpecial(pParent, shared("COMMENT"), shared("COMMENT"), K::rvComment, hooked);
        try {
          readRawUntil(node, "-->");
          expect('-', "invalid character found - \"-\" expected");
          expect('-', "invalid character found - \"-\" expected");
          expect('>', "invalid character found - \">\" expected");
          node->setClosed(true);
        } catch (...) {
          discard(node);
          throw;
        }
        dropTopLevel(pParent, node, hooked);
      } else if (d == 'D' || d == 'd') {
        std::string token = nameToken();
        std::string word = "D" + token;
        std::transform(word.begin(), word.end(), word.begin(), [](unsigned char ch) { return char(std::toupper(ch)); });
        if (word != "DOCTYPE") fail("\"<!DOCTYPE\" expected for valid doctype-definition, but \"<!D?\" found");
        bool hooked = false;
        TRv_XmlNode* node = makeSpecial(pParent, shared("DOCTYPE"), shared("DOCTYPE"), K::rvDocType, hooked);
        try {
          const std::size_t start = fReader.index();
          scanUntil([](unsigned char ch) { return ch == '>'; });
          valueRef(node).assign(text().substr(start, fReader.index() - start));
          expect('>', "invalid character found - \">\" expected");
          node->setClosed(true);
        } catch (...) {
          discard(node);
          throw;
        }
        dropTopLevel(pParent, node, hooked);
      } else if (d == '[') {
        const std::string& token = nameToken();
        if (token != "CDATA") fail("invalid character - \"CDATA[\" expected behind \"<![\"");
        if (get() != '[') fail("invalid character - \"[\" expected behind \"<![CDATA\"");
        bool hooked = false;
        TRv_XmlNode* node = makeSpecial(pParent, token, token, K::rvData, hooked);
        try {
          readRawUntil(node, "]]>");
          expect(']', "invalid character found - \"]\" expected");
          expect(']', "invalid character found - \"]\" expected");
          expect('>', "invalid character found - \">\" expected");
          node->setClosed(true);
        } catch (...) {
          discard(node);
          throw;
        }
        dropTopLevel(pParent, node, hooked);
      }
      return false;
    }
    if (c == '/') {
      if (!TRv_XmlNode::elementOf(pParent)) fail("parent node is not a xml element");
      // Closing names are compared where they lie, without a shared copy.
      TSpan prefix{0, 0}, local = tokenSpan();
      if (cur() == ':') {
        fReader.setIndex(fReader.index() + 1);
        prefix = local;
        local = tokenSpan();
      }
      if (spanText(prefix) != pParent->namespace_() || spanText(local) != pParent->name())
        failFmt("failed to close tag \"%s\" - closing tag \"%s\" found instead",
                {pParent->name(), std::string(spanText(local))});
      if (get() != '>') failFmt("invalid character in closing tag %s", {std::string(spanText(local))});
      pParent->setClosed(true);
      return true;
    }
    if (c == '?') {
      const std::string& token = nameToken();
      if (cur() == ':') fail("namespace declaration not allowed for xml core node");
      if (token != "xml" && token != "xml-stylesheet") fail("xml header expected");
      if (fDoc.fRoot) fail("xml header already exist");
      const K kind = token == "xml-stylesheet" ? K::rvStylesheet : K::rvDocument;
      TRv_XmlNode* node = fromHook(pParent, XmlNodeMemory::Empty(), token, kind);
      if (!node) node = newElement(nullptr, XmlNodeMemory::Empty(), token, kind);
      fDoc.fRoot = node;
      try {
        if (attributeList(node)) contentLoop(node);
      } catch (...) {
        discard(node);
        throw;
      }
      return true;
    }
    // An element.
    elementStep(pParent, elementName());
    return false;
  }

  // An element whose name has been read, with everything in it.
  void elementStep(TRv_XmlNode* pParent, const TName q) {
    const std::string &prefix = *q.prefix, &local = *q.local;
    if (local.empty()) {
      if (prefix.empty()) fail("invalid char in tag name");
      failFmt("incomplete namespace declaration \"%s\" for tag name", {prefix});
    }
    if (fDepth >= TRv_XmlDocument::kMaxDepth) fail("maximum nesting depth exceeded");
    TRv_XmlNode* node = fromHook(pParent, prefix, local, K::rvDefault);
    const bool hooked = node != nullptr;
    if (!node) node = newElement(pParent, prefix, local, K::rvDefault);
    ++fDepth;
    try {
      if (attributeList(node)) contentLoop(node);
      if (!prefix.empty() && !node->defined(prefix))
        failFmt("namespace \"%s\" not defined for tag \"%s\"", {prefix, local});
      if (!node->closed()) failFmt("tag \"%s\" not closed", {node->getQualifiedName()});
    } catch (...) {
      --fDepth;
      discard(node);
      throw;
    }
    --fDepth;
    dropTopLevel(pParent, node, hooked);
  }

  TRv_XmlNode* makeSpecial(TRv_XmlNode* pParent, const std::string& pHookName, const std::string& pName, K pKind,
                           bool& pHooked) {
    TRv_XmlNode* node = fromHook(pParent, XmlNodeMemory::Empty(), pHookName, pKind);
    pHooked = node != nullptr;
    if (!node) node = newElement(pParent, XmlNodeMemory::Empty(), pName, pKind);
    return node;
  }
  void readRawUntil(TRv_XmlNode* pNode, std::string_view pMark) {
    const std::size_t start = fReader.index();
    scanTo(pMark);
    valueRef(pNode).assign(text().substr(start, fReader.index() - start));
  }
  void expect(char pChar, const char* pMessage) {
    if (get() != static_cast<unsigned char>(pChar)) fail(pMessage);
  }

  // Returns true when the list ended with ">" (content follows).
  bool attributeList(TRv_XmlNode* pNode) {
    TEntered entered = enteredFor(pNode);
#ifdef NV_XML_SSE2
    // The common shape, ` name="value"` with a short name and a short value without
    // references, read with the position in hand; anything else, or the end of the checked
    // text near, goes on in the general loop below from the same place.
    if (auto* element = TRv_XmlNode::elementOf(pNode); fPlain && element) {
      std::string_view t = text();
      std::size_t i = fReader.index();
      for (;;) {
        const char* const d = t.data();
        const std::size_t limit = t.size() >= kFastMargin ? t.size() - kFastMargin : 0;
        while (i < limit && kBlankChars.table[static_cast<unsigned char>(d[i])]) ++i;
        if (i >= limit) break;
        const char c = d[i];
        if (c == '>') {
          fReader.setIndex(i + 1);
          return true;
        }
        if (c == '/' && d[i + 1] == '>') {
          pNode->setClosed(true);
          fReader.setIndex(i + 2);
          return false;
        }
        // Name, "=", quotes and references of the next 32 bytes in masks taken from one pair
        // of loads, so that the way to the next attribute waits on few steps.
        const __m128i lo = Load16(d + i), hi = Load16(d + i + 16);
        auto mask = [&](char pChar) {
          const __m128i set = _mm_set1_epi8(pChar);
          return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, set))) |
                 static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(hi, set))) << 16;
        };
        const unsigned length = static_cast<unsigned>(
            std::countr_one(static_cast<std::uint32_t>(NameCharMask(lo)) | static_cast<std::uint32_t>(NameCharMask(hi)) << 16));
        if (length - 1 >= 15 || !((mask('=') >> length) & 1)) break;
        const unsigned open = length + 1;  // where the quote is
        const std::uint32_t doubles = mask('"'), singles = mask('\'');
        const bool isDouble = (doubles >> open) & 1;
        if (!isDouble && !((singles >> open) & 1)) break;
        const char quote = isDouble ? '"' : '\'';
        auto* attr = rtl::Create<TRv_XmlAttribute>(TRv_XmlLoadedTag(), &fDoc, element, &XmlNodeMemory::Empty(),
                                                   &sharedShort(lo, length, d + i));
        enter(element, attr, entered);
        const std::size_t start = i + open + 1;
        if (const std::uint32_t closes = (isDouble ? doubles : singles) >> (open + 1)) {
          const unsigned size = static_cast<unsigned>(std::countr_zero(closes));
          const std::uint32_t refs = (mask('&') >> (open + 1)) & ((std::uint64_t(1) << size) - 1);
          if (size < 16 && !refs) {
            attr->fValue.assignShort(d + start, size);
          } else {
            // Ends inside the masks, but longer or with references: decoded at once.
            try {
              if (refs) AppendDecoded(attr->fValue, std::string_view(d + start, size), d + t.size());
              else attr->fValue.assign(d + start, size);
            } catch (...) {
              discard(attr);
              throw;
            }
          }
          i += open + 1 + size + 1;
          continue;
        }
        // A value whose end the masks do not reach: a short one behind a long name, or longer.
        const __m128i bytes = Load16(d + start);
        const unsigned quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(quote))));
        const unsigned size = static_cast<unsigned>(std::countr_zero(quotes | 0x10000u));
        const unsigned refs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('&'))));
        if (size < 16 && (refs & ((1u << size) - 1)) == 0) {
          attr->fValue.assignShort(d + start, size);
          i = start + size + 1;
          continue;
        }
        // A longer value, or one with references.
        fReader.setIndex(start - 1);
        try {
          quotedValue(attr);
        } catch (...) {
          discard(attr);
          throw;
        }
        t = text();
        i = fReader.index();
      }
      fReader.setIndex(i);
    }
#endif
    for (;;) {
      skipBlanks();
      int c = get();
      if (c == 0) fail("unexpected end of data (#0)");
      if (c < 0) fail("unexpected end of data (#$FFFF)");
      if (IsBlank(c)) continue;
      if (c == '/') {
        pNode->setClosed(true);
        if (get() != '>') fail("\">\" expected behind \"/\"");
        return false;
      }
      if (c == '>') return true;
      if (c == '?') {
        if (pNode->kind() == K::rvDocument || pNode->kind() == K::rvStylesheet) {
          if (get() != '>') fail("invalid charater - \">\" expected behind \"?\"");
          return true;
        }
        fail("invalid charater \"?\" - only allowed for xml header tag");
      }
      back();
      const TName q = qualifiedName();
      const std::string &prefix = *q.prefix, &local = *q.local;
      if (local.empty()) {
        if (prefix.empty()) fail("missing attribute name - invalid character found");
        failFmt("incomplete namespace declaration \"%s\" for attribute name", {prefix});
      }
      auto* element = TRv_XmlNode::elementOf(pNode);
      if (prefix.size() == 5 && prefix == "xmlns") {
        if (!element)
          failFmt("failed to define namespace in none element node \"%s\"", {pNode->getQualifiedName()});
        auto* ns = rtl::Create<TRv_XmlNamespace>(&fDoc, pNode, XmlNodeMemory::Empty(), local);
        entered.count = kEntered;  // the declaration entered the attribute table on its own
        try {
          valueStep(ns, true);
        } catch (...) {
          discard(ns);
          throw;
        }
        continue;
      }
      TRv_XmlNode* attr = fromHook(pNode, prefix, local, K::rvAttribute);
      const bool hooked = attr != nullptr;
      TRv_XmlAttribute* own = nullptr;
      if (!attr) {
        if (fPlain) {
          attr = own = rtl::Create<TRv_XmlAttribute>(TRv_XmlLoadedTag(), &fDoc, element, &prefix, &local);
          if (element) enter(element, own, entered);
        } else {
          attr = own = rtl::Create<TRv_XmlAttribute>(&fDoc, pNode, prefix, local);
        }
      }
      try {
        if (own) valueStep(own, false);
        if (!prefix.empty() && !attr->defined(prefix))
          failFmt("namespace \"%s\" not defined for attribute \"%s\"", {prefix, local});
      } catch (...) {
        discard(attr);
        throw;
      }
      // Only an element keeps attributes; on any other node the parsed one has no home.
      if (!hooked && !element) rtl::Free(attr);
    }
  }

  // The attributes a plain load has entered in one element so far: a name not among them
  // goes behind the last one at once, without walking the table. Names are told apart by
  // their shared copies; two names that merely meet on one key, a repeated name, a table
  // that was not empty or a namespace declaration leave the place to the table's own search.
  static constexpr unsigned kEntered = 8;
  // The checked text the fast ways need behind the position: a short name, "=", the quote
  // and a value block of 16 bytes.
  static constexpr std::size_t kFastMargin = 48;
  struct TEntered {
    std::uint32_t keys[kEntered] = {};
    unsigned count = 0;
    TRv_XmlAttribute** end = nullptr;  // where the next one goes
  };
  static TEntered enteredFor(TRv_XmlNode* pNode) {
    TEntered entered;
    if (auto* e = TRv_XmlNode::elementOf(pNode); !e || e->fHasAttributes) entered.count = kEntered;
    else entered.end = e->fAttributes.EmptyEnd();
    return entered;
  }
  static void enter(TRv_XmlElement* pElement, TRv_XmlAttribute* pNode, TEntered& pEntered) {
    const auto key = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&pNode->name()) ^
                                                (reinterpret_cast<std::uintptr_t>(&pNode->namespace_()) << 1));
    // All keys, always: a fixed number of comparisons needs no branch per entry.
#ifdef NV_XML_SSE2
    const __m128i probe = _mm_set1_epi32(static_cast<int>(key));
    const bool seen = _mm_movemask_epi8(_mm_or_si128(
                          _mm_cmpeq_epi32(probe, _mm_loadu_si128(reinterpret_cast<const __m128i*>(pEntered.keys))),
                          _mm_cmpeq_epi32(probe, _mm_loadu_si128(reinterpret_cast<const __m128i*>(pEntered.keys + 4))))) != 0;
#else
    bool seen = false;
    for (std::uint32_t k : pEntered.keys) seen |= k == key;
#endif
    if (pEntered.count < kEntered && !seen) {
      pEntered.end = pElement->appendLoadedAttribute(pNode, pEntered.end);
      pEntered.keys[pEntered.count++] = key;
      return;
    }
    pEntered.count = kEntered;
    pElement->putLoadedAttribute(pNode);
  }

  // ---- a text without header
  // True when an element comes before any header: only blanks, comments, doctypes and CDATA
  // sections lie before it. The position is left where it was.
  bool elementBeforeHeader() {
    const std::size_t start = fReader.index();
    bool element = false;
    for (;;) {
      skipBlanks();
      if (get() != '<') break;
      const int c = get();
      if (c == '!') {
        const int d = get();
        const std::string_view end = d == '-' ? "-->" : d == '[' ? "]]>" : ">";
        if (d == '-' && get() != '-') break;
        if ((d != '-' && d != '[' && d != 'D' && d != 'd') || !scanTo(end)) break;
        fReader.setIndex(fReader.index() + end.size());
        continue;
      }
      element = c >= 0 && c != '?' && c != '/';
      break;
    }
    fReader.setIndex(start);
    return element;
  }
  // Most hand-written files and the output of many tools have no header: the text is read as
  // if '<?xml version="1.0" encoding="UTF-8"?>' stood first, so that its tree is kept.
  void impliedHeader() {
    const std::string& name = shared("xml");
    TRv_XmlNode* node = fromHook(nullptr, XmlNodeMemory::Empty(), name, K::rvDocument);
    if (!node) node = newElement(nullptr, XmlNodeMemory::Empty(), name, K::rvDocument);
    fDoc.fRoot = node;
    try {
      TEntered entered = enteredFor(node);
      impliedAttribute(node, entered, "version", "1.0");
      impliedAttribute(node, entered, "encoding", "UTF-8");
      contentLoop(node);
    } catch (...) {
      discard(node);
      throw;
    }
  }
  void impliedAttribute(TRv_XmlNode* pNode, TEntered& pEntered, std::string_view pName, std::string_view pValue) {
    const std::string& prefix = XmlNodeMemory::Empty();
    const std::string& local = shared(pName);
    if (fromHook(pNode, prefix, local, K::rvAttribute)) return;
    auto* element = TRv_XmlNode::elementOf(pNode);
    if (!element) return;  // only an element keeps attributes
    TRv_XmlAttribute* attr;
    if (fPlain) {
      attr = rtl::Create<TRv_XmlAttribute>(TRv_XmlLoadedTag(), &fDoc, element, &prefix, &local);
      enter(element, attr, pEntered);
    } else {
      attr = rtl::Create<TRv_XmlAttribute>(&fDoc, pNode, prefix, local);
    }
    valueRef(attr).assign(pValue);
  }

  // Only the parser's own attribute and namespace nodes come here, and they take a value.
  void valueStep(TRv_XmlAttribute* pNode, bool pNamespaceForm) {
    // Mostly the quoted value follows the name at once.
    {
      const std::string_view t = text();
      const std::size_t i = fReader.index();
      if (i + 1 < t.size() && t[i] == '=' && (t[i + 1] == '"' || t[i + 1] == '\'')) {
        fReader.setIndex(i + 1);
        quotedValue(pNode);
        return;
      }
    }
    for (;;) {
      skipBlanks();
      int c = get();
      if (c == 0) fail("unexpected end of data (#0)");
      if (c < 0) fail("unexpected end of data (#$FFFF)");
      if (IsBlank(c)) continue;
      if (c == '/' || c == '>') {
        back();
        return;
      }
      if (c == '=') {
        quotedValue(pNode);
        return;
      }
      failFmt(pNamespaceForm ? "invalid character while parsing namespace \"%s\""
                             : "invalid character while parsing attribute \"%s\"",
              {pNode->getQualifiedName()});
    }
  }

  void quotedValue(TRv_XmlNode* pNode) {
    int c = cur();
    while (IsBlank(c)) {
      fReader.setIndex(fReader.index() + 1);
      c = cur();
    }
    if (c == 0) {
      valueRef(pNode).clear();
      return;
    }
    if (c != '"' && c != '\'') fail("invalid character");
    fReader.setIndex(fReader.index() + 1);
    const std::size_t start = fReader.index();
    const char quote = static_cast<char>(c);
#ifdef NV_XML_SSE2
    // Mostly a short value without references ends within the next 16 bytes.
    {
      const std::string_view t = text();
      if (start + 16 <= t.size()) {
        const __m128i bytes = Load16(t.data() + start);
        const unsigned quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(quote))));
        if (quotes) {
          const unsigned length = static_cast<unsigned>(std::countr_zero(quotes));
          const unsigned refs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('&'))));
          if ((refs & ((1u << length) - 1)) == 0) {
            valueRef(pNode).assignShort(t.data() + start, length);
            fReader.setIndex(start + length + 1);
            return;
          }
        }
      }
    }
#endif
    // The closing quote and any reference are searched in whole runs.
    for (std::size_t i = start;;) {
      const std::string_view t = text();
      const void* at = i < t.size() ? std::memchr(t.data() + i, quote, t.size() - i) : nullptr;
      if (at) {
        fReader.setIndex(static_cast<std::size_t>(static_cast<const char*>(at) - t.data()));
        break;
      }
      i = t.size();
      if (!fReader.ensure(i)) {
        fReader.setIndex(i);
        break;
      }
    }
    TText& value = valueRef(pNode);
    const std::string_view raw = text().substr(start, fReader.index() - start);
    if (raw.empty() || !std::memchr(raw.data(), '&', raw.size())) {
      value.assign(raw);
    } else {
      value.clear();
      AppendDecoded(value, raw, text().data() + text().size());
    }
    if (cur() == quote) fReader.setIndex(fReader.index() + 1);
  }

  TRv_XmlDocument& fDoc;
  TRv_StreamReader& fReader;
  const bool fPlain;
  int fDepth = 0;
  static constexpr std::size_t kNameCache = 256;
  const std::string* fNameCache[kNameCache] = {};
#ifdef NV_XML_SSE2
  struct TShortName {
    __m128i bytes;
    const std::string* text = nullptr;
  };
  TShortName fShortNames[kNameCache] = {};
#endif
};

// ---------------------------------------------------------------- document

TRv_XmlDocument::TRv_XmlDocument() : fFormat(rtl::TFormatSettings::Create("en-US")) {}

TRv_XmlDocument::~TRv_XmlDocument() { setRoot(nullptr); }

void TRv_XmlDocument::setRoot(TRv_XmlNode* pRoot) {
  if (fRoot == pRoot) return;
  TRv_XmlNode* old = fRoot;
  fRoot = pRoot;
  if (!old) return;
  // A tree nothing but its load has touched holds no memory outside the load's pool and is
  // all that lives in it: it goes with the pool at once instead of node by node.
  if (fPool && old->pool() == fPool.get() && XmlNodeMemory::ReleaseWhole(fPool.get())) {
    (void)fPool.release();
    return;
  }
  rtl::Free(old);
}

void TRv_XmlDocument::loadFromStream(rtl::TStream* pStream) {
  if (!pStream) return;
  TRv_StreamReader reader(pStream, true);
  reader.setDocument(this);
  pStream->SetPosition(0);
  // Nodes of an earlier load keep their memory until they are released.
  fPool.reset(XmlNodeMemory::CreatePool());
  // A program's hook or classes may keep or change nodes in ways the pool cannot follow.
  if (fOnCreateNode || !XmlNodeMemory::OwnClasses()) XmlNodeMemory::Spoil(fPool.get());
  XmlNodeMemory::TScope scope(fPool.get());
  TRv_XmlParser parser(*this, reader);
  parser.run();
}

void TRv_XmlDocument::loadFromString(const std::string& pText) {
  TRv_XmlBytesView stream(pText.data(), pText.size());
  loadFromStream(&stream);
}

void TRv_XmlDocument::loadFromBytes(const rtl::TBytes& pBytes) {
  TRv_XmlBytesView stream(pBytes.data(), pBytes.size());
  loadFromStream(&stream);
}

void TRv_XmlDocument::loadFromFile(const std::string& pName) {
  fFilename = pName;
  rtl::TFileStream file(pName, rtl::Word(rtl::fmOpenRead | rtl::fmShareDenyNone));
  loadFromStream(&file);
}

bool TRv_XmlDocument::writeTree(TRv_StreamWriter& pWriter) {
  if (!fRoot) return false;
  fRoot->toStream(pWriter);
  return true;
}

void TRv_XmlDocument::saveToStream(rtl::TStream* pStream, bool pBeautify) {
  if (!pStream || !fRoot) return;
  if (!TRv_StreamWriter::checkTree(*fRoot)) {
    // Other classes may fail halfway: the whole text first, then the stream.
    const std::string text = saveToString(pBeautify);
    pStream->SetPosition(0);
    pStream->WriteBuffer(text.data(), static_cast<rtl::Int64>(text.size()));
    pStream->SetSize(static_cast<rtl::Int64>(text.size()));
    return;
  }
  TRv_StreamWriter writer(pStream, pBeautify, this);
  writeTree(writer);
  writer.flush();
}

std::string TRv_XmlDocument::saveToString(bool pBeautify) {
  if (fRoot && !TRv_StreamWriter::checkTree(*fRoot)) {
    // Other classes may append to the writer's builder themselves: the text stays in it.
    TRv_StreamWriter writer(static_cast<rtl::TStream*>(nullptr), pBeautify, this);
    writeTree(writer);
    return writer.ToString();
  }
  std::string text;
  TRv_StreamWriter writer(&text, pBeautify, this);
  writeTree(writer);
  writer.flush();
  return text;
}

rtl::TBytes TRv_XmlDocument::saveToBytes(bool pBeautify) {
  const std::string text = saveToString(pBeautify);
  return rtl::TBytes(text.begin(), text.end());
}

void TRv_XmlDocument::saveToFile(const std::string& pName, bool pBeautify) {
  fFilename = pName;
  // Checked before the file is touched, so a storing error leaves it as it was.
  if (fRoot && !TRv_StreamWriter::checkTree(*fRoot)) {
    // Other classes may fail halfway: the whole text first, then the file.
    const std::string text = saveToString(pBeautify);
    rtl::TFileStream file(pName, rtl::fmCreate);
    file.WriteBuffer(text.data(), static_cast<rtl::Int64>(text.size()));
    return;
  }
  rtl::TFileStream file(pName, rtl::fmCreate);
  TRv_StreamWriter writer(&file, pBeautify, this);
  writeTree(writer);
  writer.flush();
}

}  // namespace Norvale
