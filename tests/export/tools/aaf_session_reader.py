#!/usr/bin/python3
"""Reads an AAF structured-storage file and prints its session as JSON.

A reader for the export tests, written from the public AAF stored format: a compound file whose storages
are objects (class id = class AUID), each with a "properties" stream (byte order 0x4C, version, count, then
pid / stored form / size per property, then the values). Strong references name child storages; strong
vectors and sets name "<name> index" streams and "<name>{<hex key>}" element storages; weak references are
resolved through the root's "referenced properties" stream. It uses python3-olefile, a compound-file
implementation independent of the writer's.

Usage: aaf_session_reader.py FILE.aaf   (exit status 2 and a message on standard error for a bad file)
"""
import json
import struct
import sys

import olefile

SF_DATA = 0x82
SF_STRONG = 0x22
SF_STRONG_VECTOR = 0x32
SF_STRONG_SET = 0x3A
SF_WEAK = 0x02
SF_WEAK_VECTOR = 0x12
SF_WEAK_SET = 0x1A

FILE_KIND_512 = "42464141-000d-4d4f-060e-2b34010101ff"
ROOT_CLASS = "b3b398a5-1c90-11d4-8053-080036210804"

# Class AUIDs of the AAF object model: 0d010101-0101-hh00-060e-2b3402060101 and the meta classes.
CLASSES = {
    0x06: "Event", 0x08: "CommentMarker", 0x09: "Filler", 0x0A: "OperationGroup", 0x0F: "Sequence",
    0x11: "SourceClip", 0x14: "Timecode", 0x17: "Transition", 0x18: "ContentStorage", 0x19: "ControlPoint",
    0x1B: "DataDefinition", 0x1C: "OperationDefinition", 0x1D: "ParameterDefinition", 0x21: "InterpolationDefinition",
    0x22: "Dictionary", 0x2C: "WAVEDescriptor", 0x2F: "Header", 0x30: "Identification", 0x32: "NetworkLocator",
    0x35: "CompositionMob", 0x36: "MasterMob", 0x37: "SourceMob", 0x39: "EventMobSlot", 0x3B: "TimelineMobSlot",
    0x3D: "ConstantValue", 0x3E: "VaryingValue", 0x41: "DescriptiveMarker",
}
META_CLASSES = {
    "0d010101-0201-0000-060e-2b3402060101": "ClassDefinition",
    "0d010101-0202-0000-060e-2b3402060101": "PropertyDefinition",
    "0d010101-0204-0000-060e-2b3402060101": "TypeDefinitionInteger",
    "0d010101-020d-0000-060e-2b3402060101": "TypeDefinitionRecord",
    "0d010101-0225-0000-060e-2b3402060101": "MetaDictionary",
}


class BadFile(Exception):
    pass


def auid_text(b):
    """AUID from its stored form: three little-endian fields, then eight bytes."""
    d1, d2, d3 = struct.unpack("<IHH", b[:8])
    return "%08x-%04x-%04x-%s-%s" % (d1, d2, d3, b[8:10].hex(), b[10:16].hex())


def class_name(clsid_text):
    if clsid_text in META_CLASSES:
        return META_CLASSES[clsid_text]
    if clsid_text.startswith("0d010101-0101-") and clsid_text.endswith("00-060e-2b3402060101"):
        return CLASSES.get(int(clsid_text[14:16], 16), "Unknown:" + clsid_text)
    return "Unknown:" + clsid_text


def utf16z(b):
    text = b.decode("utf-16-le")
    if not text.endswith("\0"):
        raise BadFile("string without its terminating zero")
    return text[:-1]


class Obj:
    def __init__(self, path, clsid, props):
        self.path = path
        self.clsid = clsid
        self.cls = class_name(clsid)
        self.props = props  # pid -> (form, value)

    def data(self, pid, default=None):
        p = self.props.get(pid)
        if p is None:
            return default
        if p[0] != SF_DATA:
            raise BadFile("pid %04x of %s is not data" % (pid, self.cls))
        return p[1]

    def ref(self, pid):
        p = self.props.get(pid)
        return None if p is None else p[1]


