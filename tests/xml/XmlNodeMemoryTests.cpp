// The memory of loaded trees: where a load's blocks come from and how the pieces in them
// are told apart from the rest of the heap.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Norvale.Xml.Document.h"
#include "Norvale.Xml.Node.h"
#include "XmlTestUtil.h"

using namespace Norvale;

namespace {

// Elements with attributes and texts, as the gameplay data files have them.
std::string Elements(int pCount) {
  std::string text = "<?xml version=\"1.0\"?>\r\n<top>\r\n";
  for (int i = 0; i < pCount; ++i)
    text += "\t<item id=\"" + std::to_string(i) + "\" name=\"a name of the item\" weight=\"1.25\">some text</item>\r\n";
  text += "</top>\r\n";
  return text;
}

// Page faults of the process so far (unused under the sanitizer, whose allocator holds
// freed memory back).
[[maybe_unused]] long PageFaults() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// Loads pText into pDoc and checks that the top element lies in a pool and its pCount
// children in that pool too.
void LoadIntoOnePool(const std::string& pText, int pCount, std::unique_ptr<TRv_XmlDocument>& pDoc) {
  pDoc = xmltest::Load(pText);
  TRv_XmlElement* top = xmltest::Top(*pDoc);
  ASSERT_NE(top, nullptr);
  ASSERT_EQ(top->nodes()->Count(), pCount);
  const XmlNodeMemory::TPool* pool = XmlNodeMemory::PoolOfPiece(dynamic_cast<const void*>(top));
  ASSERT_NE(pool, nullptr);
  std::size_t inPool = 0;
  for (TRv_XmlElement* e : *top->nodes()) inPool += XmlNodeMemory::PoolOfPiece(dynamic_cast<const void*>(e)) == pool;
  ASSERT_EQ(inPool, static_cast<std::size_t>(pCount));
}

}  // namespace

TEST(XmlNodeMemory, ALoadAfterAFinishedOneFindsItsMemoryMapped) {
#if defined(NV_XML_ASAN) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators hold freed memory back on purpose";
#else
  // A tree well beyond the blocks kept for the next load: the rest must come back from the
  // heap, not from pages mapped afresh (each a page fault, slow on a virtual machine). The
  // tree spans about 18,000 pages, all faulted in by a first load in a fresh process; how
  // many the first load here faults depends on what earlier tests left in the heap, so the
  // bound is on the second load alone.
  const std::string text = Elements(200000);
  xmltest::Load(text);
  const long before = PageFaults();
  xmltest::Load(text);
  const long second = PageFaults() - before;
  EXPECT_LT(second, 1800);
#endif
}

TEST(XmlNodeMemory, HeapMemoryBesideTheBlocksBelongsToNoPool) {
  // Blocks come from the heap, so its small chunks lie right beside them: none of those may
  // be taken for a piece of a load, or releasing it would go to the wrong place.
  const std::string text = Elements(3000);
  xmltest::Load(text);  // leaves chunks between the blocks for the heap to hand out
  std::unique_ptr<TRv_XmlDocument> doc;
  ASSERT_NO_FATAL_FAILURE(LoadIntoOnePool(text, 3000, doc));

  std::vector<std::unique_ptr<char[]>> heap;
  std::size_t claimed = 0;
  for (int i = 0; i < 100000; ++i) {
    heap.emplace_back(new char[8 + (i % 16) * 8]);
    claimed += XmlNodeMemory::PoolOfPiece(heap.back().get()) != nullptr;
  }
  EXPECT_EQ(claimed, 0u);
}

TEST(XmlNodeMemory, PiecesAfterALongTextStayInTheirPool) {
  // A text longer than a block gets a block of its own, and the nodes after it fill what the
  // text leaves over: they must still be found in the load's pool wherever that rest begins.
  for (std::size_t length = 2 * 65536 - 512; length <= 2 * 65536; length += 8) {
    SCOPED_TRACE(length);
    std::string text = "<?xml version=\"1.0\"?><top><t>" + std::string(length, 'x') + "</t>";
    for (int i = 0; i < 40; ++i) text += "<e/>";
    text += "</top>";
    std::unique_ptr<TRv_XmlDocument> doc;
    ASSERT_NO_FATAL_FAILURE(LoadIntoOnePool(text, 41, doc));
  }
}

TEST(XmlNodeMemory, TwoThreadsLoadAtOnce) {
  // Each thread loads its own documents, large enough to take and give back many blocks,
  // while the other does the same; each tree must come out as its text says.
  auto work = [](int pSeed, std::string* pFailure) {
    for (int round = 0; round < 6; ++round) {
      const int count = 500 + pSeed * 700 + round * 300;
      const std::string text = Elements(count);
      auto doc = xmltest::Load(text);
      TRv_XmlElement* top = xmltest::Top(*doc);
      if (!top || !top->nodes() || top->nodes()->Count() != count) {
        *pFailure = "wrong tree in round " + std::to_string(round);
        return;
      }
      if (doc->saveToString(true) != text.substr(0, text.find("?>")) + " encoding=\"UTF-8\" standalone=\"yes\"" +
                                          text.substr(text.find("?>"))) {
        *pFailure = "wrong text in round " + std::to_string(round);
        return;
      }
    }
  };
  std::string failures[2];
  std::thread first(work, 0, &failures[0]), second(work, 1, &failures[1]);
  first.join();
  second.join();
  EXPECT_EQ(failures[0], "");
  EXPECT_EQ(failures[1], "");
}
