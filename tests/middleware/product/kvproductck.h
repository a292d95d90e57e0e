/* The PKCS#11 types, entry types and constants that the product's C test
 * programs use: their own, so that they call nothing but the library's
 * exported names. */
#ifndef KV_PRODUCT_CK_H
#define KV_PRODUCT_CK_H

typedef unsigned long ck_ulong;
typedef struct {
  ck_ulong type;
  void* value;
  ck_ulong length;
} ck_attribute;
typedef struct {
  ck_ulong mechanism;
  void* parameter;
  ck_ulong length;
} ck_mechanism;

typedef ck_ulong (*init_fn)(void*);
typedef ck_ulong (*slot_list_fn)(unsigned char, ck_ulong*, ck_ulong*);
typedef ck_ulong (*open_fn)(ck_ulong, ck_ulong, void*, void*, ck_ulong*);
typedef ck_ulong (*login_fn)(ck_ulong, ck_ulong, const unsigned char*, ck_ulong);
typedef ck_ulong (*find_init_fn)(ck_ulong, ck_attribute*, ck_ulong);
typedef ck_ulong (*find_fn)(ck_ulong, ck_ulong*, ck_ulong, ck_ulong*);
typedef ck_ulong (*find_final_fn)(ck_ulong);
typedef ck_ulong (*sign_init_fn)(ck_ulong, ck_mechanism*, ck_ulong);
typedef ck_ulong (*sign_fn)(ck_ulong, const unsigned char*, ck_ulong, unsigned char*, ck_ulong*);

#define CKF_RW_SERIAL_SESSION 6ul
#define CKU_USER 1ul
#define CKA_CLASS 0ul
#define CKO_PRIVATE_KEY 3ul
#define CKM_SHA256_RSA_PKCS 0x40ul

#endif
