// The PIN cache's key, cipher and deadlines. The cipher is checked against
// OpenSSL (SHA-1 of the user's secret file and the slot id, two-key 3DES in
// ECB mode with PKCS#5 padding, through EVP); the secret file against what
// the system shows of it (mode, owner, size); planted secrets of every kind
// are refused as nothing cached; deadlines through the clock seam.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KvTestSupport.h"
#include "SlotClockTestSeam.h"
#include "SlotPinCacheInternal.h"
#include "SlotServices.h"

namespace {

using Bytes = std::vector<u8>;
// Both a missing secret and a refused one are expected to give this code, as is a cipher text of
// impossible length.
constexpr u32 kNotCached = 0xE060300Du;

// Byte i is seed + 7 * i modulo 256, so neighbouring bytes differ and a swapped or shifted block
// shows up. Block(3, 1) is 1, 8, 15.
Bytes Block(size_t n, u8 seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(seed + 7 * i);
  return b;
}

// The key as OpenSSL derives it from the secret: SHA-1(secret || slot LE).
Bytes OpenSslKey(const Bytes& secret, u32 slot) {
  Bytes input = secret;
  // Lowest byte first: slot 3 adds 03 00 00 00, which makes 20 bytes of input from a 16-byte
  // secret.
  for (int i = 0; i < 4; ++i) input.push_back(static_cast<u8>(slot >> (8 * i)));
  Bytes digest(20);
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr), 1);
  return digest;
}

// Two-key 3DES in ECB mode with PKCS padding, under the key's first 16 bytes.
Bytes OpenSslCipher(const Bytes& key, const Bytes& in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // PKCS padding adds up to 8 bytes when enciphering, so 16 spare bytes leave enough room in
  // either direction.
  Bytes out(in.size() + 16);
  int n = 0, last = 0;
  // The digest has 20 bytes but this cipher reads only 16, so the last four never matter. ECB
  // takes no IV, hence the null.
  EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key.data(), nullptr, encrypt), 1);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &last), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n + last);
  return out;
}

// The capacity allows a whole extra block, which padding needs when the input is already a
// multiple of 8. The length goes in as capacity and comes back as the size written: 12 bytes offer
// 20 and return 16.
Bytes Encrypt(u32 slot, const Bytes& block) {
  Bytes out(block.size() + 8);
  u32 length = static_cast<u32>(out.size());
  EXPECT_EQ(SlotPinCacheEncrypt(slot, block.data(), static_cast<u32>(block.size()), out.data(),
                                &length),
            0u);
  out.resize(length);
  return out;
}

// Returns the code instead of expecting success, so tests can check refusals too. After a failure
// the plain text is left empty, and nothing from the scratch buffer can be compared by mistake.
u32 Decrypt(u32 slot, const Bytes& cipher, Bytes* plain) {
  plain->assign(128, 0);
  u32 length = 128;
  const u32 rv = SlotPinCacheDecrypt(slot, cipher.data(), static_cast<u32>(cipher.size()),
                                     plain->data(), &length);
  plain->resize(rv == 0 ? length : 0);
  return rv;
}

// The tick source is a plain function pointer and cannot carry state, so the scripted time, in
// milliseconds, lives at namespace scope.
std::atomic<u64> g_tick{0};
u64 ScriptedTick() { return g_tick.load(); }

class SlotPinCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.ok());
    // The user's object folder of this test, made as the library makes it.
    ASSERT_EQ(mkdir(runtime_.ObjectDir().c_str(), 0700), 0);
  }
  // Runs after every test, so a scripted clock does not stay installed for the next one.
  void TearDown() override { SlotSetTickSource(nullptr); }

  std::string SecretPath() const {
    return runtime_.ObjectDir() + "/" + SLOT_PIN_CACHE_SECRET_NAME;
  }
  Bytes Secret() const {
    std::ifstream in(SecretPath(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  bool SecretExists() const {
    // lstat looks at the name itself, so even a dangling link counts as existing.
    struct stat st {};
    return lstat(SecretPath().c_str(), &st) == 0;
  }
  void PlantSecret(const std::string& path, const Bytes& bytes, mode_t mode) const {
    // O_EXCL makes a leftover from an earlier case fail here instead of being reused.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The mode given to open is cut by the umask: 0620 under 022 would become 0600, a perfectly
    // good secret. fchmod sets it exactly.
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
  }

  kvtest::PrivateRuntime runtime_{"kvpincache"};
};

TEST_F(SlotPinCacheTest, CipherIsTwoKey3DesUnderSha1OfTheSecretAndSlot) {
  u8 key[20] = {};
  u32 keyLength = sizeof key;
  ASSERT_EQ(SlotPinCacheKey(3, key, &keyLength), 0u);
  ASSERT_EQ(keyLength, 20u);
  // Read only after the key call, because that call is what makes the secret in the fresh folder.
  const Bytes secret = Secret();
  ASSERT_EQ(secret.size(), 16u);
  EXPECT_NE(secret, Bytes(16, 0));
  const Bytes expectedKey = OpenSslKey(secret, 3);
  EXPECT_EQ(Bytes(key, key + 20), expectedKey);
  // Lengths on and around the 8-byte block edges. A full block still gains a block of padding: 7
  // gives 8, 8 gives 16, 33 gives 40.
  for (const size_t n : {0, 1, 7, 8, 9, 15, 16, 33, 56, 64}) {
    SCOPED_TRACE(n);
    const Bytes block = Block(n, static_cast<u8>(n));
    const Bytes cipher = Encrypt(3, block);
    EXPECT_EQ(cipher.size(), n / 8 * 8 + 8);
    EXPECT_EQ(cipher, OpenSslCipher(expectedKey, block, true));
    Bytes plain;
    // Deciphers OpenSSL's output, not the library's own, so an error shared by both directions
    // cannot cancel itself out.
    ASSERT_EQ(Decrypt(3, OpenSslCipher(expectedKey, block, true), &plain), 0u);
    EXPECT_EQ(plain, block);
  }
}

TEST_F(SlotPinCacheTest, OutputBufferRule) {
  const Bytes block = Block(12, 1);
  u32 length = 0;
  ASSERT_EQ(SlotPinCacheEncrypt(1, block.data(), 12, nullptr, &length), 0u);
  EXPECT_EQ(length, 16u);
  EXPECT_FALSE(SecretExists());  // a size query needs no key
  u8 out[16];
  // One byte short of the 16 needed; the call must fail and still report the full size.
  length = 15;
  EXPECT_EQ(SlotPinCacheEncrypt(1, block.data(), 12, out, &length), 0xE0600005u);
  EXPECT_EQ(length, 16u);
  const Bytes cipher = Encrypt(1, block);
  length = 0;
  ASSERT_EQ(SlotPinCacheDecrypt(1, cipher.data(), 16, nullptr, &length), 0u);
  // The exact length, not the 16-byte upper bound, so even a size query has to look at the
  // padding.
  EXPECT_EQ(length, 12u);
  length = 11;
  EXPECT_EQ(SlotPinCacheDecrypt(1, cipher.data(), 16, out, &length), 0xE0600005u);
  EXPECT_EQ(length, 12u);
  u8 key[19];
  u32 keyLength = sizeof key;
  EXPECT_EQ(SlotPinCacheKey(1, key, &keyLength), 0xE0600005u);
  EXPECT_EQ(keyLength, 20u);
}

TEST_F(SlotPinCacheTest, RecordOfOneSlotDoesNotDecipherThroughAnother) {
  for (const size_t n : {4, 8, 16, 20}) {
    SCOPED_TRACE(n);
    const Bytes block = Block(n, 0x30);
    const Bytes cipher = Encrypt(1, block);
    Bytes plain;
    ASSERT_EQ(Decrypt(1, cipher, &plain), 0u);
    EXPECT_EQ(plain, block);
    // A wrong key can by chance leave valid padding, so success alone is no failure here. Only
    // success with the same plain text is.
    EXPECT_NE(Decrypt(2, cipher, &plain) == 0u && plain == block, true);
  }
}

TEST_F(SlotPinCacheTest, CipherTextsOfTheWrongShapeAreNotCached) {
  const Bytes cipher = Encrypt(1, Block(20, 9));
  Bytes plain;
  // 20 bytes encipher to 24; cut to 12, the text is no longer whole blocks.
  EXPECT_EQ(Decrypt(1, Bytes(cipher.begin(), cipher.begin() + 12), &plain), kNotCached);
  EXPECT_EQ(Decrypt(1, Bytes(), &plain), kNotCached);
  // 136 is 17 whole blocks, so it passes the multiple-of-8 rule.
  EXPECT_EQ(Decrypt(1, Bytes(136, 0), &plain), kNotCached);
  // A block whose padding is no PKCS#5 padding.
  const Bytes secret = Secret();
  const Bytes key = OpenSslKey(secret, 1);
  Bytes bad = Block(16, 3);
  // PKCS#5 padding ends in a byte from 1 to 8, so 0 is never valid.
  bad[15] = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes raw(16);
  int n = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key.data(), nullptr), 1);
  // With padding on, OpenSSL would append a valid block of its own; off, 16 bytes in give exactly
  // 16 out.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, raw.data(), &n, bad.data(), 16), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_NE(Decrypt(1, raw, &plain), 0u);
}

