/*
 * Looks up classes and types in the static model tables and puts those tables to work on a
 * finished document, first to write its MetaDictionary and then to find required properties that
 * are absent. The writer gathers in a MetaClosure every class and type reachable from the objects
 * present, and adds definition objects only when no lookup came up empty. Definitions refer to one
 * another by AUID bytes, so the set must be closed before the first one is written. A failure
 * returns false through Fail, and definitions added before it stay in the document.
 */
#include "export/aaf/AAFModel.h"

#include "export/aaf/AAFText.h"

#include <cstring>
#include <set>

// [SECTION] Lookups
// [SECTION] MetaDictionary
// [SECTION] Required properties

// [SECTION] Lookups

const AAFClassModel* AAFFindClass(const char* name)
{
    // The result points into the table itself. MetaClosure tells classes apart by address, so
    // returning a copy here would break its duplicate check.
    for (const AAFClassModel& c : AAFClassTable())
        if (std::strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

const AAFClassModel* AAFFindClass(const AAFAuid& id)
{
    // Parsed once, on the first call, under the language's thread-safe initialisation of local
    // statics. Entry i belongs to table entry i, so the table must keep its order and size after
    // that.
    static const std::vector<AAFAuid> ids = [] {
        std::vector<AAFAuid> v;
        for (const AAFClassModel& c : AAFClassTable())
            v.push_back(AAFAuidFromText(c.id));
        return v;
    }();
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == id)
            return &AAFClassTable()[i];
    return nullptr;
}

const AAFTypeModel* AAFFindType(const AAFAuid& id)
{
    // Same parallel list as for classes: the index found here is used directly on the type table.
    static const std::vector<AAFAuid> ids = [] {
        std::vector<AAFAuid> v;
        for (const AAFTypeModel& t : AAFTypeTable())
            v.push_back(AAFAuidFromText(t.id));
        return v;
    }();
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == id)
            return &AAFTypeTable()[i];
    return nullptr;
}

AAFAuid AAFClassId(const char* name)
{
    const AAFClassModel* c = AAFFindClass(name);
    // An unknown name gives the nil AUID instead of an error, so a misspelt class name is not
    // reported at this point.
    return c ? AAFAuidFromText(c->id) : AAFAuid{};
}

// [SECTION] MetaDictionary

