// The manifold's contact list: array semantics over storage that exists only once written.
#include <gtest/gtest.h>

#include "Norvale.Physics.Q3.Contact.h"
#include "rtl/Exceptions.h"

namespace {

using namespace Norvale;

TEST(Q3ContactListTest, SlotsReadAsDefaultUntilWrittenAndKeepTheirValues) {
  TQ3ContactList list;
  const TQ3ContactList& view = list;
  EXPECT_EQ(list.Capacity(), 0);
  EXPECT_EQ(view[5].Feature.Key(), 0);
  EXPECT_EQ(view[95].WarmStarted, 0);
  EXPECT_EQ(list.Capacity(), 0) << "reading makes no storage";

  list[2].Penetration = -0.25f;
  list[2].WarmStarted = 7;
  EXPECT_EQ(list.Capacity(), TQ3ContactList::SmallCapacity);
  EXPECT_EQ(view[0].Penetration, 0);
  EXPECT_EQ(view[2].Penetration, -0.25f);
  EXPECT_EQ(view[6].Penetration, 0);

  // A box pair with more than four contacts grows to the pooled block of eight.
  list[6].Penetration = -0.5f;
  EXPECT_EQ(list.Capacity(), TQ3ContactList::PooledCapacity);
  EXPECT_EQ(view[2].Penetration, -0.25f);
  EXPECT_EQ(view[2].WarmStarted, 7);
  EXPECT_EQ(view[5].Penetration, 0);
  EXPECT_EQ(view[6].Penetration, -0.5f);

  // A mesh pair spills to the heap and keeps what the first eight held.
  list[40].Feature.SetKey(0x01020304);
  EXPECT_EQ(list.Capacity(), Q3MaxContacts);
  EXPECT_EQ(view[2].WarmStarted, 7);
  EXPECT_EQ(view[6].Penetration, -0.5f);
  EXPECT_EQ(view[40].Feature.Key(), 0x01020304);
  EXPECT_EQ(view[41].Feature.Key(), 0);

  TQ3ContactList copy = list;
  copy[2].WarmStarted = 9;
  EXPECT_EQ(view[2].WarmStarted, 7) << "copies are deep";
  EXPECT_EQ(copy[40].Feature.Key(), 0x01020304);

  list.Release();
  EXPECT_EQ(list.Capacity(), 0);
  EXPECT_EQ(view[2].WarmStarted, 0);
  // A block from the pool comes back cleared.
  list[0].NormalImpulse = 3;
  EXPECT_EQ(view[2].WarmStarted, 0);
  EXPECT_EQ(view[0].NormalImpulse, 3);
}

TEST(Q3ContactListTest, PooledBlocksComeBackClearedAtEitherSize) {
  for (Integer index : {Integer(1), Integer(5)}) {
    SCOPED_TRACE(index);
    {
      TQ3ContactList used;
      for (Integer i = 0; i <= index; ++i) used[i].WarmStarted = 200;
    }  // its block goes back to the pool
    TQ3ContactList list;
    list[index].NormalImpulse = 1;
    for (Integer i = 0; i < list.Capacity(); ++i) EXPECT_EQ(list[i].WarmStarted, 0) << i;
  }
}

TEST(Q3ContactListTest, WritesOutsideTheCapRaise) {
  TQ3ContactList list;
  EXPECT_THROW(list[Q3MaxContacts], rtl::Exception);
  EXPECT_THROW(list[-1], rtl::Exception);
}

}  // namespace
