/*
 * Builds a tree of AAF objects in memory and writes it in one pass as a compound file through
 * libgsf. Data setters end in AAFSetBytes, while reference setters add properties through
 * NewProperty or Collection, so one object holds a pid at most once. Weak references name their
 * target by a path tag, which is an index into the document's weakTargets table, shared by the
 * whole document. SaveAAFDocument then lets Writer walk the strong references from the root,
 * writing one storage per object, and adds the path table after the tree, so the objects and
 * references must all be set before it runs. The file kind is patched into the header last, once
 * libgsf and stdio have finished with the file.
 */
#include "export/aaf/AAFDocument.h"

#include "export/aaf/AAFText.h"

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

// [SECTION] AUIDs
// [SECTION] Objects and properties
// [SECTION] Writing the compound file

// [SECTION] AUIDs

namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for any other character, which the caller
// takes as malformed text.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Appends the low `bytes` bytes of `value`, least significant first, and drops the higher bits:
// 0x1234 with 2 bytes gives 34 12. `bytes` may be 8 at most, the width of the shifted value.
void PutLE(std::vector<uint8_t>& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

// Collects 32 hex digits into 16 raw bytes in text order, then assembles the fields from them.
// Braces and dashes are skipped wherever they stand, so their positions are not checked.
AAFAuid AAFAuidFromText(std::string_view text)
{
    uint8_t raw[16] = {};
    int nibbles = 0;
    for (char c : text) {
        if (c == '{' || c == '}' || c == '-')
            continue;
        const int v = HexValue(c);
        // The digit limit also keeps the index nibbles / 2 inside the 16 bytes of `raw`.
        if (v < 0 || nibbles >= 32)
            return {};
        // Two digits share a byte: "2f" first leaves 0x02, then the shift and the second digit
        // make it 0x2f.
        raw[nibbles / 2] = static_cast<uint8_t>((raw[nibbles / 2] << 4) | v);
        ++nibbles;
    }
    if (nibbles != 32)
        return {};
    AAFAuid id;
    // Text has the most significant byte first, so "2f00" becomes d3 = 0x2f00. The casts to
    // uint32_t keep a first byte of 0x80 or more from being shifted into the sign bit of an int.
    id.d1 = (uint32_t(raw[0]) << 24) | (uint32_t(raw[1]) << 16) | (uint32_t(raw[2]) << 8) | raw[3];
    id.d2 = static_cast<uint16_t>((raw[4] << 8) | raw[5]);
    id.d3 = static_cast<uint16_t>((raw[6] << 8) | raw[7]);
    for (int i = 0; i < 8; ++i)
        id.d4[i] = raw[8 + i];
    return id;
}

// The one conversion to stored order for class ids, property values and the file kind: d1 =
// 0x0d010101 becomes 01 01 01 0d and d3 = 0x2f00 becomes 00 2f, while d4 keeps its order.
std::array<uint8_t, 16> AAFAuidBytes(const AAFAuid& id)
{
    std::array<uint8_t, 16> b{};
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>(id.d1 >> (8 * i));
    b[4] = static_cast<uint8_t>(id.d2);
    b[5] = static_cast<uint8_t>(id.d2 >> 8);
    b[6] = static_cast<uint8_t>(id.d3);
    b[7] = static_cast<uint8_t>(id.d3 >> 8);
    for (int i = 0; i < 8; ++i)
        b[8 + i] = id.d4[i];
    return b;
}

// [SECTION] Objects and properties

const AAFProperty* AAFObject::Find(uint16_t pid) const
{
    for (const AAFProperty& p : properties)
        if (p.pid == pid)
            return &p;
    return nullptr;
}

// The pointer leads into the `properties` vector, so adding another property to the object may
// invalidate it. Use it before the next setter call on the same object.
AAFProperty* AAFObject::Find(uint16_t pid)
{
    for (AAFProperty& p : properties)
        if (p.pid == pid)
            return &p;
    return nullptr;
}

AAFObject* AAFNewObject(AAFDocument& document, const AAFAuid& classId)
{
    // Growing a deque at its end leaves existing elements where they are. The raw pointers in
    // `root` and in the properties' `objects` depend on this; a vector would move the objects.
    AAFObject& object = document.objects.emplace_back();
    object.classId = classId;
    return &object;
}

namespace {

// A new property, or null when the object is missing or already has this pid.
AAFProperty* NewProperty(AAFObject* object, uint16_t pid, AAFForm form)
{
    if (!object || object->Find(pid))
        return nullptr;
    AAFProperty& p = object->properties.emplace_back();
    p.pid = pid;
    p.form = form;
    return &p;
}

// The collection property `pid` of the given form, declared on first use; null when the pid holds
// another form.
AAFProperty* Collection(AAFObject* object, uint16_t pid, AAFForm form, std::string_view name)
{
    if (!object)
        return nullptr;
    // On later uses the property keeps the name of its first use, and the `name` passed then is
    // ignored.
    if (AAFProperty* p = object->Find(pid))
        return p->form == form ? p : nullptr;
    AAFProperty* p = NewProperty(object, pid, form);
    p->name = std::string(name);
    return p;
}

// Compares length and content with each stored key in turn, so building a set of n elements costs
// on the order of n² comparisons.
bool KeyPresent(const AAFProperty& p, const std::vector<uint8_t>& key)
{
    for (const auto& k : p.keys)
        if (k == key)
            return true;
    return false;
}

bool SetLE(AAFObject* object, uint16_t pid, uint64_t value, int bytes)
{
    std::vector<uint8_t> b;
    PutLE(b, value, bytes);
    return AAFSetBytes(object, pid, b.data(), b.size());
}

}  // namespace

// Copies the bytes into the property, so the caller's buffer may go afterwards. The size limit and
// the refusal of a pid already set hold for every Data setter because they all end here.
bool AAFSetBytes(AAFObject* object, uint16_t pid, const void* bytes, size_t size)
{
    if (size > 0xFFFF)
        return false;  // a value's size is stored in 16 bits
    AAFProperty* p = NewProperty(object, pid, AAFForm::Data);
    if (!p)
        return false;
    const auto* b = static_cast<const uint8_t*>(bytes);
    p->data.assign(b, b + size);
    return true;
}

bool AAFSetUInt8(AAFObject* object, uint16_t pid, uint8_t value) { return SetLE(object, pid, value, 1); }
// The signed setters cast to the unsigned type of the same width first, which keeps the two's
// complement pattern: -2 is stored as FE FF.
bool AAFSetInt16(AAFObject* object, uint16_t pid, int16_t value) { return SetLE(object, pid, uint16_t(value), 2); }
bool AAFSetUInt16(AAFObject* object, uint16_t pid, uint16_t value) { return SetLE(object, pid, value, 2); }
bool AAFSetInt32(AAFObject* object, uint16_t pid, int32_t value) { return SetLE(object, pid, uint32_t(value), 4); }
bool AAFSetUInt32(AAFObject* object, uint16_t pid, uint32_t value) { return SetLE(object, pid, value, 4); }
bool AAFSetInt64(AAFObject* object, uint16_t pid, int64_t value) { return SetLE(object, pid, uint64_t(value), 8); }

// Numerator first, then denominator: 48000/1 gives 80 BB 00 00 01 00 00 00. A zero denominator is
// stored as given.
std::vector<uint8_t> AAFRationalBytes(int32_t numerator, int32_t denominator)
{
    std::vector<uint8_t> b;
    PutLE(b, uint32_t(numerator), 4);
    PutLE(b, uint32_t(denominator), 4);
    return b;
}

bool AAFSetRational(AAFObject* object, uint16_t pid, int32_t numerator, int32_t denominator)
{
    const auto b = AAFRationalBytes(numerator, denominator);
    return AAFSetBytes(object, pid, b.data(), b.size());
}

bool AAFSetAuid(AAFObject* object, uint16_t pid, const AAFAuid& value)
{
    const auto b = AAFAuidBytes(value);
    return AAFSetBytes(object, pid, b.data(), b.size());
}

// Stores exactly the UTF-16 units the conversion returns, two bytes each, and adds no terminator
// of its own. The 16-bit size limit allows 32767 units; a longer text is refused, not cut.
bool AAFSetString(AAFObject* object, uint16_t pid, std::string_view utf8)
{
    const std::u16string s = Utf8ToAAFString(utf8);
    std::vector<uint8_t> b;
    b.reserve(s.size() * 2);
    for (char16_t c : s)
        PutLE(b, c, 2);
    return AAFSetBytes(object, pid, b.data(), b.size());
}

std::vector<uint8_t> AAFIndirectBytes(const AAFAuid& type, const std::vector<uint8_t>& value)
{
    std::vector<uint8_t> b;
    // 17 is the byte-order mark plus the 16 bytes of the type's AUID.
    b.reserve(17 + value.size());
    b.push_back(0x4C);
    const auto id = AAFAuidBytes(type);
    b.insert(b.end(), id.begin(), id.end());
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

std::vector<uint8_t> AAFTimeStampNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    std::vector<uint8_t> b;
    // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
    PutLE(b, uint16_t(utc.tm_year + 1900), 2);
    b.push_back(static_cast<uint8_t>(utc.tm_mon + 1));
    b.push_back(static_cast<uint8_t>(utc.tm_mday));
    b.push_back(static_cast<uint8_t>(utc.tm_hour));
    b.push_back(static_cast<uint8_t>(utc.tm_min));
    // tm_sec can be 60 in a leap second; it is stored as 59 to stay within an ordinary minute.
    b.push_back(static_cast<uint8_t>(utc.tm_sec > 59 ? 59 : utc.tm_sec));
    // Nanoseconds to hundredths, 0 to 99: 250000000 gives 25.
    b.push_back(static_cast<uint8_t>(now.tv_nsec / 10000000));
    return b;
}

bool AAFSetStrong(AAFObject* object, uint16_t pid, std::string_view name, AAFObject* child)
{
    // The child is checked before the property is made. A StrongRef property therefore always
    // holds one object, which Writer::Contents relies on when it takes objects.front().
    if (!child)
        return false;
    AAFProperty* p = NewProperty(object, pid, AAFForm::StrongRef);
    if (!p)
        return false;
    p->name = std::string(name);
    p->objects.push_back(child);
    return true;
}

// The order of calls is the element order in the file. The same child appended twice is not
// refused and would be written as two storages.
bool AAFAppendStrong(AAFObject* object, uint16_t pid, std::string_view name, AAFObject* child)
{
    if (!child)
        return false;
    AAFProperty* p = Collection(object, pid, AAFForm::StrongVector, name);
    if (!p)
        return false;
    p->objects.push_back(child);
    return true;
}

bool AAFDeclareStrongVector(AAFObject* object, uint16_t pid, std::string_view name)
{
    // Also true when the vector already exists, with or without elements, so declaring after
    // appending does no harm.
    return Collection(object, pid, AAFForm::StrongVector, name) != nullptr;
}

bool AAFDeclareStrongSet(AAFObject* object, uint16_t pid, std::string_view name, uint16_t keyPid, uint8_t keySize)
{
    // A keySize of 0 in the property means that its key is not fixed yet, so it cannot be a real
    // size.
    if (keySize == 0)
        return false;
    AAFProperty* p = Collection(object, pid, AAFForm::StrongSet, name);
    // The first declaration or insertion fixes the key pid and size; a later call must repeat
    // them. A newly made property has keySize 0 and passes.
    if (!p || (p->keySize != 0 && (p->keyPid != keyPid || p->keySize != keySize)))
        return false;
    p->keyPid = keyPid;
    p->keySize = keySize;
    return true;
}

bool AAFInsertStrongSet(AAFObject* object, uint16_t pid, std::string_view name, AAFObject* child, uint16_t keyPid,
                        const std::vector<uint8_t>& key)
{
    // The key size is stored in one byte, hence the limit of 255.
    if (!child || key.empty() || key.size() > 255)
        return false;
    AAFProperty* p = Collection(object, pid, AAFForm::StrongSet, name);
    if (!p)
        return false;
    if (p->keySize != 0 && (p->keyPid != keyPid || p->keySize != key.size()))
        return false;
    if (KeyPresent(*p, key))
        return false;
    p->keyPid = keyPid;
    p->keySize = static_cast<uint8_t>(key.size());
    // `keys` and `objects` grow together, so keys[i] belongs to objects[i]. The writer pairs them
    // by index.
    p->keys.push_back(key);
    p->objects.push_back(child);
    return true;
}

// The tag is the path's position in the table: with two paths present, a new one gets tag 2. Tags
// are already stored in properties when more paths arrive, so entries may only be appended, never
// moved or removed.
uint16_t AAFWeakTarget(AAFDocument& document, const std::vector<uint16_t>& path)
{
    for (size_t i = 0; i < document.weakTargets.size(); ++i)
        if (document.weakTargets[i] == path)
            return static_cast<uint16_t>(i);
    document.weakTargets.push_back(path);
    return static_cast<uint16_t>(document.weakTargets.size() - 1);
}

bool AAFSetWeak(AAFDocument& document, AAFObject* object, uint16_t pid, const std::vector<uint16_t>& targetPath,
                uint16_t keyPid, const std::vector<uint8_t>& key)
{
    // Everything is checked before the path table is touched, so a refused call adds no path. The
    // Find here is also why the result of NewProperty needs no null check below.
    if (!object || object->Find(pid) || targetPath.empty() || key.empty() || key.size() > 255)
        return false;
    const uint16_t tag = AAFWeakTarget(document, targetPath);
    AAFProperty* p = NewProperty(object, pid, AAFForm::WeakRef);
    // Tag, key pid, key size and key make up the whole stored value: 2 + 2 + 1 + 16 = 21 bytes for
    // an AUID key. The writer emits `data` as it is and does not read the separate fields set
    // below for this form.
    PutLE(p->data, tag, 2);
    PutLE(p->data, keyPid, 2);
    p->data.push_back(static_cast<uint8_t>(key.size()));
    p->data.insert(p->data.end(), key.begin(), key.end());
    p->tag = tag;
    p->keyPid = keyPid;
    p->keys.push_back(key);
    return true;
}

bool AAFInsertWeakSet(AAFDocument& document, AAFObject* object, uint16_t pid, std::string_view name,
                      const std::vector<uint16_t>& targetPath, uint16_t keyPid, const std::vector<uint8_t>& key)
{
    if (!object || targetPath.empty() || key.empty() || key.size() > 255)
        return false;
    AAFProperty* p = Collection(object, pid, AAFForm::WeakSet, name);
    if (!p)
        return false;
    const uint16_t tag = AAFWeakTarget(document, targetPath);
    // The index stream holds tag, key pid and key size once for the whole set, so every element
    // must agree with the first.
    if (!p->keys.empty() && (p->tag != tag || p->keyPid != keyPid || p->keys.front().size() != key.size()))
        return false;
    if (KeyPresent(*p, key))
        return false;
    p->tag = tag;
    p->keyPid = keyPid;
    p->keys.push_back(key);
    return true;
}

// Only the name is cut, never the pid. As pids are unique within an object, two long names that
// shorten to the same text still give different stored names.
std::string AAFStoredName(std::string_view name, uint16_t pid, bool collection)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", unsigned(pid));
    // 31 characters in all; a collection keeps 10 of them for "{ffffffff}".
    const size_t limit = collection ? 21 : 31;
    // For a collection with pid 0x4401, 21 - 1 - 4 leaves 16 characters of the name. With "-4401"
    // that makes 21, and the longest element suffix brings it to 31; " index" needs only 6 more.
    const size_t keep = limit - 1 - std::strlen(hex);
    std::string stored(name.substr(0, keep));
    stored += '-';
    stored += hex;
    return stored;
}