class Reader:
    def __init__(self, path):
        self.ole = olefile.OleFileIO(path)
        with open(path, "rb") as f:
            header = f.read(24)
        self.file_kind = auid_text(header[8:24])
        self.storages = 0
        self.objects = []
        self.weak_paths = self.read_referenced_properties()
        self.root = self.read_object([])

    def stream(self, path):
        if not self.ole.exists("/".join(path)):
            raise BadFile("missing stream " + "/".join(path))
        return self.ole.openstream("/".join(path)).read()

    def read_referenced_properties(self):
        b = self.stream(["referenced properties"])
        if b[0] != 0x4C:
            raise BadFile("referenced properties not little-endian")
        count, pids = struct.unpack_from("<HI", b, 1)
        values = struct.unpack_from("<%dH" % pids, b, 7)
        paths, cur = [], []
        for v in values:
            if v == 0:
                paths.append(cur)
                cur = []
            else:
                cur.append(v)
        if len(paths) != count or cur:
            raise BadFile("referenced properties table inconsistent")
        return paths

    def read_object(self, path):
        self.storages += 1
        clsid = self.ole.getclsid("/".join(path)) if path else self.ole.root.clsid
        clsid = clsid.lower()
        b = self.stream(path + ["properties"])
        if b[0] != 0x4C or b[1] != 0x20:
            raise BadFile("properties stream of %s: byte order %02x version %02x" % ("/".join(path), b[0], b[1]))
        count = struct.unpack_from("<H", b, 2)[0]
        entries = [struct.unpack_from("<HHH", b, 4 + 6 * i) for i in range(count)]
        offset = 4 + 6 * count
        props = {}
        for pid, form, size in entries:
            value = b[offset:offset + size]
            offset += size
            if len(value) != size:
                raise BadFile("properties stream of %s is short" % "/".join(path))
            if pid in props:
                raise BadFile("pid %04x twice" % pid)
            props[pid] = (form, self.decode(path, form, value))
        if offset != len(b):
            raise BadFile("properties stream of %s has %d trailing bytes" % ("/".join(path), len(b) - offset))
        obj = Obj(path, clsid, props)
        self.objects.append(obj)
        return obj

    def decode(self, path, form, value):
        if form == SF_DATA:
            return value
        if form == SF_STRONG:
            return self.read_object(path + [utf16z(value)])
        if form == SF_STRONG_VECTOR or form == SF_STRONG_SET:
            name = utf16z(value)
            idx = self.stream(path + [name + " index"])
            count, _first_free, _last_free = struct.unpack_from("<III", idx, 0)
            pos = 12
            elements = []
            if form == SF_STRONG_VECTOR:
                for i in range(count):
                    (key,) = struct.unpack_from("<I", idx, pos)
                    pos += 4
                    elements.append(self.read_object(path + ["%s{%x}" % (name, key)]))
                return elements
            key_pid, key_size = struct.unpack_from("<HB", idx, pos)
            pos += 3
            keyed = []
            for i in range(count):
                local, _refs = struct.unpack_from("<II", idx, pos)
                pos += 8
                key = idx[pos:pos + key_size]
                pos += key_size
                element = self.read_object(path + ["%s{%x}" % (name, local)])
                if element.data(key_pid) != key:
                    raise BadFile("set element key differs from its key property in " + name)
                keyed.append(element)
            if pos != len(idx):
                raise BadFile("index %s has trailing bytes" % name)
            return keyed
        if form == SF_WEAK:
            tag, key_pid, key_size = struct.unpack_from("<HHB", value, 0)
            key = value[5:5 + key_size]
            if len(key) != key_size or len(value) != 5 + key_size:
                raise BadFile("weak reference of wrong size")
            return ("weak", tag, key_pid, key)
        if form == SF_WEAK_VECTOR or form == SF_WEAK_SET:
            name = utf16z(value)
            idx = self.stream(path + [name + " index"])
            count, tag, key_pid, key_size = struct.unpack_from("<IHHB", idx, 0)
            keys = [idx[9 + i * key_size:9 + (i + 1) * key_size] for i in range(count)]
            if 9 + count * key_size != len(idx):
                raise BadFile("weak index %s inconsistent" % name)
            return [("weak", tag, key_pid, k) for k in keys]
        raise BadFile("unknown stored form %02x" % form)

    def resolve(self, weak):
        _, tag, key_pid, key = weak
        if tag >= len(self.weak_paths):
            raise BadFile("weak reference tag %d beyond the table" % tag)
        obj = self.root
        target = None
        path = self.weak_paths[tag]
        for i, pid in enumerate(path):
            target = obj.ref(pid)
            if target is None:
                raise BadFile("weak reference path %s broken" % path)
            if i + 1 < len(path):
                obj = target
        for element in target:
            if element.data(key_pid) == key:
                return element
        raise BadFile("weak reference to %s not found" % auid_text(key) if len(key) == 16 else "weak reference dangling")


