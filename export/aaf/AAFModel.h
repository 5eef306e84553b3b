#pragma once
// The part of the AAF object model that a Quorvane session uses: every class it writes, with its ancestors
// and all their properties, and every type definition those properties use, closed over the classes and
// types they refer to in turn (AAFModelTable.cpp, with the identifiers, pids and types of the public AAF
// object model). The tables serve three ends: the class ids of the objects written, the MetaDictionary
// stored in every file, and the check of required properties before a file is saved. Read-only data; safe
// on any thread.

#include "export/aaf/AAFDocument.h"

#include <string>
#include <vector>

struct AAFPropertyModel {
    const char* name;
    uint16_t pid;
    const char* id;    // property AUID
    const char* type;  // type AUID
    bool optional;
    bool unique;       // the property that identifies the object in a set
};

struct AAFClassModel {
    const char* name;
    const char* id;
    const char* parent;  // name of the parent class; empty for a root class
    bool concrete;
    std::vector<AAFPropertyModel> properties;
};

enum class AAFTypeKind {
    Integer,
    Character,
    String,
    Record,
    Enumeration,
    ExtendibleEnumeration,
    FixedArray,
    VariableArray,
    Set,
    StrongReference,
    WeakReference,
    Rename,
    Indirect,
    Opaque,
    Stream,
};

// One named item of a type: a record member (name, member type), an enumerator (name, value), an
// extendible enumerator (name, its AUID) or a weak reference's target-set step ("", property AUID).
struct AAFTypeItem {
    const char* name;
    const char* id;
    int64_t value;
};

struct AAFTypeModel {
    const char* name;
    const char* id;
    AAFTypeKind kind;
    const char* element;  // element, renamed or enumeration base type; the class of a reference type
    uint32_t count;       // an integer's size in bytes; a fixed array's element count
    bool isSigned;
    std::vector<AAFTypeItem> items;
};

// Every class of the table; the order is the order of the MetaDictionary.
const std::vector<AAFClassModel>& AAFClassTable();
// The class named `name` (as in the table), or null.
const AAFClassModel* AAFFindClass(const char* name);
const AAFClassModel* AAFFindClass(const AAFAuid& id);
// Every type of the table.
const std::vector<AAFTypeModel>& AAFTypeTable();
const AAFTypeModel* AAFFindType(const AAFAuid& id);
// The class id of the class `name`; the nil AUID for a name not in the table.
AAFAuid AAFClassId(const char* name);

// Fills `metaDictionary` with a ClassDefinition for every class of an object in the document (the
// MetaDictionary's own definitions included), each with its ancestors and all their properties, and a
// TypeDefinition for every type those properties, the document's parameter definitions and its indirect
// values use; the classes and types that a type refers to join in turn, so that every weak reference of
// the MetaDictionary resolves inside it. False with a message for a class or type the tables lack, or a
// step that fails.
bool AAFWriteMetaDictionary(AAFDocument& document, AAFObject* metaDictionary, std::string* error);

// True when every object of the document has every required property of its class and its ancestors
// (the class itself is stored as the storage's class id and is not a property). Else false with a
// message naming the class and the property.
bool AAFCheckRequiredProperties(const AAFDocument& document, std::string* error);
