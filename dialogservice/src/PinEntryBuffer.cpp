// The PIN entry buffer: GtkEntryBuffer with fixed storage wiped on change.
#include "PinEntryBuffer.h"

#include <cstring>

#include "KvCore.h"

namespace {

// 32 characters of at most 4 bytes each and the NUL.
constexpr gsize kCapacity = 32 * 4 + 1;

// The parent must be the first member, as GObject casts between the two types by address. Between
// calls text[bytes] is the NUL, bytes is at most kCapacity - 1 and chars counts the UTF-8
// characters in those bytes.
struct KvPinEntryBuffer {
  GtkEntryBuffer parent;
  gchar text[kCapacity];
  gsize bytes;
  guint chars;
};
struct KvPinEntryBufferClass {
  GtkEntryBufferClass parent;
};

// Generates the type function and the parent class pointer that Finalize uses, and expects the
// init functions below under exactly these names.
G_DEFINE_TYPE(KvPinEntryBuffer, kv_pin_entry_buffer, GTK_TYPE_ENTRY_BUFFER)

KvPinEntryBuffer* Self(GtkEntryBuffer* buffer) {
  return G_TYPE_CHECK_INSTANCE_CAST(buffer, kv_pin_entry_buffer_get_type(), KvPinEntryBuffer);
}

// Hands out the internal storage, not a copy: the text changes with the next insertion or
// deletion. The byte count is optional.
const gchar* GetText(GtkEntryBuffer* buffer, gsize* bytes) {
  KvPinEntryBuffer* self = Self(buffer);
  if (bytes) *bytes = self->bytes;
  return self->text;
}

guint GetLength(GtkEntryBuffer* buffer) { return Self(buffer)->chars; }

// Positions and counts are in characters, so both are converted to byte offsets first. Inserting
// "X" at 2 into "abcd" moves two bytes from offset 2 to 3 and gives "abXcd". Returns the number of
// characters inserted, 0 for a refusal.
guint InsertText(GtkEntryBuffer* buffer, guint position, const gchar* chars, guint count) {
  KvPinEntryBuffer* self = Self(buffer);
  const gsize add = static_cast<gsize>(g_utf8_offset_to_pointer(chars, count) - chars);
  // Text that does not fit is refused whole: the entry keeps what it had.
  if (self->bytes + add >= kCapacity) return 0;
  if (position > self->chars) position = self->chars;
  const gsize at = static_cast<gsize>(g_utf8_offset_to_pointer(self->text, position) - self->text);
  // The tail moves first, or the new text would overwrite it; memmove is needed because the areas
  // can overlap.
  std::memmove(self->text + at + add, self->text + at, self->bytes - at);
  std::memcpy(self->text + at, chars, add);
  self->bytes += add;
  self->chars += count;
  // The moved tail does not include the terminator, so it is written anew.
  self->text[self->bytes] = '\0';
  // Emitted after the fields are updated, so that handlers read the new text.
  gtk_entry_buffer_emit_inserted_text(buffer, position, chars, count);
  return count;
}

// Closes the gap and wipes what lies behind the remaining text. Deleting one character at 2 from
// "abXcd" moves two bytes from offset 3 to 2, leaves 4 bytes and clears the other 125.
guint DeleteText(GtkEntryBuffer* buffer, guint position, guint count) {
  KvPinEntryBuffer* self = Self(buffer);
  if (position > self->chars) position = self->chars;
  if (position + count > self->chars) count = self->chars - position;
  if (count == 0) return 0;
  const gsize start = static_cast<gsize>(g_utf8_offset_to_pointer(self->text, position) - self->text);
  const gsize end =
      static_cast<gsize>(g_utf8_offset_to_pointer(self->text, position + count) - self->text);
  std::memmove(self->text + start, self->text + end, self->bytes - end);
  self->bytes -= end - start;
  self->chars -= count;
  // Also sets the new terminator, as the clearing starts at text[bytes].
  KvMemSafeClear(self->text + self->bytes, static_cast<u32>(kCapacity - self->bytes));
  gtk_entry_buffer_emit_deleted_text(buffer, position, count);
  return count;
}

void Finalize(GObject* object) {
  KvPinEntryBuffer* self = G_TYPE_CHECK_INSTANCE_CAST(object, kv_pin_entry_buffer_get_type(),
                                                      KvPinEntryBuffer);
  KvMemSafeClear(self->text, sizeof self->text);
  self->bytes = 0;
  self->chars = 0;
  // The parent's finalize comes last because it ends in freeing the instance.
  G_OBJECT_CLASS(kv_pin_entry_buffer_parent_class)->finalize(object);
}

void kv_pin_entry_buffer_init(KvPinEntryBuffer* self) {
  std::memset(self->text, 0, sizeof self->text);
  self->bytes = 0;
  self->chars = 0;
}

void kv_pin_entry_buffer_class_init(KvPinEntryBufferClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = Finalize;
  GtkEntryBufferClass* buffer = GTK_ENTRY_BUFFER_CLASS(klass);
  // The four methods are replaced as a set: an inherited one would work on the parent's own
  // storage instead of text.
  buffer->get_text = GetText;
  buffer->get_length = GetLength;
  buffer->insert_text = InsertText;
  buffer->delete_text = DeleteText;
}

}  // namespace

GtkEntryBuffer* KvPinEntryBufferNew() {
  return GTK_ENTRY_BUFFER(g_object_new(kv_pin_entry_buffer_get_type(), nullptr));
}