namespace {

constexpr uint16_t kPidClassDefinitions = 0x0003;
constexpr uint16_t kPidTypeDefinitions = 0x0004;
// Key property of the class, type and property definitions alike. Weak references to a definition
// hold this value.
constexpr uint16_t kPidMetaIdentification = 0x0005;
constexpr uint16_t kPidMetaName = 0x0006;
constexpr uint16_t kPidParentClass = 0x0008;
constexpr uint16_t kPidIsConcrete = 0x000A;
constexpr uint16_t kPidPropertyType = 0x000B;
constexpr uint16_t kPidIsOptional = 0x000C;
constexpr uint16_t kPidLocalIdentification = 0x000D;
constexpr uint16_t kPidIsUniqueIdentifier = 0x000E;
// Sits on parameter definitions that are already in the document. It is read to find the types
// they use, not written here.
constexpr uint16_t kPidParameterDefinitionType = 0x1F01;
// Compared as text with the type strings of the table, so it must be spelled exactly as there,
// letter case included.
constexpr const char* kIndirectType = "04100300-0000-0000-060e-2b3401040101";

std::vector<uint8_t> KeyOf(const char* auidText)
{
    // The byte form in which sets and weak references hold their keys. Going through the parsed
    // AUID makes two spellings of one id give the same key.
    const auto b = AAFAuidBytes(AAFAuidFromText(auidText));
    return {b.begin(), b.end()};
}

bool Fail(std::string* error, const std::string& message)
{
    // The return value is false in every case, so that callers can report and leave in one
    // statement. A null `error` drops the message.
    if (error)
        *error = message;
    return false;
}

const char* TypeClassName(AAFTypeKind kind)
{
    // Without a default case, a compiler that warns about switches points at this spot when a kind
    // is added.
    switch (kind) {
    case AAFTypeKind::Integer: return "TypeDefinitionInteger";
    case AAFTypeKind::Character: return "TypeDefinitionCharacter";
    case AAFTypeKind::String: return "TypeDefinitionString";
    case AAFTypeKind::Record: return "TypeDefinitionRecord";
    case AAFTypeKind::Enumeration: return "TypeDefinitionEnumeration";
    case AAFTypeKind::ExtendibleEnumeration: return "TypeDefinitionExtendibleEnumeration";
    case AAFTypeKind::FixedArray: return "TypeDefinitionFixedArray";
    case AAFTypeKind::VariableArray: return "TypeDefinitionVariableArray";
    case AAFTypeKind::Set: return "TypeDefinitionSet";
    case AAFTypeKind::StrongReference: return "TypeDefinitionStrongObjectReference";
    case AAFTypeKind::WeakReference: return "TypeDefinitionWeakObjectReference";
    case AAFTypeKind::Rename: return "TypeDefinitionRename";
    case AAFTypeKind::Indirect: return "TypeDefinitionIndirect";
    case AAFTypeKind::Opaque: return "TypeDefinitionOpaque";
    case AAFTypeKind::Stream: return "TypeDefinitionStream";
    }
    return "";
}

bool IsReferenceKind(AAFTypeKind kind)
{
    // Decides how `element` is read: for these two kinds it is the id of a class, for the others
    // the id of a type or empty.
    return kind == AAFTypeKind::StrongReference || kind == AAFTypeKind::WeakReference;
}

// The classes and types a MetaDictionary lists: everything reachable from the seeds through parents,
// property types, member, element and renamed types, and the classes reference types name.
struct MetaClosure {
    // In order of discovery, which is also the order of writing. A class comes before the parents
    // it pulls in.
    std::vector<const AAFClassModel*> classes;
    std::vector<const AAFTypeModel*> types;
    // Addresses of table entries, classes and types in one set; no two entries share an address.
    std::set<const void*> seen;
    // Keeps the first name that was not found. The walk goes on after it, and the writer checks
    // this once at the end.
    std::string missing;

    void AddClass(const AAFClassModel* c, const char* what)
    {
        if (!c) {
            if (missing.empty())
                missing = std::string("no class definition for ") + what;
            return;
        }
        // Marking the entry before following its references is what ends the recursion: a class
        // can have a property whose type refers back to that same class.
        if (!seen.insert(c).second)
            return;
        classes.push_back(c);
        if (*c->parent)
            AddClass(AAFFindClass(c->parent), c->parent);
        for (const AAFPropertyModel& p : c->properties)
            AddType(AAFFindType(AAFAuidFromText(p.type)), p.type);
    }

