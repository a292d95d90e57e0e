// The key record of an OpenSSL SM2 key, shared by the slot suites that
// import OpenSSL's keys into containers of the virtual token.
#ifndef SLOT_SM2_RECORD_H
#define SLOT_SM2_RECORD_H

#include <algorithm>

#include "KvAsymKey.h"
#include "VtKeyTestUtil.h"

namespace slottest {

// The key record of an OpenSSL SM2 key: the public point and, when asked,
// the private value.
inline BlkAsymKeyTag Sm2Record(EVP_PKEY* key, bool withPrivate) {
  BlkAsymKeyTag record{};
  record.u4AlgId = KV_ASYM_SM2;
  record.u4KeyLen = 32;
  const vtcos::Bytes xy = vtcos::PublicPoint(key);
  std::copy(xy.begin(), xy.begin() + 32, record.key.sm2.x);
  std::copy(xy.begin() + 32, xy.end(), record.key.sm2.y);
  if (withPrivate) {
    const vtcos::Bytes d = vtcos::KeyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY, 32);
    std::copy(d.begin(), d.end(), record.key.sm2.d);
  }
  return record;
}

}  // namespace slottest

#endif