// [SECTION] Writing the compound file

namespace {

// Writes objects recursively: Contents calls Storage for each strongly referenced child, and
// Storage calls Contents again. The strong references must form a tree, since a cycle would never
// end and an object reached twice is written twice.
struct Writer {
    std::string error;

    bool Fail(const char* what, const std::string& name, const GError* gerror)
    {
        // The first message is kept, since it names the cause; failures that follow from it do not
        // replace it.
        if (error.empty())
            error = std::string(what) + " '" + name + "': " + (gerror && gerror->message ? gerror->message : "libgsf failed");
        return false;
    }

    bool Stream(GsfOutfile* parent, const std::string& name, const std::vector<uint8_t>& bytes)
    {
        GsfOutput* s = gsf_outfile_new_child(parent, name.c_str(), FALSE);
        if (!s)
            return Fail("cannot create stream", name, nullptr);
        // An empty stream is still created, only without a write.
        bool ok = bytes.empty() || gsf_output_write(s, bytes.size(), bytes.data());
        if (!ok)
            Fail("cannot write stream", name, gsf_output_error(s));
        // The stream is closed even after a failed write, but a close error counts only when
        // nothing failed before it.
        if (!gsf_output_close(s) && ok)
            ok = Fail("cannot close stream", name, gsf_output_error(s));
        g_object_unref(s);
        return ok;
    }

