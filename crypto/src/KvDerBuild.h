// Owned BER tree nodes for the PKCS and X.509 builders and readers: trees are
// built leaf first, each constructed node from complete children.
#ifndef KV_DER_BUILD_H
#define KV_DER_BUILD_H

#include <initializer_list>
#include <vector>

#include "KvBer.h"
#include "KvTypes.h"

namespace kvbuild {

using Bytes = std::vector<u8>;

// One tree (or unlinked node) that is freed with its subtree when it goes.
class Node {
 public:
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  Node(Node&& other) noexcept : node_(other.Release()) {}
  Node& operator=(Node&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~Node() { KvBerTreeFree(node_); }

  BlkBerTreeTag* Get() const { return node_; }
  BlkBerTreeTag* operator->() const { return node_; }
  explicit operator bool() const { return node_ != nullptr; }
  BlkBerTreeTag* Release() {
    BlkBerTreeTag* n = node_;
    node_ = nullptr;
    return n;
  }
  void Reset(BlkBerTreeTag* n = nullptr) {
    KvBerTreeFree(node_);
    node_ = n;
  }
  // For functions that make a node into a BlkBerTreeTag**.
  BlkBerTreeTag** Out() {
    Reset();
    return &node_;
  }

 private:
  BlkBerTreeTag* node_ = nullptr;
};

// Primitive element (KvDerTreeNew).
u32 Leaf(u16 tag, const u8* value, u32 len, Node& out);
u32 Oid(const char* text, Node& out);
// Constructed element holding the given nodes in order; empty nodes are left
// out. The children are taken over, also on failure.
u32 Make(u16 tag, std::initializer_list<Node*> children, Node& out);
// Tree of one DER element that fills exactly len octets.
u32 Parse(const u8* data, u32 len, Node& out);
u32 Flatten(const BlkBerTreeTag* node, Bytes& out);
// The bytes as a KvMemAlloc buffer handed to the caller.
u32 ToAllocated(const Bytes& bytes, u8** out, u32* outLen);

}  // namespace kvbuild

#endif
