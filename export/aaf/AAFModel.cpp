#include "export/aaf/AAFModel.h"

#include <cstring>
#include <set>

// [SECTION] Types
// [SECTION] Classes
// [SECTION] MetaDictionary
// [SECTION] Required properties

// [SECTION] Types

namespace {

// Type AUIDs, all of the form {xxxxxxxx-0000-0000-060e-2b3401040101}.
constexpr const char* kUInt8 = "01010100-0000-0000-060e-2b3401040101";
constexpr const char* kUInt16 = "01010200-0000-0000-060e-2b3401040101";
constexpr const char* kUInt32 = "01010300-0000-0000-060e-2b3401040101";
constexpr const char* kInt16 = "01010600-0000-0000-060e-2b3401040101";
constexpr const char* kInt32 = "01010700-0000-0000-060e-2b3401040101";
constexpr const char* kPosition = "01012001-0000-0000-060e-2b3401040101";
constexpr const char* kLength = "01012002-0000-0000-060e-2b3401040101";
constexpr const char* kAuidType = "01030100-0000-0000-060e-2b3401040101";
constexpr const char* kMobIdType = "01030200-0000-0000-060e-2b3401040101";
constexpr const char* kBoolean = "01040100-0000-0000-060e-2b3401040101";
constexpr const char* kString = "01100200-0000-0000-060e-2b3401040101";
constexpr const char* kRational = "03010100-0000-0000-060e-2b3401040101";
constexpr const char* kProductVersion = "03010200-0000-0000-060e-2b3401040101";
constexpr const char* kVersionType = "03010300-0000-0000-060e-2b3401040101";
constexpr const char* kTimeStamp = "03010700-0000-0000-060e-2b3401040101";
constexpr const char* kDataValue = "04100100-0000-0000-060e-2b3401040101";
constexpr const char* kIndirect = "04100300-0000-0000-060e-2b3401040101";
constexpr const char* kClassDefWeak = "05010100-0000-0000-060e-2b3401040101";
constexpr const char* kDataDefWeak = "05010300-0000-0000-060e-2b3401040101";
constexpr const char* kInterpolationDefWeak = "05010500-0000-0000-060e-2b3401040101";
constexpr const char* kOperationDefWeak = "05010700-0000-0000-060e-2b3401040101";
constexpr const char* kTypeDefWeak = "05010900-0000-0000-060e-2b3401040101";
constexpr const char* kContentStorageStrong = "05020100-0000-0000-060e-2b3401040101";
constexpr const char* kDictionaryStrong = "05020200-0000-0000-060e-2b3401040101";
constexpr const char* kEssenceDescriptorStrong = "05020300-0000-0000-060e-2b3401040101";
constexpr const char* kOperationGroupStrong = "05020500-0000-0000-060e-2b3401040101";
constexpr const char* kSegmentStrong = "05020600-0000-0000-060e-2b3401040101";
constexpr const char* kParameterDefWeakSet = "05030e00-0000-0000-060e-2b3401040101";
constexpr const char* kTypeDefWeakVector = "05040200-0000-0000-060e-2b3401040101";
constexpr const char* kClassDefStrongSet = "05050100-0000-0000-060e-2b3401040101";
constexpr const char* kDataDefStrongSet = "05050400-0000-0000-060e-2b3401040101";
constexpr const char* kInterpolationDefStrongSet = "05050600-0000-0000-060e-2b3401040101";
constexpr const char* kMobStrongSet = "05050700-0000-0000-060e-2b3401040101";
constexpr const char* kOperationDefStrongSet = "05050800-0000-0000-060e-2b3401040101";
constexpr const char* kParameterDefStrongSet = "05050900-0000-0000-060e-2b3401040101";
constexpr const char* kPropertyDefStrongSet = "05050b00-0000-0000-060e-2b3401040101";
constexpr const char* kTypeDefStrongSet = "05050c00-0000-0000-060e-2b3401040101";
constexpr const char* kComponentStrongVector = "05060100-0000-0000-060e-2b3401040101";
constexpr const char* kControlPointStrongVector = "05060200-0000-0000-060e-2b3401040101";
constexpr const char* kIdentificationStrongVector = "05060300-0000-0000-060e-2b3401040101";
constexpr const char* kLocatorStrongVector = "05060400-0000-0000-060e-2b3401040101";
constexpr const char* kMobSlotStrongVector = "05060500-0000-0000-060e-2b3401040101";
constexpr const char* kSegmentStrongVector = "05060600-0000-0000-060e-2b3401040101";
constexpr const char* kParameterStrongVector = "05060a00-0000-0000-060e-2b3401040101";
constexpr const char* kStringArray = "04010500-0000-0000-060e-2b3401040101";

}  // namespace

