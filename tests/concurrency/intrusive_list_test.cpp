#include "threadmanager/concurrency/internal/intrusive_list.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

struct Node {
  int id = 0;
  Node* next = nullptr;
};

using List = Concurrency::internal::IntrusiveList<Node, &Node::next>;

// The objects of a list, front to back, by walking the links as a reader of the list would;
// also checks that back() is the last of them and size() their number.
std::vector<int> idsOf(const List& list) {
  std::vector<int> ids;
  const Node* last = nullptr;
  for (const Node* node = list.front(); node != nullptr; node = List::next(node)) {
    ids.push_back(node->id);
    last = node;
  }
  EXPECT_EQ(list.back(), last);
  EXPECT_EQ(list.size(), ids.size());
  EXPECT_EQ(list.empty(), ids.empty());
  return ids;
}

// Nodes 0 .. N-1, with links that hold garbage until a list writes them, as the pool's items
// hold whatever their last queue left.
template <std::size_t N>
struct Nodes {
  Nodes() {
    for (std::size_t i = 0; i < N; ++i) {
      nodes[i].id = static_cast<int>(i);
      nodes[i].next = &nodes[(i + 1) % N];
    }
  }
  Node* operator[](std::size_t i) { return &nodes[i]; }
  std::array<Node, N> nodes;
};

TEST(IntrusiveList, PushBackAndPopFrontKeepFirstInFirstOutAndClearTheLinks) {
  Nodes<3> nodes;
  List list;
  EXPECT_EQ(list.popFront(), nullptr);
  for (std::size_t i = 0; i < 3; ++i) list.pushBack(nodes[i]);
  EXPECT_EQ(idsOf(list), (std::vector<int>{0, 1, 2}));
  Node* first = list.popFront();
  ASSERT_EQ(first, nodes[0]);
  EXPECT_EQ(first->next, nullptr);
  EXPECT_EQ(idsOf(list), (std::vector<int>{1, 2}));
  list.popFront();
  list.popFront();
  EXPECT_EQ(idsOf(list), std::vector<int>{});
  EXPECT_EQ(list.back(), nullptr);
  list.pushBack(nodes[2]);  // an emptied list takes objects again
  EXPECT_EQ(idsOf(list), std::vector<int>{2});
}