    void AddType(const AAFTypeModel* t, const char* what)
    {
        if (!t) {
            if (missing.empty())
                missing = std::string("no type definition for ") + what;
            return;
        }
        if (!seen.insert(t).second)
            return;
        types.push_back(t);
        // The definition of a type is itself an object, for example of class
        // TypeDefinitionInteger, so that class needs a definition too.
        AddClass(AAFFindClass(TypeClassName(t->kind)), TypeClassName(t->kind));
        if (IsReferenceKind(t->kind))
            AddClass(AAFFindClass(AAFAuidFromText(t->element)), t->element);
        else if (*t->element)
            AddType(AAFFindType(AAFAuidFromText(t->element)), t->element);
        // Only a record's items carry type ids. The ids of an extendible enumeration are its
        // values, and those of a weak reference are property ids, so following them would report
        // missing types.
        if (t->kind == AAFTypeKind::Record)
            for (const AAFTypeItem& member : t->items)
                AddType(AAFFindType(AAFAuidFromText(member.id)), member.id);
    }
};

const AAFPropertyModel* FindPropertyModel(const AAFClassModel* c, uint16_t pid)
{
    // Starts at the class itself and climbs to the root class, so inherited properties are found
    // as well.
    for (; c; c = *c->parent ? AAFFindClass(c->parent) : nullptr)
        for (const AAFPropertyModel& p : c->properties)
            if (p.pid == pid)
                return &p;
    return nullptr;
}

const AAFTypeModel* TypeWithKey(const std::vector<uint8_t>& key)
{
    // Compares bytes because the document stores the id that way. A key of another length matches
    // nothing and gives null, which the closure records as missing.
    for (const AAFTypeModel& t : AAFTypeTable())
        if (KeyOf(t.id) == key)
            return &t;
    return nullptr;
}

// Names as a string array: each name as zero-terminated UTF-16LE, one after another.
std::vector<uint8_t> StringArrayBytes(const std::vector<AAFTypeItem>& items)
{
    std::vector<uint8_t> out;
    for (const AAFTypeItem& item : items)
        for (char16_t c : Utf8ToAAFString(item.name)) {  // the terminating zero included
            // Low byte first. The names "A" and "B" become 41 00 00 00 42 00 00 00, and the zeros
            // are the only separators.
            out.push_back(static_cast<uint8_t>(c & 0xFF));
            out.push_back(static_cast<uint8_t>(c >> 8));
        }
    return out;
}

std::vector<uint8_t> AuidArrayBytes(const std::vector<AAFTypeItem>& items)
{
    std::vector<uint8_t> out;
    for (const AAFTypeItem& item : items) {
        const auto key = KeyOf(item.id);
        out.insert(out.end(), key.begin(), key.end());
    }
    return out;
}

std::vector<uint8_t> Int64ArrayBytes(const std::vector<AAFTypeItem>& items)
{
    std::vector<uint8_t> out;
    // The cast to unsigned makes the shifts work on the plain bit pattern: -1 becomes eight FF
    // bytes, and 258 becomes 02 01 followed by six zeros.
    for (const AAFTypeItem& item : items)
        for (int i = 0; i < 8; ++i)
            out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(item.value) >> (8 * i)));
    return out;
}

bool SetWeakVector(AAFDocument& document, AAFObject* object, uint16_t pid, const char* name,
                   const std::vector<uint16_t>& targetPath, const std::vector<AAFTypeItem>& items)
{
    // Refuses a null object, and also a second property under a pid the object already has.
    if (!object || object->Find(pid))
        return false;
    AAFProperty p;
    p.pid = pid;
    p.form = AAFForm::WeakVector;
    p.name = name;
    p.tag = AAFWeakTarget(document, targetPath);
    p.keyPid = kPidMetaIdentification;
    // The keys follow the order of the items. For a record, StringArrayBytes walks the same items,
    // so name i and member type i belong together.
    for (const AAFTypeItem& item : items)
        p.keys.push_back(KeyOf(item.id));
    object->properties.push_back(std::move(p));
    return true;
}

// The pids to follow from the root: the MetaDictionary first, then the set inside it that holds
// the targets.
const std::vector<uint16_t> kClassesPath = {0x0001, kPidClassDefinitions};
const std::vector<uint16_t> kTypesPath = {0x0001, kPidTypeDefinitions};