// [SECTION] Classes

const std::vector<AAFClassModel>& AAFClassTable()
{
    // Only the properties this writer sets, and every required property, of each class.
    static const std::vector<AAFClassModel> table = {
        {"InterchangeObject", "0d010101-0101-0100-060e-2b3402060101", "", false, {
            {"ObjClass", 0x0101, "06010104-0101-0000-060e-2b3401010102", kClassDefWeak, false, false},
        }},
        {"Component", "0d010101-0101-0200-060e-2b3402060101", "InterchangeObject", false, {
            {"DataDefinition", 0x0201, "04070100-0000-0000-060e-2b3401010102", kDataDefWeak, false, false},
            {"Length", 0x0202, "07020201-0103-0000-060e-2b3401010102", kLength, true, false},
        }},
        {"Segment", "0d010101-0101-0300-060e-2b3402060101", "Component", false, {}},
        {"Event", "0d010101-0101-0600-060e-2b3402060101", "Segment", false, {
            {"Position", 0x0601, "07020103-0303-0000-060e-2b3401010102", kPosition, false, false},
            {"Comment", 0x0602, "05300404-0100-0000-060e-2b3401010102", kString, true, false},
        }},
        {"CommentMarker", "0d010101-0101-0800-060e-2b3402060101", "Event", true, {}},
        {"Filler", "0d010101-0101-0900-060e-2b3402060101", "Segment", true, {}},
        {"OperationGroup", "0d010101-0101-0a00-060e-2b3402060101", "Segment", true, {
            {"Operation", 0x0B01, "05300506-0000-0000-060e-2b3401010102", kOperationDefWeak, false, false},
            {"InputSegments", 0x0B02, "06010104-0602-0000-060e-2b3401010102", kSegmentStrongVector, true, false},
            {"Parameters", 0x0B03, "06010104-060a-0000-060e-2b3401010102", kParameterStrongVector, true, false},
        }},
        {"Sequence", "0d010101-0101-0f00-060e-2b3402060101", "Segment", true, {
            {"Components", 0x1001, "06010104-0609-0000-060e-2b3401010102", kComponentStrongVector, false, false},
        }},
        {"SourceReference", "0d010101-0101-1000-060e-2b3402060101", "Segment", false, {
            {"SourceID", 0x1101, "06010103-0100-0000-060e-2b3401010102", kMobIdType, true, false},
            {"SourceMobSlotID", 0x1102, "06010103-0200-0000-060e-2b3401010102", kUInt32, false, false},
        }},
        {"SourceClip", "0d010101-0101-1100-060e-2b3402060101", "SourceReference", true, {
            {"StartTime", 0x1201, "07020103-0104-0000-060e-2b3401010102", kPosition, true, false},
        }},
        {"Timecode", "0d010101-0101-1400-060e-2b3402060101", "Segment", true, {
            {"Start", 0x1501, "07020103-0105-0000-060e-2b3401010102", kPosition, false, false},
            {"FPS", 0x1502, "04040101-0206-0000-060e-2b3401010102", kUInt16, false, false},
            {"Drop", 0x1503, "04040101-0500-0000-060e-2b3401010101", kBoolean, false, false},
        }},
        {"Transition", "0d010101-0101-1700-060e-2b3402060101", "Component", true, {
            {"OperationGroup", 0x1801, "06010104-0205-0000-060e-2b3401010102", kOperationGroupStrong, false, false},
            {"CutPoint", 0x1802, "07020103-0106-0000-060e-2b3401010102", kPosition, false, false},
        }},
        {"ControlPoint", "0d010101-0101-1900-060e-2b3402060101", "InterchangeObject", true, {
            {"Value", 0x1A02, "0530050d-0000-0000-060e-2b3401010102", kIndirect, false, false},
            {"Time", 0x1A03, "07020103-1002-0100-060e-2b3401010102", kRational, false, false},
        }},
        {"DefinitionObject", "0d010101-0101-1a00-060e-2b3402060101", "InterchangeObject", false, {
            {"Identification", 0x1B01, "01011503-0000-0000-060e-2b3401010102", kAuidType, false, true},
            {"Name", 0x1B02, "01070102-0301-0000-060e-2b3401010102", kString, false, false},
            {"Description", 0x1B03, "03020301-0201-0000-060e-2b3401010102", kString, true, false},
        }},
        {"DataDefinition", "0d010101-0101-1b00-060e-2b3402060101", "DefinitionObject", true, {}},
        {"OperationDefinition", "0d010101-0101-1c00-060e-2b3402060101", "DefinitionObject", true, {
            {"DataDefinition", 0x1E01, "05300509-0000-0000-060e-2b3401010102", kDataDefWeak, false, false},
            {"IsTimeWarp", 0x1E02, "05300503-0000-0000-060e-2b3401010102", kBoolean, true, false},
            {"NumberInputs", 0x1E07, "05300504-0000-0000-060e-2b3401010102", kInt32, false, false},
            {"ParametersDefined", 0x1E09, "06010104-0302-0000-060e-2b3401010102", kParameterDefWeakSet, true, false},
        }},
        {"ParameterDefinition", "0d010101-0101-1d00-060e-2b3402060101", "DefinitionObject", true, {
            {"Type", 0x1F01, "06010104-0106-0000-060e-2b3401010102", kTypeDefWeak, false, false},
        }},
        {"InterpolationDefinition", "0d010101-0101-2100-060e-2b3402060101", "DefinitionObject", true, {}},
        {"Dictionary", "0d010101-0101-2200-060e-2b3402060101", "InterchangeObject", true, {
            {"OperationDefinitions", 0x2603, "06010104-0503-0000-060e-2b3401010102", kOperationDefStrongSet, true, false},
            {"ParameterDefinitions", 0x2604, "06010104-0504-0000-060e-2b3401010102", kParameterDefStrongSet, true, false},
            {"DataDefinitions", 0x2605, "06010104-0505-0000-060e-2b3401010102", kDataDefStrongSet, true, false},
            {"InterpolationDefinitions", 0x2609, "06010104-0509-0000-060e-2b3401010102", kInterpolationDefStrongSet, true, false},
        }},
        {"EssenceDescriptor", "0d010101-0101-2400-060e-2b3402060101", "InterchangeObject", false, {
            {"Locator", 0x2F01, "06010104-0603-0000-060e-2b3401010102", kLocatorStrongVector, true, false},
        }},
        {"FileDescriptor", "0d010101-0101-2500-060e-2b3402060101", "EssenceDescriptor", false, {
            {"SampleRate", 0x3001, "04060101-0000-0000-060e-2b3401010101", kRational, false, false},
            {"Length", 0x3002, "04060102-0000-0000-060e-2b3401010101", kLength, false, false},
        }},
        {"WAVEDescriptor", "0d010101-0101-2c00-060e-2b3402060101", "FileDescriptor", true, {
            {"Summary", 0x3801, "03030302-0200-0000-060e-2b3401010102", kDataValue, false, false},
        }},
        {"Locator", "0d010101-0101-3100-060e-2b3402060101", "InterchangeObject", false, {}},
        {"NetworkLocator", "0d010101-0101-3200-060e-2b3402060101", "Locator", true, {
            {"URLString", 0x4001, "01020101-0100-0000-060e-2b3401010101", kString, false, false},
        }},
        {"Mob", "0d010101-0101-3400-060e-2b3402060101", "InterchangeObject", false, {
            {"MobID", 0x4401, "01011510-0000-0000-060e-2b3401010101", kMobIdType, false, true},
            {"Name", 0x4402, "01030302-0100-0000-060e-2b3401010101", kString, true, false},
            {"Slots", 0x4403, "06010104-0605-0000-060e-2b3401010102", kMobSlotStrongVector, false, false},
            {"LastModified", 0x4404, "07020110-0205-0000-060e-2b3401010102", kTimeStamp, false, false},
            {"CreationTime", 0x4405, "07020110-0103-0000-060e-2b3401010102", kTimeStamp, false, false},
        }},
        {"CompositionMob", "0d010101-0101-3500-060e-2b3402060101", "Mob", true, {}},
        {"MasterMob", "0d010101-0101-3600-060e-2b3402060101", "Mob", true, {}},
        {"SourceMob", "0d010101-0101-3700-060e-2b3402060101", "Mob", true, {
            {"EssenceDescription", 0x4701, "06010104-0203-0000-060e-2b3401010102", kEssenceDescriptorStrong, false, false},
        }},
        {"MobSlot", "0d010101-0101-3800-060e-2b3402060101", "InterchangeObject", false, {
            {"SlotID", 0x4801, "01070101-0000-0000-060e-2b3401010102", kUInt32, false, false},
            {"SlotName", 0x4802, "01070102-0100-0000-060e-2b3401010102", kString, true, false},
            {"Segment", 0x4803, "06010104-0204-0000-060e-2b3401010102", kSegmentStrong, false, false},
        }},
        {"EventMobSlot", "0d010101-0101-3900-060e-2b3402060101", "MobSlot", true, {
            {"EditRate", 0x4901, "05300402-0000-0000-060e-2b3401010102", kRational, false, false},
        }},
        {"TimelineMobSlot", "0d010101-0101-3b00-060e-2b3402060101", "MobSlot", true, {
            {"EditRate", 0x4B01, "05300405-0000-0000-060e-2b3401010102", kRational, false, false},
            {"Origin", 0x4B02, "07020103-0103-0000-060e-2b3401010102", kPosition, false, false},
        }},
        {"Parameter", "0d010101-0101-3c00-060e-2b3402060101", "InterchangeObject", false, {
            {"Definition", 0x4C01, "06010104-0104-0000-060e-2b3401010102", kAuidType, false, false},
        }},
        {"ConstantValue", "0d010101-0101-3d00-060e-2b3402060101", "Parameter", true, {
            {"Value", 0x4D01, "05300507-0000-0000-060e-2b3401010102", kIndirect, false, false},
        }},
        {"VaryingValue", "0d010101-0101-3e00-060e-2b3402060101", "Parameter", true, {
            {"Interpolation", 0x4E01, "05300508-0000-0000-060e-2b3401010102", kInterpolationDefWeak, false, false},
            {"PointList", 0x4E02, "06010104-0606-0000-060e-2b3401010102", kControlPointStrongVector, false, false},
        }},
        {"Header", "0d010101-0101-2f00-060e-2b3402060101", "InterchangeObject", true, {
            {"ByteOrder", 0x3B01, "03010201-0200-0000-060e-2b3401010101", kInt16, false, false},
            {"LastModified", 0x3B02, "07020110-0204-0000-060e-2b3401010102", kTimeStamp, false, false},
            {"Content", 0x3B03, "06010104-0201-0000-060e-2b3401010102", kContentStorageStrong, false, false},
            {"Dictionary", 0x3B04, "06010104-0202-0000-060e-2b3401010102", kDictionaryStrong, false, false},
            {"Version", 0x3B05, "03010201-0500-0000-060e-2b3401010102", kVersionType, false, false},
            {"IdentificationList", 0x3B06, "06010104-0604-0000-060e-2b3401010102", kIdentificationStrongVector, false, false},
            {"ObjectModelVersion", 0x3B07, "03010201-0400-0000-060e-2b3401010102", kUInt32, true, false},
        }},
        {"Identification", "0d010101-0101-3000-060e-2b3402060101", "InterchangeObject", true, {
            {"CompanyName", 0x3C01, "05200701-0201-0000-060e-2b3401010102", kString, false, false},
            {"ProductName", 0x3C02, "05200701-0301-0000-060e-2b3401010102", kString, false, false},
            {"ProductVersion", 0x3C03, "05200701-0400-0000-060e-2b3401010102", kProductVersion, true, false},
            {"ProductVersionString", 0x3C04, "05200701-0501-0000-060e-2b3401010102", kString, false, false},
            {"ProductID", 0x3C05, "05200701-0700-0000-060e-2b3401010102", kAuidType, false, false},
            {"Date", 0x3C06, "07020110-0203-0000-060e-2b3401010102", kTimeStamp, false, false},
            {"ToolkitVersion", 0x3C07, "05200701-0a00-0000-060e-2b3401010102", kProductVersion, true, false},
            {"GenerationAUID", 0x3C09, "05200701-0100-0000-060e-2b3401010102", kAuidType, false, false},
        }},
        {"ContentStorage", "0d010101-0101-1800-060e-2b3402060101", "InterchangeObject", true, {
            {"Mobs", 0x1901, "06010104-0501-0000-060e-2b3401010102", kMobStrongSet, false, false},
        }},
        // The meta classes that the MetaDictionary itself is made of.
        {"MetaDefinition", "0d010101-0224-0000-060e-2b3402060101", "", false, {
            {"Identification", 0x0005, "06010107-1300-0000-060e-2b3401010102", kAuidType, false, true},
            {"Name", 0x0006, "03020401-0201-0000-060e-2b3401010102", kString, false, false},
        }},
        {"ClassDefinition", "0d010101-0201-0000-060e-2b3402060101", "MetaDefinition", true, {
            {"ParentClass", 0x0008, "06010107-0100-0000-060e-2b3401010102", kClassDefWeak, false, false},
            {"Properties", 0x0009, "06010107-0200-0000-060e-2b3401010102", kPropertyDefStrongSet, true, false},
            {"IsConcrete", 0x000A, "06010107-0300-0000-060e-2b3401010102", kBoolean, false, false},
        }},
        {"PropertyDefinition", "0d010101-0202-0000-060e-2b3402060101", "MetaDefinition", true, {
            {"Type", 0x000B, "06010107-0400-0000-060e-2b3401010102", kAuidType, false, false},
            {"IsOptional", 0x000C, "03010202-0100-0000-060e-2b3401010102", kBoolean, false, false},
            {"LocalIdentification", 0x000D, "06010107-0500-0000-060e-2b3401010102", kUInt16, false, false},
            {"IsUniqueIdentifier", 0x000E, "06010107-0600-0000-060e-2b3401010102", kBoolean, true, false},
        }},
        {"TypeDefinition", "0d010101-0203-0000-060e-2b3402060101", "MetaDefinition", false, {}},
        {"TypeDefinitionInteger", "0d010101-0204-0000-060e-2b3402060101", "TypeDefinition", true, {
            {"Size", 0x000F, "03010203-0100-0000-060e-2b3401010102", kUInt8, false, false},
            {"IsSigned", 0x0010, "03010203-0200-0000-060e-2b3401010102", kBoolean, false, false},
        }},
        {"TypeDefinitionRecord", "0d010101-020d-0000-060e-2b3402060101", "TypeDefinition", true, {
            {"MemberTypes", 0x001C, "06010107-1100-0000-060e-2b3401010102", kTypeDefWeakVector, false, false},
            {"MemberNames", 0x001D, "03010203-0600-0000-060e-2b3401010102", kStringArray, false, false},
        }},
        {"MetaDictionary", "0d010101-0225-0000-060e-2b3402060101", "", true, {
            {"ClassDefinitions", 0x0003, "06010107-0700-0000-060e-2b3401010102", kClassDefStrongSet, true, false},
            {"TypeDefinitions", 0x0004, "06010107-0800-0000-060e-2b3401010102", kTypeDefStrongSet, true, false},
        }},
    };
    return table;
}

