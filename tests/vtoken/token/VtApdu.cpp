// ISO 7816-4 APDU coding of the virtual token.
#include "VtApdu.h"

namespace vt {

// Converts command and response APDUs between raw bytes and the structs, keeping no state between
// calls. ParseApdu tells the cases apart by the number of bytes after the four header bytes and by
// whether the first of them is zero, and it accepts only lengths that match exactly. BuildApdu
// goes the other way and moves to the extended form by itself when the data or the expected length
// needs it.
std::vector<uint8_t> VtResponse::Bytes() const {
  std::vector<uint8_t> out = data;
  out.push_back(static_cast<uint8_t>(sw >> 8));
  out.push_back(static_cast<uint8_t>(sw));
  return out;
}

bool ParseApdu(const std::vector<uint8_t>& b, VtApdu* apdu) {
  if (!apdu || b.size() < 4) return false;
  *apdu = VtApdu();
  apdu->cla = b[0];
  apdu->ins = b[1];
  apdu->p1 = b[2];
  apdu->p2 = b[3];
  const std::size_t body = b.size() - 4;
  if (body == 0) return true;  // case 1
  if (body == 1) {             // case 2 short
    apdu->hasLe = true;
    apdu->le = b[4] ? b[4] : 256;
    return true;
  }
  if (b[4] != 0) {  // short cases 3 and 4
    const std::size_t lc = b[4];
    // With lc = 2 a body of 3 bytes has no Le and one of 4 ends in Le; any other size is refused.
    if (body == 1 + lc || body == 2 + lc) {
      apdu->data.assign(b.begin() + 5, b.begin() + 5 + static_cast<long>(lc));
      if (body == 2 + lc) {
        apdu->hasLe = true;
        apdu->le = b[5 + lc] ? b[5 + lc] : 256;
      }
      return true;
    }
    return false;
  }
  // Extended forms begin with a zero byte.
  apdu->extended = true;
  // Tested before the data forms, because here the two bytes after the zero are Le, not Lc: 00 01
  // 00 asks for 256 bytes.
  if (body == 3) {  // case 2 extended
    const uint32_t le = (static_cast<uint32_t>(b[5]) << 8) | b[6];
    apdu->hasLe = true;
    apdu->le = le ? le : 65536;
    return true;
  }
  // Keeps the read of b[6] below inside the buffer when the body has only 2 bytes.
  if (body < 4) return false;
  const std::size_t lc = (static_cast<std::size_t>(b[5]) << 8) | b[6];
  if (lc == 0) return false;
  if (body != 3 + lc && body != 5 + lc) return false;
  apdu->data.assign(b.begin() + 7, b.begin() + 7 + static_cast<long>(lc));
  if (body == 5 + lc) {
    const uint32_t le = (static_cast<uint32_t>(b[7 + lc]) << 8) | b[8 + lc];
    apdu->hasLe = true;
    apdu->le = le ? le : 65536;
  }
  return true;
}

std::vector<uint8_t> BuildApdu(const VtApdu& a) {
  std::vector<uint8_t> out = {a.cla, a.ins, a.p1, a.p2};
  // The short form cannot carry more than 255 data bytes or an le above 256. An le of 256 still
  // fits, since its low byte 00 reads back as 256.
  const bool extended = a.extended || a.data.size() > 255 || a.le > 256;
  if (!a.data.empty()) {
    if (extended) {
      out.insert(out.end(), {0, static_cast<uint8_t>(a.data.size() >> 8),
                             static_cast<uint8_t>(a.data.size())});
    } else {
      out.push_back(static_cast<uint8_t>(a.data.size()));
    }
    out.insert(out.end(), a.data.begin(), a.data.end());
  }
  if (a.hasLe) {
    if (extended) {
      // The zero that marks the extended form was already written in front of Lc when there is
      // data.
      if (a.data.empty()) out.push_back(0);
      out.push_back(static_cast<uint8_t>(a.le >> 8));
      out.push_back(static_cast<uint8_t>(a.le));
    } else {
      out.push_back(static_cast<uint8_t>(a.le));
    }
  }
  return out;
}

bool ParseResponse(const std::vector<uint8_t>& bytes, VtResponse* response) {
  if (!response || bytes.size() < 2) return false;
  response->data.assign(bytes.begin(), bytes.end() - 2);
  response->sw = static_cast<uint16_t>((bytes[bytes.size() - 2] << 8) | bytes.back());
  return true;
}

}  // namespace vt
