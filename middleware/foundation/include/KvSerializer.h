// Argument serializer: packs the arguments of a call into one buffer as a
// format string describes them, and unpacks them on the other side, where
// pointer arguments become guarded heap blocks that tell afterwards whether a
// callee wrote past a block or changed an input-only one.
#ifndef KV_SERIALIZER_H
#define KV_SERIALIZER_H

#include <string>
#include <vector>

#include "KvTypes.h"

// Largest output block that a record may ask the receiving side to allocate.
constexpr u32 kKvSerializerMaxBlock = 0x4000000u;

class ISerializer {
 public:
  virtual ~ISerializer() = default;
  virtual bool SetName(const char* name) = 0;
  // Items "dir,kind,size[,outSize]" separated by ';': dir is in, out or inout;
  // kind is v (address of a value), p (address of a buffer pointer) or pz (the
  // same, the buffer holding a NUL-terminated text). One argument per item.
  virtual bool Serialize(const char* format, ...) = 0;
  // Output-buffer rule: a null out answers the length; a short buffer gets
  // the length and false.
  virtual bool GetBuffer(u8* out, u32* outLen) = 0;
  virtual bool Parse(const u8* data, u32 length) = 0;
  virtual bool GetName(const char** name) = 0;
  // count destinations: the address of a pointer variable for a pointer
  // record, the address of the value for a value record. The receiver has no
  // format to size its destinations by: a value record's input size is
  // copied whole, so the buffer must come from a sender of the same call.
  virtual bool Deserialize(s32 count, ...) = 0;
  virtual bool FreeBlocks(bool* overrun, bool* changed) = 0;
  virtual u32 GetBlockSize(const void* block) = 0;
};

class CSerializer : public ISerializer {
 public:
  CSerializer();
  ~CSerializer() override;
  CSerializer(const CSerializer&) = delete;
  CSerializer& operator=(const CSerializer&) = delete;

  bool SetName(const char* name) override;
  bool Serialize(const char* format, ...) override;
  bool GetBuffer(u8* out, u32* outLen) override;
  bool Parse(const u8* data, u32 length) override;
  bool GetName(const char** name) override;
  bool Deserialize(s32 count, ...) override;
  bool FreeBlocks(bool* overrun, bool* changed) override;
  u32 GetBlockSize(const void* block) override;

 private:
  struct Block {
    u8* base;  // header, data, trailer
    u32 size;
    bool checked;
  };

  bool Reserve(u64 needed);
  void Put(const void* data, u32 n);
  void PutLength(u32 value);
  bool AppendNameRecord();
  u8* NewBlock(const u8* data, u32 dataLen, u32 size, bool checked);

  bool hasName_ = false;
  std::string name_;
  std::vector<u8> buffer_;  // its size is the capacity
  u32 used_ = 0;
  u32 parsed_ = 0;
  std::vector<Block> blocks_;
};

// A new serializer with no name and an empty buffer; the caller deletes it.
ISerializer* CreateSerializer();

#endif