const AAFClassModel* AAFFindClass(const char* name)
{
    for (const AAFClassModel& c : AAFClassTable())
        if (std::strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

const AAFClassModel* AAFFindClass(const AAFAuid& id)
{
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

AAFAuid AAFClassId(const char* name)
{
    const AAFClassModel* c = AAFFindClass(name);
    return c ? AAFAuidFromText(c->id) : AAFAuid{};
}

// [SECTION] MetaDictionary

namespace {

constexpr uint16_t kPidClassDefinitions = 0x0003;
constexpr uint16_t kPidTypeDefinitions = 0x0004;
constexpr uint16_t kPidMetaIdentification = 0x0005;

std::vector<uint8_t> KeyOf(const char* auidText)
{
    const auto b = AAFAuidBytes(AAFAuidFromText(auidText));
    return {b.begin(), b.end()};
}

bool Fail(std::string* error, const std::string& message)
{
    if (error)
        *error = message;
    return false;
}


bool WriteType(AAFDocument& document, AAFObject* metaDictionary, const char* typeId, std::set<std::string>& written)
{
    if (!written.insert(typeId).second)
        return true;
    const std::vector<uint16_t> typesPath = {0x0001, kPidTypeDefinitions};
    AAFObject* t = nullptr;
    bool ok = true;
    if (std::strcmp(typeId, kInt32) == 0) {
        t = AAFNewObject(document, AAFClassId("TypeDefinitionInteger"));
        ok = AAFSetAuid(t, kPidMetaIdentification, AAFAuidFromText(typeId)) && AAFSetString(t, 0x0006, "Int32") &&
             AAFSetUInt8(t, 0x000F, 4) && AAFSetUInt8(t, 0x0010, 1);
    } else if (std::strcmp(typeId, kRational) == 0) {
        ok = WriteType(document, metaDictionary, kInt32, written);
        t = AAFNewObject(document, AAFClassId("TypeDefinitionRecord"));
        ok = ok && AAFSetAuid(t, kPidMetaIdentification, AAFAuidFromText(typeId)) &&
             AAFSetString(t, 0x0006, "Rational");
        // MemberTypes: a weak-reference vector of two Int32; MemberNames: "Numerator\0Denominator\0".
        AAFProperty* members = nullptr;
        if (ok) {
            t->properties.push_back({});
            members = &t->properties.back();
            members->pid = 0x001C;
            members->form = AAFForm::WeakVector;
            members->name = "MemberTypes";
            members->tag = AAFWeakTarget(document, typesPath);
            members->keyPid = kPidMetaIdentification;
            members->keys = {KeyOf(kInt32), KeyOf(kInt32)};
            std::vector<uint8_t> names;
            for (const char* n : {"Numerator", "Denominator"}) {
                for (const char* c = n; *c; ++c) {
                    names.push_back(static_cast<uint8_t>(*c));
                    names.push_back(0);
                }
                names.push_back(0);
                names.push_back(0);
            }
            ok = AAFSetBytes(t, 0x001D, names.data(), names.size());
        }
    } else {
        return false;  // the writer refers to no other type from a definition
    }
    return ok && AAFInsertStrongSet(metaDictionary, kPidTypeDefinitions, "TypeDefinitions", t, kPidMetaIdentification,
                                    KeyOf(typeId));
}

}  // namespace

bool AAFWriteMetaDictionary(AAFDocument& document, AAFObject* metaDictionary, std::string* error)
{
    if (!metaDictionary)
        return Fail(error, "no MetaDictionary object");
    // Classes of the objects written so far, then every ancestor.
    std::vector<const AAFClassModel*> classes;
    std::set<const AAFClassModel*> seen;
    std::vector<std::string> typeRefs;
    const size_t objectCount = document.objects.size();
    for (size_t i = 0; i < objectCount; ++i) {
        const AAFObject& object = document.objects[i];
        if (&object == document.root || &object == metaDictionary)
            continue;
        const AAFClassModel* c = AAFFindClass(object.classId);
        if (!c)
            return Fail(error, "an object's class is not in the model");
        for (; c; c = *c->parent ? AAFFindClass(c->parent) : nullptr) {
            if (!seen.insert(c).second)
                break;
            classes.push_back(c);
        }
        // ParameterDefinition.Type refers to a type definition of the MetaDictionary.
        if (const AAFProperty* p = object.Find(0x1F01); p && p->form == AAFForm::WeakRef && !p->keys.empty()) {
            for (const char* known : {kRational, kInt32})
                if (p->keys.front() == KeyOf(known))
                    typeRefs.push_back(known);
        }
    }

    const std::vector<uint16_t> classesPath = {0x0001, kPidClassDefinitions};
    for (const AAFClassModel* c : classes) {
        AAFObject* def = AAFNewObject(document, AAFClassId("ClassDefinition"));
        const auto key = KeyOf(c->id);
        bool ok = AAFSetAuid(def, kPidMetaIdentification, AAFAuidFromText(c->id)) && AAFSetString(def, 0x0006, c->name) &&
                  AAFSetWeak(document, def, 0x0008, classesPath, kPidMetaIdentification,
                             *c->parent ? KeyOf(AAFFindClass(c->parent)->id) : key) &&
                  AAFSetUInt8(def, 0x000A, c->concrete ? 1 : 0);
        for (const AAFPropertyModel& p : c->properties) {
            AAFObject* pd = AAFNewObject(document, AAFClassId("PropertyDefinition"));
            ok = ok && AAFSetAuid(pd, kPidMetaIdentification, AAFAuidFromText(p.id)) && AAFSetString(pd, 0x0006, p.name) &&
                 AAFSetAuid(pd, 0x000B, AAFAuidFromText(p.type)) && AAFSetUInt8(pd, 0x000C, p.optional ? 1 : 0) &&
                 AAFSetUInt16(pd, 0x000D, p.pid) && (!p.unique || AAFSetUInt8(pd, 0x000E, 1)) &&
                 AAFInsertStrongSet(def, 0x0009, "Properties", pd, kPidMetaIdentification, KeyOf(p.id));
        }
        ok = ok && AAFInsertStrongSet(metaDictionary, kPidClassDefinitions, "ClassDefinitions", def,
                                      kPidMetaIdentification, key);
        if (!ok)
            return Fail(error, std::string("cannot write the class definition of ") + c->name);
    }
    std::set<std::string> written;
    for (const std::string& t : typeRefs)
        if (!WriteType(document, metaDictionary, t.c_str(), written))
            return Fail(error, "cannot write the type definition " + t);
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
        for (const AAFClassModel* k = c; k; k = *k->parent ? AAFFindClass(k->parent) : nullptr) {
            for (const AAFPropertyModel& p : k->properties) {
                if (p.optional || p.pid == 0x0101)
                    continue;
                if (!object.Find(p.pid))
                    return Fail(error, std::string(c->name) + " lacks its " + p.name);
            }
        }
    }
    return true;
}
