// A constraint's hooks hold only the number of their event in a table all hooks share: each
// hook calls its own event through copies, moves, releases and numbers used again, past the
// table's first page.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "Norvale.Physics.Q3.Contact.h"

using namespace Norvale;

namespace {

TEST(Q3ContactHookTable, EveryHookCallsItsOwnEvent) {
  struct TCase {
    const char* Name;
    int Records;
    int ClearEvery;
  } cases[] = {{"a few", 10, 2}, {"more than a page", 3000, 3}, {"numbers used again", 3000, 1}};
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    const auto n = size_t(k.Records);
    std::vector<int> calls(2 * n, 0);
    std::vector<TQ3ContactConstraint> records(n);
    for (size_t i = 0; i < n; ++i) records[i].OnAfterSolving = [&calls, i](TQ3ContactManager*, PQ3ContactConstraint) { ++calls[i]; };
    std::vector<TQ3ContactConstraint> copies(records);  // the copies call the same events
    for (size_t i = 0; i < n; i += size_t(k.ClearEvery)) records[i].Clear();
    // Numbers freed by the cleared hooks go to new events.
    for (size_t i = 0; i < n; i += size_t(k.ClearEvery))
      records[i].OnBeforeSolving = [&calls, i, n](TQ3ContactManager*, PQ3ContactConstraint) { ++calls[n + i]; };
    TQ3ContactConstraint moved = std::move(copies.back());
    EXPECT_FALSE(copies.back().OnAfterSolving);
    ASSERT_TRUE(moved.OnAfterSolving);
    moved.OnAfterSolving(nullptr, &moved);
    for (size_t i = 0; i < n; ++i) {
      const bool cleared = i % size_t(k.ClearEvery) == 0;
      EXPECT_EQ(bool(records[i].OnAfterSolving), !cleared) << i;
      EXPECT_EQ(bool(records[i].OnBeforeSolving), cleared) << i;
      if (records[i].OnAfterSolving) records[i].OnAfterSolving(nullptr, &records[i]);
      if (records[i].OnBeforeSolving) records[i].OnBeforeSolving(nullptr, &records[i]);
      if (copies[i].OnAfterSolving) copies[i].OnAfterSolving(nullptr, &copies[i]);
    }
    for (size_t i = 0; i < n; ++i) {
      const bool cleared = i % size_t(k.ClearEvery) == 0;
      EXPECT_EQ(calls[i], cleared ? 1 : 2) << i;  // the copy, and the original unless cleared
      EXPECT_EQ(calls[n + i], cleared ? 1 : 0) << i;
    }
  }
}

}  // namespace
