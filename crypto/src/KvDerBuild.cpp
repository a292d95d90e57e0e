// Owned BER tree nodes shared by the PKCS and X.509 builders and readers.
#include "KvDerBuild.h"

#include "KvCore.h"
#include "KvDer.h"

namespace kvbuild {

// Builds, parses and flattens BER trees whose nodes belong to a Node, which frees its subtree when
// it goes. A caller makes leaves first, hands them to Make for a constructed parent, then turns
// the root into octets with Flatten and those into a KvMemAlloc buffer with ToAllocated.
u32 Leaf(u16 tag, const u8* value, u32 len, Node& out) { return KvDerTreeNew(tag, value, len, out.Out()); }

u32 Oid(const char* text, Node& out) { return KvDerTreeNewOid(text, out.Out()); }

u32 Make(u16 tag, std::initializer_list<Node*> children, Node& out) {
  Node parent;
  u32 rv = KvBerTreeNew(tag, 0, nullptr, parent.Out());
  if (rv == KV_OK && !parent->constructed) rv = KV_ERR_BAD_ARGUMENT;
  kvber::ChildAppender appender(parent.Get());
  for (Node* child : children) {
    if (!*child) continue;
    // After a failure the loop still runs to its end, so the remaining children are freed and the
    // caller's nodes are empty whatever the result.
    if (rv != KV_OK) {
      child->Reset();
      continue;
    }
    BlkBerTreeTag* taken = child->Release();
    rv = appender.Add(taken);
    if (rv != KV_OK) KvBerTreeFree(taken);
  }
  if (rv == KV_OK) out = std::move(parent);
  return rv;
}

u32 Parse(const u8* data, u32 len, Node& out) {
  if (!data || len == 0) return KV_ERR_FAILED;
  return KvBerTreeDeflat(data, len, out.Out());
}

u32 Flatten(const BlkBerTreeTag* node, Bytes& out) {
  u32 len = 0;
  u32 rv = KvBerTreeFlat(node, nullptr, &len);
  if (rv != KV_OK) return rv;
  out.assign(len, 0);
  rv = KvBerTreeFlat(node, out.data(), &len);
  if (rv == KV_OK) out.resize(len);
  return rv;
}

u32 ToAllocated(const Bytes& bytes, u8** out, u32* outLen) {
  if (bytes.empty()) return KV_ERR_FAILED;
  void* copy = nullptr;
  const u32 rv = KvMemAlloc(&copy, bytes.data(), static_cast<u32>(bytes.size()));
  if (rv != KV_OK) return rv;
  *out = static_cast<u8*>(copy);
  *outLen = static_cast<u32>(bytes.size());
  return KV_OK;
}

}  // namespace kvbuild
