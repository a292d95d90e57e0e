// X.509 distinguished names (RFC 5280 4.1.2.4) between their DER Name and the
// system's text form "type=value,type=value" in DER order, without escaping.
#include <strings.h>

#include <cstring>
#include <string>

#include "KvCore.h"
#include "KvDer.h"

namespace {

// Translates X.509 names in both directions around one table of 2.5.4 attribute types. Towards
// text, the RDNs are walked in order, each attribute is turned into "type=value" by MakeX509Name,
// and the pieces are joined with commas. Towards DER, ParseName cuts a private copy of the text in
// place, and each pair becomes a SET holding one SEQUENCE of OID and UTF-8 value. Three attribute
// kinds sit outside the table: e-mail, domain component and bare dotted OIDs, which TypePrefix and
// TypeOid handle separately and must keep in step.
struct AttrType {
  u8 arc;  // the type is 2.5.4.arc
  const char* text;
  const char* second;
  const char* longName;
};

// X.520 attribute types; names print with the text name.
const AttrType gs_pblkAttrTypes[] = {
    {3, "CN", "CN", "commonName"},
    {4, "SN", "SN", "surname"},
    {5, "SERIALNUMBER", "serialNumber", "serialNumber"},
    {6, "C", "C", "countryName"},
    {7, "L", "L", "localityName"},
    {8, "S", "ST", "stateOrProvinceName"},
    {9, "STREET", "street", "streetAddress"},
    {10, "O", "O", "organizationName"},
    {11, "OU", "OU", "organizationalUnitName"},
    {12, "T", "title", "title"},
    {13, "Description", "description", "description"},
    {14, "searchGuide", "searchGuide", "searchGuide"},
    {15, "businessCategory", "businessCategory", "businessCategory"},
    {16, "postalAddress", "postalAddress", "postalAddress"},
    {17, "PostalCode", "postalCode", "postalCode"},
    {18, "POBox", "postOfficeBox", "postOfficeBox"},
    {20, "Phone", "telephoneNumber", "telephoneNumber"},
    {42, "G", "GN", "givenName"},
    {43, "I", "initials", "initials"},
    {46, "dnQualifier", "dnQualifier", "dnQualifier"},
    {54, "dmdName", "dmdName", "dmdName"},
    {65, "pseudonym", "pseudonym", "pseudonym"},
    {72, "role", "role", "role"},
};

constexpr char kEmailOid[] = "1.2.840.113549.1.9.1";
constexpr char kDomainComponentOid[] = "0.9.2342.19200300.100.1.25";
constexpr char kOidPrefix[] = "OID.";

const AttrType* FindByArc(u8 arc) {
  for (const AttrType& row : gs_pblkAttrTypes)
    if (row.arc == arc) return &row;
  return nullptr;
}

const AttrType* FindByName(const char* name) {
  // Table names are compared case-sensitively, so "cn" is not found here, while the "E", "DC" and
  // "OID." forms in TypeOid ignore case.
  for (const AttrType& row : gs_pblkAttrTypes)
    if (!std::strcmp(name, row.second) || !std::strcmp(name, row.text) || !std::strcmp(name, row.longName))
      return &row;
  return nullptr;
}

// "NAME=" for the table's types, "E=", "DC=", else "OID.<dotted>=".
u32 TypePrefix(const BlkBerTreeTag* type, std::string& prefix) {
  // 2.5.4 encodes as two octets: 2 * 40 + 5 = 85 = 0x55, then 0x04. The third octet is the arc
  // that the table is keyed by.
  if (type->length == 3 && type->value[0] == 0x55 && type->value[1] == 0x04) {
    if (const AttrType* row = FindByArc(type->value[2])) {
      prefix = std::string(row->text) + "=";
      return KV_OK;
    }
  }
  char dotted[256];
  const u32 rv = KvDerOid2Str(type, dotted, sizeof dotted);
  if (rv != KV_OK) return rv;
  if (!strcasecmp(dotted, kEmailOid)) prefix = "E=";
  else if (!strcasecmp(dotted, kDomainComponentOid)) prefix = "DC=";
  else prefix = std::string(kOidPrefix) + dotted + "=";
  return KV_OK;
}

// The OID node of a name type, or an error for a type that is not known.
u32 TypeOid(const char* type, BlkBerTreeTag** oid) {
  if (const AttrType* row = FindByName(type)) {
    const u8 content[] = {0x55, 0x04, row->arc};
    return KvBerTreeNew(0x06, sizeof content, content, oid);
  }
  if (!strcasecmp(type, "E")) return KvDerTreeNewOid(kEmailOid, oid);
  if (!strcasecmp(type, "DC")) return KvDerTreeNewOid(kDomainComponentOid, oid);
  // Five characters means at least one after the four of "OID.", so the dotted text passed on is
  // not empty.
  if (std::strlen(type) >= 5 && !strncasecmp(type, kOidPrefix, 4)) return KvDerTreeNewOid(type + 4, oid);
  return KV_ERR_BAD_ARGUMENT;
}

// Appends the text of one RelativeDistinguishedName's attributes.
u32 AppendRdn(const BlkBerTreeTag* rdn, std::string& text) {
  // An RDN is a SET (0x31) with at least one attribute; an empty one fails the whole name.
  if (rdn->tag != 0x31 || !rdn->children) return KV_ERR_FAILED;
  std::string piece;
  for (const BlkBerTreeTag* attr = rdn->children; attr; attr = attr->next) {
    if (attr->tag != 0x30) return KV_ERR_FAILED;
    BlkBerTreeTag* parts[2] = {};
    u32 count = 2;
    u32 rv = KvBerTreeGetChildren(attr, parts, &count);
    if (rv != KV_OK) return rv;
    if (count < 2) return KV_ERR_FAILED;
    u32 len = 0;
    // The first call, without a buffer, asks for the length; the second fills a piece of that
    // size.
    rv = MakeX509Name(parts[0], parts[1], nullptr, &len);
    if (rv != KV_OK) return rv;
    piece.assign(len, '\0');
    rv = MakeX509Name(parts[0], parts[1], piece.data(), &len);
    if (rv != KV_OK) return rv;
    // The comma separates the attributes inside one RDN as well as the RDNs themselves, since text
    // is shared by the whole name. A SET of CN and OU therefore prints like two RDNs, "CN=a,OU=b".
    if (!text.empty()) text += ',';
    // Going through c_str() stops at the first NUL, so a terminator counted in len does not get
    // into the joined text.
    text.append(piece.c_str());
  }
  return KV_OK;
}

}  // namespace

