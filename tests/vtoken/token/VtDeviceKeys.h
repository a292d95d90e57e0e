// Private halves of the device keys (PEM): the 2048-bit RSA key, the three
// 1024-bit RSA keys and the three SM2 keys, in the library's numbering; and
// the SM2 key pair of the token's remote authority, which tests also use to
// sign remote-unblock authorisations.
#ifndef VT_DEVICE_KEYS_H
#define VT_DEVICE_KEYS_H

namespace vt {

extern const char* const kDeviceRsa2048Pem;
extern const char* const kDeviceRsa1024Pem[3];
extern const char* const kDeviceSm2Pem[3];
extern const char* const kRemoteAuthoritySm2Pem;

}  // namespace vt

#endif