def meta_problems(reader, meta):
    """What a reader that knows no built-in definitions would miss: every stored object's class with its
    parent chain, every stored pid and every required property of the chain, every property type, and
    every weak reference inside the MetaDictionary's type definitions."""
    problems = []
    classes = {auid_text(c.data(0x0005)): c for c in (meta.ref(0x0003) or [])}
    types = {auid_text(t.data(0x0005)): t for t in (meta.ref(0x0004) or [])}

    def chain(class_id):
        out, seen = [], set()
        while class_id not in seen:
            seen.add(class_id)
            c = classes.get(class_id)
            if c is None:
                problems.append("no ClassDefinition for " + class_id)
                break
            out.append(c)
            parent = reader.resolve(c.ref(0x0008))
            class_id = auid_text(parent.data(0x0005))
        return out

    for c in classes.values():
        for pd in c.ref(0x0009) or []:
            type_id = auid_text(pd.data(0x000B))
            if type_id not in types:
                problems.append("no TypeDefinition %s for %s.%s" % (type_id, string(c, 0x0006), string(pd, 0x0006)))
    weak_pids = {"TypeDefinitionStrongObjectReference": [0x0011], "TypeDefinitionWeakObjectReference": [0x0012],
                 "TypeDefinitionEnumeration": [0x0014], "TypeDefinitionFixedArray": [0x0017],
                 "TypeDefinitionVariableArray": [0x0019], "TypeDefinitionSet": [0x001A],
                 "TypeDefinitionString": [0x001B], "TypeDefinitionRename": [0x001E]}
    for t in types.values():
        name = string(t, 0x0006)
        kind = string(classes[t.clsid], 0x0006) if t.clsid in classes else t.cls
        try:
            for pid in weak_pids.get(kind, []):
                reader.resolve(t.ref(pid))
            if kind == "TypeDefinitionRecord":
                members = t.ref(0x001C)
                names = t.data(0x001D).decode("utf-16-le").split("\0")[:-1]
                if len(members) != len(names):
                    problems.append("record %s: %d member types, %d names" % (name, len(members), len(names)))
                for m in members:
                    reader.resolve(m)
        except BadFile as e:
            problems.append("type %s: %s" % (name, e))
    for obj in reader.objects:
        if not obj.path:
            continue
        defs = chain(obj.clsid)
        known = {}
        for c in defs:
            for pd in c.ref(0x0009) or []:
                known[struct.unpack("<H", pd.data(0x000D))[0]] = pd
        for pid in obj.props:
            if pid not in known:
                problems.append("%s stores pid %04x that its classes do not define" % (obj.cls, pid))
        for pid, pd in known.items():
            if pd.data(0x000C)[0] == 0 and pid != 0x0101 and pid not in obj.props:
                problems.append("%s lacks its required %s" % (obj.cls, string(pd, 0x0006)))
    return sorted(set(problems))