    // Widens each character to 16 bits with a zero high byte, which is right for ASCII names only,
    // and ends with a 16-bit zero: "Header-2" takes 8 × 2 + 2 = 18 bytes.
    static std::vector<uint8_t> NameBytes(const std::string& name)
    {
        std::vector<uint8_t> b;
        for (char c : name) {
            b.push_back(static_cast<uint8_t>(c));
            b.push_back(0);
        }
        b.push_back(0);
        b.push_back(0);
        return b;
    }

    // The "properties" stream and every child of `object` inside `storage`.
    bool Contents(GsfOutfile* storage, const AAFObject& object)
    {
        // All property entries come before all values in the stream, so the two parts are gathered
        // apart and joined after the loop. A reader finds a value by adding up the sizes before
        // it, so both must follow the same property order.
        std::vector<uint8_t> header;
        std::vector<uint8_t> values;
        header.push_back(0x4C);
        header.push_back(0x20);
        PutLE(header, object.properties.size(), 2);
        for (const AAFProperty& p : object.properties) {
            std::vector<uint8_t> value;
            switch (p.form) {
            case AAFForm::Data:
            case AAFForm::WeakRef:
                value = p.data;
                break;
            case AAFForm::StrongRef:
                // The value of a reference is the stored name of its child. The name and the
                // collection flag must match those used for the storages and index streams below,
                // or the reference would lead nowhere.
                value = NameBytes(AAFStoredName(p.name, p.pid, false));
                break;
            default:
                value = NameBytes(AAFStoredName(p.name, p.pid, true));
                break;
            }
            if (value.size() > 0xFFFF)
                return Fail("property value too large in", p.name, nullptr);
            PutLE(header, p.pid, 2);
            PutLE(header, static_cast<uint16_t>(p.form), 2);
            PutLE(header, value.size(), 2);
            values.insert(values.end(), value.begin(), value.end());
        }
        header.insert(header.end(), values.begin(), values.end());
        if (!Stream(storage, "properties", header))
            return false;

        for (const AAFProperty& p : object.properties) {
            if (p.form == AAFForm::StrongRef) {
                if (!Storage(storage, AAFStoredName(p.name, p.pid, false), *p.objects.front()))
                    return false;
            } else if (p.form == AAFForm::StrongVector || p.form == AAFForm::StrongSet) {
                const std::string base = AAFStoredName(p.name, p.pid, true);
                const bool set = p.form == AAFForm::StrongSet;
                const size_t n = p.objects.size();
                // A vector's index takes 12 + 4n bytes, so 20 for two elements. A set adds 3 bytes
                // of key description and, per element, a reference count and the key: two elements
                // with 16-byte keys take 15 + 2 × 24 = 63 bytes.
                std::vector<uint8_t> index;
                PutLE(index, n, 4);   // entries
                PutLE(index, n, 4);   // first free local key (keys are 0 .. n - 1)
                PutLE(index, 0xFFFFFFFFu, 4);  // last free local key: none taken back
                if (set) {
                    PutLE(index, p.keyPid, 2);
                    index.push_back(p.keySize);
                }
                for (size_t i = 0; i < n; ++i) {
                    PutLE(index, i, 4);  // local key
                    if (set) {
                        PutLE(index, 1, 4);  // reference count
                        index.insert(index.end(), p.keys[i].begin(), p.keys[i].end());
                    }
                }
                if (!Stream(storage, base + " index", index))
                    return false;
                char key[24];
                for (size_t i = 0; i < n; ++i) {
                    // The suffix is the local key from the index in hex, so element 10 is stored
                    // under "{a}".
                    std::snprintf(key, sizeof key, "{%zx}", i);
                    if (!Storage(storage, base + key, *p.objects[i]))
                        return false;
                }
            } else if (p.form == AAFForm::WeakVector || p.form == AAFForm::WeakSet) {
                std::vector<uint8_t> index;
                PutLE(index, p.keys.size(), 4);
                PutLE(index, p.tag, 2);
                PutLE(index, p.keyPid, 2);
                // Weak collections take the key size from their first key; an empty one stores 0.
                index.push_back(static_cast<uint8_t>(p.keys.empty() ? 0 : p.keys.front().size()));
                for (const auto& k : p.keys)
                    index.insert(index.end(), k.begin(), k.end());
                if (!Stream(storage, AAFStoredName(p.name, p.pid, true) + " index", index))
                    return false;
            }
        }
        return true;
    }

