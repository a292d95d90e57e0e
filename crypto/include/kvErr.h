/* Error recorder of the kvcrypto core: no queue, one packed code
 * (library << 24 | function << 12 | reason) in the calling thread's errno. */
#ifndef KV_ERR_H
#define KV_ERR_H

#ifdef __cplusplus
extern "C" {
#endif

void kvcrypto_ERR_put_error(int lib, int func, int reason, const char* file, int line);
void kvcrypto_ERR_clear_error(void);
unsigned long kvcrypto_ERR_peek_last_error(void);
void kvcrypto_err_clear_last_constant_time(int clear);

#ifdef __cplusplus
}
#endif

#endif