bool WriteClass(AAFDocument& document, AAFObject* metaDictionary, const AAFClassModel& c)
{
    AAFObject* def = AAFNewObject(document, AAFClassId("ClassDefinition"));
    // Serves as the key in the ClassDefinitions set and, for a root class, as the parent. The
    // parent lookup below is dereferenced unchecked, so `c` must come from a closure with nothing
    // missing, where each parent was found.
    const auto key = KeyOf(c.id);
    // A root class names itself as its parent.
    bool ok = AAFSetAuid(def, kPidMetaIdentification, AAFAuidFromText(c.id)) && AAFSetString(def, kPidMetaName, c.name) &&
              AAFSetWeak(document, def, kPidParentClass, kClassesPath, kPidMetaIdentification,
                         *c.parent ? KeyOf(AAFFindClass(c.parent)->id) : key) &&
              AAFSetUInt8(def, kPidIsConcrete, c.concrete ? 1 : 0);
    // The unique flag is written only when it is set; a property definition without it is not the
    // identifying one.
    for (const AAFPropertyModel& p : c.properties) {
        AAFObject* pd = AAFNewObject(document, AAFClassId("PropertyDefinition"));
        ok = ok && AAFSetAuid(pd, kPidMetaIdentification, AAFAuidFromText(p.id)) &&
             AAFSetString(pd, kPidMetaName, p.name) && AAFSetAuid(pd, kPidPropertyType, AAFAuidFromText(p.type)) &&
             AAFSetUInt8(pd, kPidIsOptional, p.optional ? 1 : 0) && AAFSetUInt16(pd, kPidLocalIdentification, p.pid) &&
             (!p.unique || AAFSetUInt8(pd, kPidIsUniqueIdentifier, 1)) &&
             AAFInsertStrongSet(def, 0x0009, "Properties", pd, kPidMetaIdentification, KeyOf(p.id));
    }
    return ok && AAFInsertStrongSet(metaDictionary, kPidClassDefinitions, "ClassDefinitions", def,
                                    kPidMetaIdentification, key);
}

bool WriteType(AAFDocument& document, AAFObject* metaDictionary, const AAFTypeModel& t)
{
    AAFObject* def = AAFNewObject(document, AAFClassId(TypeClassName(t.kind)));
    bool ok = AAFSetAuid(def, kPidMetaIdentification, AAFAuidFromText(t.id)) && AAFSetString(def, kPidMetaName, t.name);
    // This and `weakClass` both take their key from `element` and differ only in the set they aim
    // at. Using the wrong one would leave a reference that finds no target.
    const auto weakType = [&](uint16_t pid) {
        return AAFSetWeak(document, def, pid, kTypesPath, kPidMetaIdentification, KeyOf(t.element));
    };
    const auto weakClass = [&](uint16_t pid) {
        return AAFSetWeak(document, def, pid, kClassesPath, kPidMetaIdentification, KeyOf(t.element));
    };
    const auto bytes = [&](uint16_t pid, const std::vector<uint8_t>& value) {
        return AAFSetBytes(def, pid, value.data(), value.size());
    };
    switch (t.kind) {
    case AAFTypeKind::Integer:
        // For an integer, `count` is the size in bytes, not a number of elements.
        ok = ok && AAFSetUInt8(def, 0x000F, static_cast<uint8_t>(t.count)) && AAFSetUInt8(def, 0x0010, t.isSigned ? 1 : 0);
        break;
    case AAFTypeKind::StrongReference: ok = ok && weakClass(0x0011); break;
    case AAFTypeKind::WeakReference: ok = ok && weakClass(0x0012) && bytes(0x0013, AuidArrayBytes(t.items)); break;
    // Names and values are two parallel arrays, so both must be built from the same items in the
    // same order.
    case AAFTypeKind::Enumeration:
        ok = ok && weakType(0x0014) && bytes(0x0015, StringArrayBytes(t.items)) &&
             bytes(0x0016, Int64ArrayBytes(t.items));
        break;
    case AAFTypeKind::FixedArray: ok = ok && weakType(0x0017) && AAFSetUInt32(def, 0x0018, t.count); break;
    case AAFTypeKind::VariableArray: ok = ok && weakType(0x0019); break;
    case AAFTypeKind::Set: ok = ok && weakType(0x001A); break;
    case AAFTypeKind::String: ok = ok && weakType(0x001B); break;
    case AAFTypeKind::Record:
        ok = ok && SetWeakVector(document, def, 0x001C, "MemberTypes", kTypesPath, t.items) &&
             bytes(0x001D, StringArrayBytes(t.items));
        break;
    case AAFTypeKind::Rename: ok = ok && weakType(0x001E); break;
    case AAFTypeKind::ExtendibleEnumeration:
        ok = ok && bytes(0x001F, StringArrayBytes(t.items)) && bytes(0x0020, AuidArrayBytes(t.items));
        break;
    // These kinds have nothing to add to their id and name.
    case AAFTypeKind::Character:
    case AAFTypeKind::Indirect:
    case AAFTypeKind::Opaque:
    case AAFTypeKind::Stream: break;
    }
    return ok && AAFInsertStrongSet(metaDictionary, kPidTypeDefinitions, "TypeDefinitions", def, kPidMetaIdentification,
                                    KeyOf(t.id));
}

}  // namespace

