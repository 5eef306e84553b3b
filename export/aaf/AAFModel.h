#pragma once
// The part of the AAF object model that a Quorvane session uses: the classes it writes with their
// ancestors and properties, and the type definitions its parameter definitions name. One table, with the
// identifiers, pids and types of the public AAF object specification, serves three ends: the class ids of
// the objects written, the MetaDictionary stored in every file, and the check of required properties
// before a file is saved. Read-only data; safe on any thread.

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

// Every class of the table; the order is the order of the MetaDictionary.
const std::vector<AAFClassModel>& AAFClassTable();
// The class named `name` (as in the table), or null.
const AAFClassModel* AAFFindClass(const char* name);
const AAFClassModel* AAFFindClass(const AAFAuid& id);
// The class id of the class `name`; the nil AUID for a name not in the table.
AAFAuid AAFClassId(const char* name);

// Fills `metaDictionary` with the ClassDefinitions of every class of an object in the document, each with
// its ancestors, and the TypeDefinitions of the types that definitions in the document refer to. False
// with a message for an object of a class the table lacks, or a step that fails.
bool AAFWriteMetaDictionary(AAFDocument& document, AAFObject* metaDictionary, std::string* error);

// True when every object of the document has every required property of its class and its ancestors
// (the class itself is stored as the storage's class id and is not a property). Else false with a
// message naming the class and the property.
bool AAFCheckRequiredProperties(const AAFDocument& document, std::string* error);
