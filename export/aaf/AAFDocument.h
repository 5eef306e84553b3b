#pragma once
// A write-only AAF document: objects with their stored properties, kept in memory while a session is
// built and written in one pass as an AAF structured-storage file (a compound file written by libgsf's
// MS-OLE writer: version 3, 512-byte sectors, 64-byte mini sectors).
//
// Each object becomes a storage whose class id is the object's class AUID and which holds a "properties"
// stream: byte order 'L' (0x4C), format version 0x20, the property count, then per property its pid,
// stored form and value size, then the values. Strong references name a child storage; strong vectors and
// sets name an "<name> index" stream and element storages "<name>{<hex key>}"; weak references hold a tag
// into the root's "referenced properties" stream (a list of property paths from the root) and the key of
// the target. Storage names are "<PropertyName>-<pid hex>", cut to fit the 31-character limit of the
// compound file with room left for the element suffix.
//
// Every step that can go wrong reports it: the setters return false (and leave the object unchanged) for a
// null object, a pid set twice or an element with the wrong key size; `SaveAAFDocument` returns false with
// a message. A document belongs to one thread; nothing is shared between documents.

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

// An AUID as written in text ({d1-d2-d3-d4d4-d4d4d4d4d4d4}). Its stored form writes d1, d2 and d3
// little-endian, then the eight bytes of d4 in order, as does a compound file's class id.
struct AAFAuid {
    uint32_t d1 = 0;
    uint16_t d2 = 0;
    uint16_t d3 = 0;
    std::array<uint8_t, 8> d4{};
    bool operator==(const AAFAuid&) const = default;
};

// "0d010101-0101-2f00-060e-2b3402060101" (braces optional). Text that is not an AUID gives the nil AUID.
AAFAuid AAFAuidFromText(std::string_view text);
std::array<uint8_t, 16> AAFAuidBytes(const AAFAuid& id);

// Stored forms of a property value.
enum class AAFForm : uint16_t {
    Data = 0x82,
    StrongRef = 0x22,
    StrongVector = 0x32,
    StrongSet = 0x3A,
    WeakRef = 0x02,
    WeakVector = 0x12,
    WeakSet = 0x1A,
};

struct AAFObject;

// One stored property of an object.
struct AAFProperty {
    uint16_t pid = 0;
    AAFForm form = AAFForm::Data;
    std::string name;                            // property name; the storage and stream names derive from it
    std::vector<uint8_t> data;                   // Data: the value; WeakRef: tag, key pid, key size, key
    std::vector<AAFObject*> objects;             // strong forms: the referenced objects in order
    std::vector<std::vector<uint8_t>> keys;      // strong set and weak forms: the key of each element
    uint16_t keyPid = 0;                         // sets and weak forms: pid of the key property
    uint8_t keySize = 0;                         // strong set: size of its keys, stored even when it is empty
    uint16_t tag = 0;                            // weak vector and set: the target's referenced-property tag
};

struct AAFObject {
    AAFAuid classId;
    std::vector<AAFProperty> properties;  // in the order they were set; that is the stored order
    const AAFProperty* Find(uint16_t pid) const;
    AAFProperty* Find(uint16_t pid);
};

// The objects of one file. Objects live as long as the document; pointers to them stay valid.
struct AAFDocument {
    std::deque<AAFObject> objects;
    AAFObject* root = nullptr;                       // the root object (MetaDictionary pid 1, Header pid 2)
    std::vector<std::vector<uint16_t>> weakTargets;  // the referenced-property paths; tag = index
};

// Makes an object of class `classId` owned by the document (never null).
AAFObject* AAFNewObject(AAFDocument& document, const AAFAuid& classId);