    // Creates the child as a directory (TRUE), gives it the object's class id and fills it. After
    // a failure it is still closed and released, so nothing leaks as the recursion unwinds.
    bool Storage(GsfOutfile* parent, const std::string& name, const AAFObject& object)
    {
        GsfOutput* child = gsf_outfile_new_child(parent, name.c_str(), TRUE);
        if (!child)
            return Fail("cannot create storage", name, nullptr);
        const auto clsid = AAFAuidBytes(object.classId);
        bool ok = gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(child), clsid.data());
        if (!ok)
            Fail("cannot set the class id of", name, nullptr);
        ok = ok && Contents(GSF_OUTFILE(child), object);
        if (!gsf_output_close(child) && ok)
            ok = Fail("cannot close storage", name, gsf_output_error(child));
        g_object_unref(child);
        return ok;
    }
};

}  // namespace

bool SaveAAFDocument(const AAFDocument& document, int fd, const std::string& name, const AAFAuid& rootClassId,
                     const AAFAuid& fileKind, std::string* error, int* errorCode)
{
    int ignored = 0;
    // Bound to a local when the caller wants no code, so the rest can assign it without a check.
    int& code = errorCode != nullptr ? *errorCode : ignored;
    code = 0;
    auto report = [&](const std::string& message, int errnoValue) {
        if (error)
            *error = message;
        code = errnoValue;
        return false;
    };
    if (!document.root)
        return report("no root object", EINVAL);

    // libgsf writes through a stream of its own on a copy of the descriptor, so it never opens a path
    // (no link is followed, no temporary file of its own is made); the caller keeps `fd`.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::FILE* file = copy >= 0 ? ::fdopen(copy, "wb") : nullptr;
    if (!file) {
        // errno is saved before close, which may change it. The copy is closed here only when
        // fdopen failed; after that the FILE owns it.
        const int e = errno;
        if (copy >= 0)
            ::close(copy);
        return report("cannot write '" + name + "': " + std::strerror(e), e);
    }
    // TRUE keeps the FILE open when the sink closes, so every path from here on must call fclose
    // itself.
    GsfOutput* sink = gsf_output_stdio_new_FILE(name.c_str(), file, TRUE);
    if (!sink) {
        std::fclose(file);
        return report("cannot write '" + name + "'", EIO);
    }
    GsfOutfile* ole = gsf_outfile_msole_new_full(sink, 512, 64);
    if (!ole) {
        g_object_unref(sink);
        std::fclose(file);
        return report("cannot start the compound file", EIO);
    }

    Writer writer;
    // The root storage is the compound file itself and does not pass through Storage, so its class
    // id is set here. The classId of document.root is not written.
    const auto rootId = AAFAuidBytes(rootClassId);
    bool ok = gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(ole), rootId.data());
    if (!ok)
        writer.error = "cannot set the root class id";
    ok = ok && writer.Contents(ole, *document.root);
    if (ok) {
        std::vector<uint8_t> table;
        table.push_back(0x4C);
        size_t pids = 0;
        // Each path counts one more for the zero that ends it. One path of two pids gives 3, and a
        // stream of 1 + 2 + 4 + 6 = 13 bytes.
        for (const auto& p : document.weakTargets)
            pids += p.size() + 1;
        PutLE(table, document.weakTargets.size(), 2);
        PutLE(table, pids, 4);
        for (const auto& p : document.weakTargets) {
            for (uint16_t pid : p)
                PutLE(table, pid, 2);
            // Zero ends a path, so no path may contain pid 0.
            PutLE(table, 0, 2);
        }
        ok = writer.Stream(ole, "referenced properties", table);
    }
    // Both closes are tried even after a failure, because the objects must be finished before they
    // are released; only the first error is reported.
    if (!gsf_output_close(GSF_OUTPUT(ole)) && ok)
        ok = writer.Fail("cannot finish", name, gsf_output_error(GSF_OUTPUT(ole)));
    if (!gsf_output_is_closed(sink) && !gsf_output_close(sink) && ok)
        ok = writer.Fail("cannot finish", name, gsf_output_error(sink));
    // The stream's own error carries the errno of a failed write (ENOSPC for a full disk).
    const GError* sinkError = gsf_output_error(sink);
    // The error belongs to the sink, so its code is copied out before the sink is released.
    int sinkCode = sinkError != nullptr && sinkError->code > 0 ? sinkError->code : 0;
    g_object_unref(ole);
    g_object_unref(sink);
    // fclose flushes what stdio still buffers, so a full disk may show only here. An earlier errno
    // from the sink takes precedence over this one.
    if (std::fclose(file) != 0) {
        if (sinkCode == 0)
            sinkCode = errno;
        if (ok)
            ok = writer.Fail("cannot finish", name, nullptr);
    }
    if (!ok)
        return report(writer.error, sinkCode != 0 ? sinkCode : EIO);

    // The file kind lives in the header's class id, which libgsf leaves zero.
    const auto kind = AAFAuidBytes(fileKind);
    // This must follow fclose, since buffered header bytes flushed later would overwrite the
    // signature. `fd` must not be in append mode: on Linux, pwrite would then add the 16 bytes at
    // the end of the file instead of at offset 8.
    const ssize_t written = ::pwrite(fd, kind.data(), kind.size(), 8);
    if (written != static_cast<ssize_t>(kind.size())) {
        // A short write sets no errno, so it is reported as a full disk.
        const int e = written < 0 ? errno : ENOSPC;
        return report("cannot write the file kind of '" + name + "': " + std::strerror(e), e);
    }
    return true;
}
