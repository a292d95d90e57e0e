// Selection of the test stand-ins: the generated header of a pending list
// defines <prefix><name> as KV_PENDING_PROBE for each pending operation, and
// KV_IS_PENDING(<prefix><name>) is then 1, else 0.
#ifndef KV_PENDING_PROBE_H
#define KV_PENDING_PROBE_H

#define KV_PENDING_PROBE ~, 1
#define KV_PENDING_SECOND(a, b, ...) b
#define KV_PENDING_IS_PROBE(...) KV_PENDING_SECOND(__VA_ARGS__, 0, ~)
#define KV_IS_PENDING(probe) KV_PENDING_IS_PROBE(probe)

#endif