TEST_F(SlotPinCacheTest, SecretFileIsMadeOnceOwnerOnly) {
  Bytes plain;
  // A reader finds nothing and makes nothing.
  EXPECT_EQ(Decrypt(1, Bytes(8, 0), &plain), kNotCached);
  EXPECT_FALSE(SecretExists());
  const Bytes cipher = Encrypt(1, Block(5, 5));
  struct stat st {};
  ASSERT_EQ(lstat(SecretPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask 07777 also covers the set-user-ID, set-group-ID and sticky bits, which must be clear.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_size, 16);
  const Bytes secret = Secret();
  EXPECT_EQ(Encrypt(1, Block(5, 5)), cipher);  // the same secret, read back
  EXPECT_EQ(Secret(), secret);
  ASSERT_EQ(Decrypt(1, cipher, &plain), 0u);
  EXPECT_EQ(plain, Block(5, 5));
}

TEST_F(SlotPinCacheTest, PlantedSecretsAreRefusedAndLeftAlone) {
  // Right in size, so where it is planted only the link, mode or owner can cause the refusal.
  const Bytes good = Block(16, 0x11);
  const std::string elsewhere = runtime_.path() + "/elsewhere";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"link to a good secret",
       [&] {
         PlantSecret(elsewhere, good, 0600);
         ASSERT_EQ(symlink(elsewhere.c_str(), SecretPath().c_str()), 0);
       }},
      {"dangling link", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), SecretPath().c_str()), 0); }},
      {"readable by others", [&] { PlantSecret(SecretPath(), good, 0644); }},
      {"writable by the group", [&] { PlantSecret(SecretPath(), good, 0620); }},
      {"short", [&] { PlantSecret(SecretPath(), Block(15, 1), 0600); }},
      {"long", [&] { PlantSecret(SecretPath(), Block(17, 1), 0600); }},
      {"a folder", [&] { ASSERT_EQ(mkdir(SecretPath().c_str(), 0700), 0); }},
      {"another user's",
       [&] {
         PlantSecret(SecretPath(), good, 0600);
         ASSERT_EQ(chown(SecretPath().c_str(), 4242, 4242), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user takes root, so other users skip this case.
    if (std::string(c.name) == "another user's" && geteuid() != 0) continue;
    c.plant();
    struct stat before {};
    ASSERT_EQ(lstat(SecretPath().c_str(), &before), 0);
    u8 key[20];
    u32 keyLength = sizeof key;
    EXPECT_EQ(SlotPinCacheKey(1, key, &keyLength), kNotCached);
    u8 out[16];
    u32 length = sizeof out;
    EXPECT_EQ(SlotPinCacheEncrypt(1, good.data(), 4, out, &length), kNotCached);
    Bytes plain;
    EXPECT_EQ(Decrypt(1, Bytes(8, 0), &plain), kNotCached);
    struct stat after {};
    ASSERT_EQ(lstat(SecretPath().c_str(), &after), 0);
    // The same inode shows the entry was not replaced; mode and owner show it was not repaired in
    // place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // Only the first case makes this file, and the dangling link after it needs it gone. Elsewhere
    // the call finds nothing.
    std::remove(elsewhere.c_str());
    // unlink does not remove folders. The path must be free again before the next case plants its
    // own entry.
    if (S_ISDIR(after.st_mode))
      rmdir(SecretPath().c_str());
    else
      unlink(SecretPath().c_str());
  }
}

TEST_F(SlotPinCacheTest, DeadlinesByTheSecondOfTheTickClock) {
  SlotSetTickSource(&ScriptedTick);
  // 1,000,999 ms divided by 1000 rounds down to 1000, so a deadline of 30 seconds lands on 1030.
  g_tick = 1000u * 1000 + 999;  // second 1000
  EXPECT_EQ(SlotDeadlineSet(0), 0u);
  EXPECT_EQ(SlotDeadlineSet(30), 1030u);
  EXPECT_EQ(SlotDeadlineExpired(0), 0u);
  EXPECT_EQ(SlotDeadlineExpired(1000), 0u);  // the same second: not yet
  EXPECT_EQ(SlotDeadlineExpired(999), 1u);   // one less: expired
  EXPECT_EQ(SlotDeadlineExpired(1001), 0u);
  // The u64 keeps the product from wrapping at 32 bits. The clock then stands near the last 32-bit
  // second, where a deadline of 0 taken as a time would be long past.
  g_tick = u64{0xFFFFFFF0} * 1000;
  EXPECT_EQ(SlotDeadlineExpired(0), 0u);  // 0 never expires
}

}  // namespace