// pushFront() builds the chain that the layer's lock-free stacks hold, newest first;
// fromStack() gives it back in the order it was pushed, whether the chain ends at a null link
// or at a named oldest object whose link holds anything.
TEST(IntrusiveList, FromStackGivesAPushedChainBackInPushOrder) {
  Nodes<4> nodes;
  List stack;
  for (std::size_t i = 0; i < 4; ++i) stack.pushFront(nodes[i]);
  EXPECT_EQ(idsOf(stack), (std::vector<int>{3, 2, 1, 0}));
  EXPECT_EQ(stack.back()->next, nullptr);
  EXPECT_EQ(idsOf(List::fromStack(stack.front())), (std::vector<int>{0, 1, 2, 3}));

  Nodes<4> linked;  // 3 -> 2 -> 1, and 1 links on to a node outside the chain
  linked.nodes[3].next = linked[2];
  linked.nodes[2].next = linked[1];
  linked.nodes[1].next = linked[0];
  const List bounded = List::fromStack(linked[3], linked[1]);
  EXPECT_EQ(idsOf(bounded), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(bounded.back()->next, nullptr);
  EXPECT_EQ(idsOf(List::fromStack(nullptr)), std::vector<int>{});
  EXPECT_EQ(idsOf(List::fromStack(linked[0], linked[0])), std::vector<int>{0});
}

// A chain handed over with its ends and length (the block caches' returned chains) is taken as
// it is: its links are not walked, so the last one's link may still hold anything until the
// list writes it.
TEST(IntrusiveList, FromChainTakesAChainByItsEndsAndLength) {
  Nodes<4> nodes;  // 0 -> 1 -> 2, and 2 links on to 3, outside the chain
  const List chain = List::fromChain(nodes[0], nodes[2], 3);
  EXPECT_EQ(chain.front(), nodes[0]);
  EXPECT_EQ(chain.back(), nodes[2]);
  EXPECT_EQ(chain.size(), 3U);
  List list;
  list.pushBack(nodes[3]);
  List taken = List::fromChain(nodes[0], nodes[2], 3);
  list.spliceToFront(taken);
  EXPECT_EQ(idsOf(list), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(idsOf(List::fromChain(nullptr, nullptr, 0)), std::vector<int>{});
}

TEST(IntrusiveList, SpliceMovesEveryObjectToTheBackAndEmptiesTheSource) {
  struct Case {
    std::size_t into;  // objects already in the target
    std::size_t from;  // objects in the source
  };
  for (const Case c : {Case{0, 0}, Case{0, 2}, Case{2, 0}, Case{2, 3}}) {
    SCOPED_TRACE(testing::Message() << "into " << c.into << ", from " << c.from);
    Nodes<6> nodes;
    List into;
    List from;
    std::vector<int> expected;
    for (std::size_t i = 0; i < c.into + c.from; ++i) {
      (i < c.into ? into : from).pushBack(nodes[i]);
      expected.push_back(static_cast<int>(i));
    }
    into.splice(from);
    EXPECT_EQ(idsOf(into), expected);
    EXPECT_EQ(idsOf(from), std::vector<int>{});
    into.pushBack(nodes[c.into + c.from]);  // the back is right after a splice
    expected.push_back(static_cast<int>(c.into + c.from));
    EXPECT_EQ(idsOf(into), expected);
  }
}

TEST(IntrusiveList, SpliceToFrontMovesEveryObjectBeforeTheOwnAndEmptiesTheSource) {
  struct Case {
    std::size_t from;  // objects in the source, 0 .. from-1
    std::size_t into;  // objects already in the target, after them
  };
  for (const Case c : {Case{0, 0}, Case{0, 2}, Case{2, 0}, Case{2, 3}}) {
    SCOPED_TRACE(testing::Message() << "from " << c.from << ", into " << c.into);
    Nodes<6> nodes;
    List from;
    List into;
    std::vector<int> expected;
    for (std::size_t i = 0; i < c.from + c.into; ++i) {
      (i < c.from ? from : into).pushBack(nodes[i]);
      expected.push_back(static_cast<int>(i));
    }
    into.spliceToFront(from);
    EXPECT_EQ(idsOf(into), expected);
    EXPECT_EQ(idsOf(from), std::vector<int>{});
    into.pushBack(nodes[c.from + c.into]);  // the back is right after a splice
    expected.push_back(static_cast<int>(c.from + c.into));
    EXPECT_EQ(idsOf(into), expected);
  }
}

TEST(IntrusiveList, SpliceFrontMovesTheFirstObjectsInOrderAndKeepsTheRest) {
  struct Case {
    std::size_t count;
    std::vector<int> kept;
    std::vector<int> moved;  // after the target's own object 9
  };
  const Case cases[] = {
      {0, {0, 1, 2, 3}, {9}},
      {1, {1, 2, 3}, {9, 0}},
      {2, {2, 3}, {9, 0, 1}},
      {4, {}, {9, 0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count);
    Nodes<4> nodes;
    Node own{9, nullptr};
    List source;
    for (std::size_t i = 0; i < 4; ++i) source.pushBack(nodes[i]);
    List target;
    target.pushBack(&own);
    source.spliceFront(c.count, target);
    EXPECT_EQ(idsOf(source), c.kept);
    EXPECT_EQ(idsOf(target), c.moved);
    EXPECT_EQ(target.back()->next, nullptr);
  }
  Nodes<2> nodes;  // into an empty target
  List source;
  source.pushBack(nodes[0]);
  source.pushBack(nodes[1]);
  List target;
  source.spliceFront(1, target);
  EXPECT_EQ(idsOf(target), std::vector<int>{0});
  EXPECT_EQ(idsOf(source), std::vector<int>{1});
}

TEST(IntrusiveList, EraseTakesOutTheObjectAfterTheGivenOne) {
  struct Case {
    std::size_t erased;
    std::vector<int> left;
  };
  const Case cases[] = {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "erased " << c.erased);
    Nodes<4> nodes;
    List list;
    for (std::size_t i = 0; i < 3; ++i) list.pushBack(nodes[i]);
    list.erase(nodes[c.erased], c.erased == 0 ? nullptr : nodes[c.erased - 1]);
    EXPECT_EQ(nodes[c.erased]->next, nullptr);
    EXPECT_EQ(idsOf(list), c.left);
    list.pushBack(nodes[3]);  // the back is right after an erase, of the back too
    std::vector<int> expected = c.left;
    expected.push_back(3);
    EXPECT_EQ(idsOf(list), expected);
  }
  Nodes<1> only;
  List list;
  list.pushBack(only[0]);
  list.erase(only[0], nullptr);
  EXPECT_EQ(idsOf(list), std::vector<int>{});
}

TEST(IntrusiveList, MovingTakesTheObjectsAndLeavesTheSourceEmpty) {
  Nodes<3> nodes;
  List source;
  source.pushBack(nodes[0]);
  source.pushBack(nodes[1]);
  List moved(std::move(source));
  EXPECT_EQ(idsOf(moved), (std::vector<int>{0, 1}));
  EXPECT_EQ(idsOf(source), std::vector<int>{});  // NOLINT(bugprone-use-after-move)
  List assigned;
  assigned.pushBack(nodes[2]);
  assigned = std::move(moved);
  EXPECT_EQ(idsOf(assigned), (std::vector<int>{0, 1}));
  EXPECT_EQ(idsOf(moved), std::vector<int>{});  // NOLINT(bugprone-use-after-move)
}

// A link that shares its word with something else once the object has left every list, as a
// task's continuation node does with the state it was told of: the list touches the link only.
struct SharedWordNode {
  union {
    SharedWordNode* link = nullptr;
    const void* afterwards;
  };
  int id = 0;
};

TEST(IntrusiveList, LinksThroughAMemberOfAnAnonymousUnion) {
  using UnionList = Concurrency::internal::IntrusiveList<SharedWordNode, &SharedWordNode::link>;
  std::array<SharedWordNode, 3> nodes{};
  UnionList stack;
  for (int i = 0; i < 3; ++i) {
    nodes[static_cast<std::size_t>(i)].id = i;
    stack.pushFront(&nodes[static_cast<std::size_t>(i)]);
  }
  UnionList list = UnionList::fromStack(stack.front());
  std::vector<int> ids;
  while (SharedWordNode* node = list.popFront()) {
    ids.push_back(node->id);
    node->afterwards = node;
  }
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(nodes[1].afterwards, &nodes[1]);
}

// A thread's own lists (of states ended or dying on it) are thread_local objects that must be
// there before any code runs and cost nothing at exit.
static_assert(std::is_trivially_destructible_v<List>);
constinit thread_local List threadsOwnList;

TEST(IntrusiveList, WorksAsAConstantInitialisedThreadLocal) {
  Nodes<2> nodes;
  threadsOwnList.pushBack(nodes[0]);
  threadsOwnList.pushBack(nodes[1]);
  EXPECT_EQ(idsOf(threadsOwnList), (std::vector<int>{0, 1}));
  while (threadsOwnList.popFront() != nullptr) {
  }
  EXPECT_TRUE(threadsOwnList.empty());
}

struct Linked {
  int id = 0;
  Concurrency::internal::ListLinks<Linked> links;
};

using DoubleList = Concurrency::internal::DoublyLinkedList<Linked, &Linked::links>;

// The objects of a doubly linked list, front to back; also checks that back() is the last of
// them and that the list says it contains each.
std::vector<int> idsOf(const DoubleList& list) {
  std::vector<int> ids;
  const Linked* last = nullptr;
  for (const Linked* item = list.front(); item != nullptr; item = DoubleList::next(*item)) {
    ids.push_back(item->id);
    EXPECT_TRUE(list.contains(*item));
    last = item;
  }
  EXPECT_EQ(list.back(), last);
  EXPECT_EQ(list.empty(), ids.empty());
  return ids;
}

// Objects 0 .. N-1, in no list.
template <std::size_t N>
struct LinkedNodes {
  LinkedNodes() {
    for (std::size_t i = 0; i < N; ++i) nodes[i].id = static_cast<int>(i);
  }
  Linked& operator[](std::size_t i) { return nodes[i]; }
  std::array<Linked, N> nodes{};
};

TEST(DoublyLinkedList, PushBackAndPushFrontPlaceObjectsAtEitherEnd) {
  LinkedNodes<4> nodes;
  DoubleList list;
  EXPECT_EQ(list.back(), nullptr);
  EXPECT_EQ(list.popFront(), nullptr);
  list.pushBack(nodes[1]);
  list.pushFront(nodes[0]);
  list.pushBack(nodes[2]);
  list.pushFront(nodes[3]);
  EXPECT_EQ(idsOf(list), (std::vector<int>{3, 0, 1, 2}));
  std::vector<int> popped;
  while (Linked* item = list.popFront()) {
    EXPECT_FALSE(list.contains(*item));
    popped.push_back(item->id);
  }
  EXPECT_EQ(popped, (std::vector<int>{3, 0, 1, 2}));
  EXPECT_EQ(idsOf(list), std::vector<int>{});
  list.pushFront(nodes[2]);  // an emptied list takes objects again, at either end
  list.pushBack(nodes[0]);
  EXPECT_EQ(idsOf(list), (std::vector<int>{2, 0}));
}

TEST(DoublyLinkedList, EraseTakesOutAnyObjectAndKeepsBothEndsRight) {
  struct Case {
    std::size_t listed;  // objects 0 .. listed-1, in order
    std::size_t erased;
    std::vector<int> left;
  };
  const Case cases[] = {
      {1, 0, {}}, {2, 0, {1}}, {2, 1, {0}}, {3, 0, {1, 2}}, {3, 1, {0, 2}}, {3, 2, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "listed " << c.listed << ", erased " << c.erased);
    LinkedNodes<5> nodes;
    DoubleList list;
    for (std::size_t i = 0; i < c.listed; ++i) list.pushBack(nodes[i]);
    list.erase(nodes[c.erased]);
    EXPECT_FALSE(list.contains(nodes[c.erased]));
    EXPECT_EQ(idsOf(list), c.left);
    list.pushBack(nodes[4]);   // the back is right after an erase, of the back too
    list.pushFront(nodes[3]);  // and the front
    std::vector<int> expected{3};
    expected.insert(expected.end(), c.left.begin(), c.left.end());
    expected.push_back(4);
    EXPECT_EQ(idsOf(list), expected);
    list.pushBack(nodes[c.erased]);  // an erased object may join a list again
    expected.push_back(static_cast<int>(c.erased));
    EXPECT_EQ(idsOf(list), expected);
  }
}

// A cancel tells the waiters of a list after letting go of its lock: the list is empty at once
// and none of its objects counts as listed, while the chain they formed can still be walked.
TEST(DoublyLinkedList, DetachAllEmptiesTheListAndLeavesAWalkableChainOfUnlistedObjects) {
  LinkedNodes<3> nodes;
  DoubleList list;
  EXPECT_EQ(list.detachAll(), nullptr);
  for (Linked& node : nodes.nodes) list.pushBack(node);
  std::vector<int> walked;
  for (Linked* item = list.detachAll(); item != nullptr;) {
    Linked* const next = DoubleList::next(*item);
    EXPECT_FALSE(list.contains(*item));
    walked.push_back(item->id);
    item = next;
  }
  EXPECT_EQ(walked, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(idsOf(list), std::vector<int>{});
  list.pushBack(nodes[1]);  // a detached object may join a list again
  EXPECT_EQ(idsOf(list), std::vector<int>{1});
}

// A timer wheel keeps one list per slot: a list is a single word, and a table of them starts
// empty without a constructor run per slot.
static_assert(sizeof(DoubleList) == sizeof(void*));
static_assert(std::is_trivially_destructible_v<DoubleList>);

TEST(DoublyLinkedList, ListsOfATableAreIndependent) {
  LinkedNodes<4> nodes;
  std::array<DoubleList, 3> table{};
  for (std::size_t i = 0; i < 4; ++i) table[i % 2].pushBack(nodes[i]);
  EXPECT_EQ(idsOf(table[0]), (std::vector<int>{0, 2}));
  EXPECT_EQ(idsOf(table[1]), (std::vector<int>{1, 3}));
  EXPECT_EQ(idsOf(table[2]), std::vector<int>{});
  table[0].erase(nodes[2]);
  table[2].pushBack(nodes[2]);
  EXPECT_EQ(idsOf(table[0]), std::vector<int>{0});
  EXPECT_EQ(idsOf(table[2]), std::vector<int>{2});
}

}  // namespace