bool AAFWriteMetaDictionary(AAFDocument& document, AAFObject* metaDictionary, std::string* error)
{
    if (!metaDictionary)
        return Fail(error, "no MetaDictionary object");
    MetaClosure closure;
    // The MetaDictionary's own objects: itself, its class and property definitions (type definitions
    // join through the types they define).
    for (const char* meta : {"MetaDictionary", "ClassDefinition", "PropertyDefinition"})
        closure.AddClass(AAFFindClass(meta), meta);
    // The scan covers the objects present now. The definition objects created later need no scan,
    // since their classes are in the closure already: the seeds above, and the class AddType adds
    // for each kind of type.
    const size_t objectCount = document.objects.size();
    for (size_t i = 0; i < objectCount; ++i) {
        const AAFObject& object = document.objects[i];
        if (&object == document.root)
            continue;
        const AAFClassModel* c = AAFFindClass(object.classId);
        if (!c)
            return Fail(error, "an object's class is not in the model");
        closure.AddClass(c, c->name);
        for (const AAFProperty& p : object.properties) {
            // A parameter definition's type, and the type an indirect value carries.
            if (p.pid == kPidParameterDefinitionType && p.form == AAFForm::WeakRef && !p.keys.empty()) {
                closure.AddType(TypeWithKey(p.keys.front()), "a parameter definition's type");
            } else if (p.form == AAFForm::Data && p.data.size() >= 17) {
                // An indirect value starts with one byte, then the 16-byte id of its type at
                // offsets 1 to 16, then the value. That is why shorter data is passed over.
                const AAFPropertyModel* model = FindPropertyModel(c, p.pid);
                if (model && std::strcmp(model->type, kIndirectType) == 0)
                    closure.AddType(TypeWithKey({p.data.begin() + 1, p.data.begin() + 17}), "an indirect value's type");
            }
        }
    }
    // Tested before the first write, so a gap in the tables leaves the MetaDictionary without any
    // definitions.
    if (!closure.missing.empty())
        return Fail(error, closure.missing);
    // A class is written before its parent, so the weak reference to the parent is set while its
    // target is not yet in the set. Only the finished MetaDictionary resolves.
    for (const AAFClassModel* c : closure.classes)
        if (!WriteClass(document, metaDictionary, *c))
            return Fail(error, std::string("cannot write the class definition of ") + c->name);
    for (const AAFTypeModel* t : closure.types)
        if (!WriteType(document, metaDictionary, *t))
            return Fail(error, std::string("cannot write the type definition of ") + t->name);
    return true;
}

// [SECTION] Required properties

bool AAFCheckRequiredProperties(const AAFDocument& document, std::string* error)
{
    for (const AAFObject& object : document.objects) {
        if (&object == document.root)
            continue;
        const AAFClassModel* c = AAFFindClass(object.classId);
        if (!c)
            return Fail(error, "an object's class is not in the model");
        // Walks up to the root class. The message names the object's own class even when an
        // ancestor declares the property.
        for (const AAFClassModel* k = c; k; k = *k->parent ? AAFFindClass(k->parent) : nullptr) {
            for (const AAFPropertyModel& p : k->properties) {
                if (p.optional || p.pid == 0x0101)
                    continue;
                // Tests presence only; the value is not looked at. The first gap ends the check.
                if (!object.Find(p.pid))
                    return Fail(error, std::string(c->name) + " lacks its " + p.name);
            }
        }
    }
    return true;
}