extern "C" {

u32 MakeX509Name(const BlkBerTreeTag* type, const BlkBerTreeTag* value, char* out, u32* outLen) {
  if (!outLen) return KV_ERR_BAD_ARGUMENT;
  if (!type || type->tag != 0x06 || !type->value || type->length == 0) return KV_ERR_FAILED;
  std::string text;
  u32 rv = TypePrefix(type, text);
  if (rv != KV_OK) return rv;
  u32 valueLen = 0;
  rv = KvBerCopySTRING(value, 0, nullptr, &valueLen);
  if (rv != KV_OK) return rv;
  // The value is written straight behind the prefix. For "CN=" and the value "Bob", the prefix
  // takes 3 and the value 4 with its NUL, so the text grows to 7 and is cut back to 6 below.
  const size_t prefixLen = text.size();
  text.resize(prefixLen + valueLen);
  rv = KvBerCopySTRING(value, 0, reinterpret_cast<u8*>(&text[prefixLen]), &valueLen);
  if (rv != KV_OK) return rv;
  text.resize(prefixLen + valueLen - 1);  // without the NUL
  return KvGetReturnString(text.c_str(), static_cast<u32>(text.size()), out, outLen);
}

u32 KvDerTreeGetDnFromSubject(const BlkBerTreeTag* name, char* out, u32* outLen) {
  if (!name || !outLen) return KV_ERR_BAD_ARGUMENT;
  if (name->tag != 0x30 || !name->children) return KV_ERR_FAILED;
  std::string text;
  for (const BlkBerTreeTag* rdn = name->children; rdn; rdn = rdn->next) {
    const u32 rv = AppendRdn(rdn, text);
    if (rv != KV_OK) return rv;
  }
  return KvGetReturnString(text.c_str(), static_cast<u32>(text.size()), out, outLen);
}

u32 ParseName(char** cursor, char** type, char** value, u32* valueLen) {
  // An empty rest ends the parse too, so a trailing comma as in "CN=a," adds no further pair.
  if (!cursor || !*cursor || !**cursor || !type || !value || !valueLen) return KV_ERR_FAILED;
  // The first '=' splits type from value, so "CN=a=b" gives the value "a=b". Nothing is trimmed: a
  // space after a comma becomes part of the next type. The returned pointers lie in the caller's
  // buffer, which is changed and must outlive them.
  char* equals = std::strchr(*cursor, '=');
  if (!equals) {
    *value = nullptr;
    return KV_ERR_FAILED;
  }
  *equals = '\0';
  *type = *cursor;
  *value = equals + 1;
  char* comma = std::strchr(*value, ',');
  if (comma) {
    *comma = '\0';
    *cursor = comma + 1;
  } else {
    *cursor = nullptr;
  }
  *valueLen = static_cast<u32>(std::strlen(*value));
  return KV_OK;
}

u32 KvDerTreeNewSubject(const char* type, u32 valueLen, const char* value, BlkBerTreeTag** rdn) {
  if (!rdn) return KV_ERR_BAD_ARGUMENT;
  *rdn = nullptr;
  if (!type || !*type || (valueLen && !value)) return KV_ERR_BAD_ARGUMENT;
  BlkBerTreeTag* oid = nullptr;
  u32 rv = TypeOid(type, &oid);
  if (rv != KV_OK) return rv;
  BlkBerTreeTag* text = nullptr;
  rv = KvDerTreeNewUtf8(value, valueLen, &text);
  if (rv != KV_OK) {
    KvBerTreeFree(oid);
    return rv;
  }
  // oid stands for the outermost node from here on: first the OID, then the SEQUENCE, then the SET
  // that is handed out.
  rv = KvDerTreeNewParent2(0x30, &text, &oid);  // SEQUENCE { type, value }
  if (rv == KV_OK) rv = KvDerTreeNewParent(0x31, &oid);
  if (rv != KV_OK) {
    KvBerTreeFree(oid);
    KvBerTreeFree(text);
    return rv;
  }
  *rdn = oid;
  return KV_OK;
}

u32 KvDerTreeNewSubjectSequence(const char* text, u32 len, BlkBerTreeTag** name) {
  if (!name || (len && !text)) return KV_ERR_BAD_ARGUMENT;
  std::string work(text ? text : "", len);
  work.resize(std::strlen(work.c_str()));  // the text ends at its first NUL
  BlkBerTreeTag* seq = nullptr;
  u32 rv = KvDerTreeNewSequence(&seq);
  if (rv != KV_OK) return rv;
  // ParseName writes NULs into its input, which is why it gets the copy and not the caller's text.
  char* cursor = work.data();
  char *type = nullptr, *value = nullptr;
  u32 valueLen = 0;
  kvber::ChildAppender rdns(seq);  // constant time per RDN however long the text
  while (ParseName(&cursor, &type, &value, &valueLen) == KV_OK) {
    BlkBerTreeTag* rdn = nullptr;
    rv = KvDerTreeNewSubject(type, valueLen, value, &rdn);
    if (rv == KV_ERR_NO_MEMORY) break;
    // The error left in rv by a skipped type does not fail the call, as KV_ERR_NO_MEMORY alone is
    // checked after the loop. "CN=a,foo=b,O=c" gives a name with CN and O, and empty text gives an
    // empty SEQUENCE.
    if (rv != KV_OK) continue;  // unknown types are skipped
    rv = rdns.Add(rdn);
    if (rv != KV_OK) {
      KvBerTreeFree(rdn);
      break;
    }
  }
  if (rv == KV_ERR_NO_MEMORY) {
    KvBerTreeFree(seq);
    return rv;
  }
  *name = seq;
  return KV_OK;
}

}  // extern "C"