def describe_types(meta):
    """The type definitions by name, each with the name of its class as the MetaDictionary gives it."""
    class_names = {auid_text(c.data(0x0005)): string(c, 0x0006) for c in (meta.ref(0x0003) or [])}
    out = {}
    for t in meta.ref(0x0004) or []:
        kind = class_names.get(t.clsid, t.cls)
        entry = {"kind": kind, "id": auid_text(t.data(0x0005))}
        if kind == "TypeDefinitionInteger":
            entry["size"] = t.data(0x000F)[0]
            entry["signed"] = t.data(0x0010)[0]
        if kind == "TypeDefinitionEnumeration":
            entry["names"] = t.data(0x0015).decode("utf-16-le").split("\0")[:-1]
            raw = t.data(0x0016)
            entry["values"] = list(struct.unpack("<%dq" % (len(raw) // 8), raw))
        if kind == "TypeDefinitionRecord":
            entry["names"] = t.data(0x001D).decode("utf-16-le").split("\0")[:-1]
        out[string(t, 0x0006)] = entry
    return out


def optional(decode, b):
    """An optional property's value, None when it is absent."""
    return None if b is None else decode(b)


def i64(b):
    return struct.unpack("<q", b)[0]


def u32(b):
    return struct.unpack("<I", b)[0]


def rational(b):
    return list(struct.unpack("<ii", b))


def timestamp(b):
    y, mo, d, h, mi, s, f = struct.unpack("<hBBBBBB", b)
    return "%04d-%02d-%02dT%02d:%02d:%02d.%02d" % (y, mo, d, h, mi, s, f)


def string(obj, pid):
    b = obj.data(pid)
    return None if b is None else utf16z(b)


def indirect(b):
    if b[0] != 0x4C:
        raise BadFile("indirect value not little-endian")
    return {"type": auid_text(b[1:17]), "value": rational(b[17:]) if len(b) == 25 else b[17:].hex()}


class Session:
    def __init__(self, reader):
        self.r = reader

    def defname(self, weak):
        return string(self.r.resolve(weak), 0x1B02)

    def parameter(self, p):
        out = {"kind": p.cls, "definition": auid_text(p.data(0x4C01))}
        if p.cls == "ConstantValue":
            out["value"] = indirect(p.data(0x4D01))
        elif p.cls == "VaryingValue":
            out["interpolation"] = self.defname(p.ref(0x4E01))
            out["points"] = [{"time": rational(cp.data(0x1A03)), "value": indirect(cp.data(0x1A02))}
                             for cp in (p.ref(0x4E02) or [])]
            if p.ref(0x4E02) is None:
                raise BadFile("VaryingValue without PointList")
        return out

    def component(self, c):
        out = {"kind": c.cls, "dataDef": self.defname(c.ref(0x0201))}
        if c.data(0x0202) is not None:
            out["length"] = i64(c.data(0x0202))
        if c.cls == "Sequence":
            position = 0
            items = []
            for e in c.ref(0x1001) or []:
                item = self.component(e)
                if e.cls == "Transition":
                    position -= item["length"]
                    item["at"] = position
                else:
                    item["at"] = position
                    position += item.get("length", 0)
                items.append(item)
            out["components"] = items
            out["end"] = position
        elif c.cls == "SourceClip":
            out["sourceId"] = optional(bytes.hex, c.data(0x1101))
            out["sourceSlot"] = u32(c.data(0x1102))
            out["start"] = optional(i64, c.data(0x1201))
        elif c.cls == "Transition":
            out["cutPoint"] = i64(c.data(0x1802))
            out["operationGroup"] = self.component(c.ref(0x1801))
        elif c.cls == "OperationGroup":
            out["operation"] = self.defname(c.ref(0x0B01))
            out["inputs"] = [self.component(s) for s in (c.ref(0x0B02) or [])]
            out["parameters"] = [self.parameter(p) for p in (c.ref(0x0B03) or [])]
        elif c.cls == "Timecode":
            out["start"] = i64(c.data(0x1501))
            out["fps"] = struct.unpack("<H", c.data(0x1502))[0]
            out["drop"] = c.data(0x1503)[0]
        elif c.cls in ("CommentMarker", "DescriptiveMarker"):
            out["position"] = i64(c.data(0x0601))
            out["comment"] = string(c, 0x0602)
        return out

    def mob(self, m):
        out = {"kind": m.cls, "id": m.data(0x4401).hex(), "name": string(m, 0x4402),
               "created": timestamp(m.data(0x4405)), "modified": timestamp(m.data(0x4404)),
               "usage": optional(auid_text, m.data(0x4408)), "slots": []}
        for s in m.ref(0x4403):
            slot = {"kind": s.cls, "id": u32(s.data(0x4801)), "name": string(s, 0x4802),
                    "segment": self.component(s.ref(0x4803))}
            if s.cls == "TimelineMobSlot":
                slot["editRate"] = rational(s.data(0x4B01))
                slot["origin"] = i64(s.data(0x4B02))
            else:
                slot["editRate"] = rational(s.data(0x4901))
            out["slots"].append(slot)
        if m.cls == "SourceMob":
            d = m.ref(0x4701)
            out["descriptor"] = {"kind": d.cls, "sampleRate": rational(d.data(0x3001)), "length": i64(d.data(0x3002)),
                                 "summary": d.data(0x3801).hex(),
                                 "locators": [string(l, 0x4001) for l in (d.ref(0x2F01) or [])]}
        return out

    def definitions(self, d, pid):
        out = []
        for e in d.ref(pid) or []:
            item = {"id": auid_text(e.data(0x1B01)), "name": string(e, 0x1B02), "description": string(e, 0x1B03)}
            if e.cls == "OperationDefinition":
                item["dataDef"] = self.defname(e.ref(0x1E01))
                item["inputs"] = struct.unpack("<i", e.data(0x1E07))[0]
                item["timeWarp"] = optional(lambda b: b[0], e.data(0x1E02))
                item["parameters"] = [string(self.r.resolve(w), 0x1B02) for w in (e.ref(0x1E09) or [])]
            if e.cls == "ParameterDefinition":
                t = self.r.resolve(e.ref(0x1F01))
                item["type"] = string(t, 0x0006)
            out.append(item)
        return out

    def to_json(self):
        root = self.r.root
        header = root.ref(0x0002)
        meta = root.ref(0x0001)
        ident = header.ref(0x3B06)[0]
        dictionary = header.ref(0x3B04)
        content = header.ref(0x3B03)
        mobs = content.ref(0x1901)
        classes = {}
        for c in meta.ref(0x0003) or []:
            parent = self.r.resolve(c.ref(0x0008))
            classes[string(c, 0x0006)] = {"parent": string(parent, 0x0006), "concrete": c.data(0x000A)[0],
                                          "id": auid_text(c.data(0x0005)),
                                          "properties": sorted(struct.unpack("<H", p.data(0x000D))[0]
                                                               for p in (c.ref(0x0009) or [])),
                                          "propertyIds": {string(p, 0x0006): auid_text(p.data(0x0005))
                                                          for p in (c.ref(0x0009) or [])}}
        return {
            "fileKind": self.r.file_kind,
            "rootClass": root.clsid,
            "storages": self.r.storages,
            "header": {
                "byteOrder": struct.unpack("<h", header.data(0x3B01))[0],
                "version": list(header.data(0x3B05)),
                "objectModelVersion": optional(u32, header.data(0x3B07)),
                "lastModified": timestamp(header.data(0x3B02)),
                "operationalPattern": optional(auid_text, header.data(0x3B09)),
            },
            "essenceData": None if content.ref(0x1902) is None else len(content.ref(0x1902)),
            "identification": {
                "company": string(ident, 0x3C01), "product": string(ident, 0x3C02),
                "versionString": string(ident, 0x3C04), "productId": auid_text(ident.data(0x3C05)),
                "productVersion": optional(lambda b: list(struct.unpack("<HHHHB", b)), ident.data(0x3C03)),
                "date": timestamp(ident.data(0x3C06)), "generation": auid_text(ident.data(0x3C09)),
                "platform": None if ident.data(0x3C08) is None else string(ident, 0x3C08),
            },
            "dataDefinitions": self.definitions(dictionary, 0x2605),
            "operationDefinitions": self.definitions(dictionary, 0x2603),
            "parameterDefinitions": self.definitions(dictionary, 0x2604),
            "interpolationDefinitions": self.definitions(dictionary, 0x2609),
            "classes": classes,
            "types": describe_types(meta),
            "metaProblems": meta_problems(self.r, meta),
            "mobs": [self.mob(m) for m in mobs],
        }


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        reader = Reader(sys.argv[1])
        if reader.file_kind != FILE_KIND_512:
            raise BadFile("file kind " + reader.file_kind)
        if reader.root.clsid != ROOT_CLASS:
            raise BadFile("root class " + reader.root.clsid)
        json.dump(Session(reader).to_json(), sys.stdout, indent=1)
        print()
    except (BadFile, struct.error, IndexError, KeyError, TypeError, AttributeError, UnicodeDecodeError, OSError) as e:
        print("aaf_session_reader: %s: %s" % (type(e).__name__, e), file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