// Data values. Integers little-endian; strings as zero-terminated UTF-16LE from UTF-8 (Utf8ToAAFString).
bool AAFSetBytes(AAFObject* object, uint16_t pid, const void* bytes, size_t size);
bool AAFSetUInt8(AAFObject* object, uint16_t pid, uint8_t value);
bool AAFSetInt16(AAFObject* object, uint16_t pid, int16_t value);
bool AAFSetUInt16(AAFObject* object, uint16_t pid, uint16_t value);
bool AAFSetInt32(AAFObject* object, uint16_t pid, int32_t value);
bool AAFSetUInt32(AAFObject* object, uint16_t pid, uint32_t value);
bool AAFSetInt64(AAFObject* object, uint16_t pid, int64_t value);
bool AAFSetRational(AAFObject* object, uint16_t pid, int32_t numerator, int32_t denominator);
bool AAFSetAuid(AAFObject* object, uint16_t pid, const AAFAuid& value);
bool AAFSetString(AAFObject* object, uint16_t pid, std::string_view utf8);

// The stored form of a Rational (two little-endian i32).
std::vector<uint8_t> AAFRationalBytes(int32_t numerator, int32_t denominator);
// An indirect value: byte order 'L', the type's AUID, then the value's stored bytes.
std::vector<uint8_t> AAFIndirectBytes(const AAFAuid& type, const std::vector<uint8_t>& value);
// A TimeStamp of the current UTC time: year (i16), month, day, hour, minute, second, 1/100 s (u8 each).
std::vector<uint8_t> AAFTimeStampNow();

// Strong references: a single child, or one more element of a vector (`name` the property's name).
bool AAFSetStrong(AAFObject* object, uint16_t pid, std::string_view name, AAFObject* child);
bool AAFAppendStrong(AAFObject* object, uint16_t pid, std::string_view name, AAFObject* child);
// Declares an empty strong vector (a required list that has no elements yet).
bool AAFDeclareStrongVector(AAFObject* object, uint16_t pid, std::string_view name);
// Declares an empty strong set whose elements are identified by their property `keyPid` of `keySize` bytes
// (a set a reader looks for, stored with its key even while it has no element).
bool AAFDeclareStrongSet(AAFObject* object, uint16_t pid, std::string_view name, uint16_t keyPid, uint8_t keySize);
// One more element of a set, identified by the value `key` of its property `keyPid`. A key already in
// the set, or a key of another pid or size than the set's, is refused.
bool AAFInsertStrongSet(AAFObject* object, uint16_t pid, std::string_view name, AAFObject* child, uint16_t keyPid,
                        const std::vector<uint8_t>& key);

// The tag of a property path from the root (added on first use).
uint16_t AAFWeakTarget(AAFDocument& document, const std::vector<uint16_t>& path);
// A weak reference to the element with key `key` (property `keyPid`) of the set at `targetPath`.
bool AAFSetWeak(AAFDocument& document, AAFObject* object, uint16_t pid, const std::vector<uint16_t>& targetPath,
                uint16_t keyPid, const std::vector<uint8_t>& key);
// One more element of a weak-reference set (a key already present is refused).
bool AAFInsertWeakSet(AAFDocument& document, AAFObject* object, uint16_t pid, std::string_view name,
                      const std::vector<uint16_t>& targetPath, uint16_t keyPid, const std::vector<uint8_t>& key);

// "<name>-<pid in hex>" cut so that it and an element suffix "{ffffffff}" fit in 31 characters when the
// property is a vector or set (`collection`), or the name alone fits otherwise.
std::string AAFStoredName(std::string_view name, uint16_t pid, bool collection);

// Writes the document into the new, empty file open for writing as `fd` (`name` is its path, for
// messages): the root storage with class id `rootClassId`, the tree of objects, and the "referenced
// properties" stream; then the file-kind signature `fileKind` into the header's class id (bytes 8-23).
// Nothing is opened by path. False with a message in `error` and the errno of the failure in `errorCode`
// (ENOSPC for a full disk; EIO when the library gave none) when anything fails; the file is then the
// caller's to remove. `fd` stays open.
bool SaveAAFDocument(const AAFDocument& document, int fd, const std::string& name, const AAFAuid& rootClassId,
                     const AAFAuid& fileKind, std::string* error, int* errorCode = nullptr);
