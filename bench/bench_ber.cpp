// Tree building of wide DER elements: a SEQUENCE of n NULLs parsed into a tree
// beside OpenSSL's SEQUENCE OF ANY decoder, and a name of n RDNs built from
// text. The cost per element must stay flat from 10k to 400k children.
#include <openssl/asn1.h>

#include <string>
#include <vector>

#include "KvBenchRatio.h"
#include "KvBer.h"
#include "KvDer.h"

namespace {

std::vector<u8> WideSequence(u32 children) {
  const u32 n = 2 * children;
  std::vector<u8> der = {0x30, 0x84, static_cast<u8>(n >> 24), static_cast<u8>(n >> 16), static_cast<u8>(n >> 8),
                         static_cast<u8>(n)};
  for (u32 i = 0; i < children; ++i) der.insert(der.end(), {0x05, 0x00});
  return der;
}

// Each benchmark runs its step once before timing: the first round grows the
// heap (page faults on fresh memory), which would weigh on one size only.
template <typename Input>
void TimeSteps(benchmark::State& state, bool (*step)(const Input&), const Input& input, u32 elements) {
  step(input);
  for (auto _ : state) {
    if (!step(input)) {
      state.SkipWithError("step failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * elements);
  state.counters["per_element"] = benchmark::Counter(
      static_cast<double>(elements), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

bool ParseOnce(const std::vector<u8>& der) {
  BlkBerTreeTag* tree = nullptr;
  if (KvBerTreeDeflat(der.data(), static_cast<u32>(der.size()), &tree) != KV_OK) return false;
  KvBerTreeFree(tree);
  return true;
}

bool OpensslParseOnce(const std::vector<u8>& der) {
  const unsigned char* p = der.data();
  ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  if (!seq) return false;
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return true;
}

bool BuildNameOnce(const std::string& text) {
  BlkBerTreeTag* name = nullptr;
  if (KvDerTreeNewSubjectSequence(text.c_str(), static_cast<u32>(text.size()), &name) != KV_OK) return false;
  KvBerTreeFree(name);
  return true;
}

void BM_BerTreeDeflat(benchmark::State& state) {
  const u32 children = static_cast<u32>(state.range(0));
  TimeSteps(state, ParseOnce, WideSequence(children), children);
}

void BM_OpensslSequenceAny(benchmark::State& state) {
  const u32 children = static_cast<u32>(state.range(0));
  TimeSteps(state, OpensslParseOnce, WideSequence(children), children);
}

void BM_DerNameFromText(benchmark::State& state) {
  const u32 rdns = static_cast<u32>(state.range(0));
  std::string text;
  for (u32 i = 0; i < rdns; ++i) text += i ? ",CN=a" : "CN=a";
  TimeSteps(state, BuildNameOnce, text, rdns);
}

const std::vector<int64_t> kSizes = {10000, 100000, 400000};

}  // namespace

BENCHMARK(BM_BerTreeDeflat)->ArgsProduct({kSizes})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslSequenceAny)->ArgsProduct({kSizes})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DerNameFromText)->ArgsProduct({kSizes})->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  std::vector<kvbench::RatioPair> pairs;
  for (int64_t n : kSizes) {
    const std::string arg = "/" + std::to_string(n);
    pairs.push_back({"SEQUENCE of " + std::to_string(n) + " NULLs", "BM_BerTreeDeflat" + arg,
                     "BM_OpensslSequenceAny" + arg});
  }
  return kvbench::RunWithRatios(argc, argv, pairs);
}
