#!/usr/bin/env python3
"""Turns the endpoint files (*.tvq) into request records, option makers and descriptors.

Usage: generate.py OUTDIR FILE.tvq...   Writes Tvq<Group>.h/.cpp per file, TvqTable.h/.cpp, and
the test handles TvqHarness.h/.cpp and Tvq<Group>Harness.cpp.
Faults are reported as "file:line: message" and the run fails.
"""
import os
import re
import sys

KINDS = {
    "text": ("std::string", "Text"),
    "list": ("std::vector<std::string>", "List"),
    "obool": ("std::optional<bool>", "OptBool"),
    "oint": ("std::optional<int64_t>", "OptInt"),
    "dur": ("std::chrono::nanoseconds", "Duration"),
    "any": ("std::optional<::trovex::tvqapi::AnyValue>", "Any"),
    "body": ("std::shared_ptr<::trovex::Body>", "Body"),
}
ARG = {"text": "std::string", "list": "std::vector<std::string>", "obool": "bool", "oint": "int64_t",
       "dur": "std::chrono::nanoseconds", "any": "::trovex::tvqapi::AnyValue", "body": "std::shared_ptr<::trovex::Body>"}
DIALECTS = {"segment": "Segment", "pchar": "Pchar", "caller": "Caller"}
PIECE = re.compile(r"\[/([^\[\]]*)\]|/([^/\[\]]*)")


class Fault(Exception):
    pass


def fault(where, text):
    raise Fault("%s:%d: %s" % (where[0], where[1], text))


class Entry:
    def __init__(self, where, group):
        self.where, self.group = where, group
        self.args, self.fields, self.pieces = [], [], []
        self.bare = False


def parse_path(entry, template):
    if template == "/":
        return
    pos = 0
    for m in PIECE.finditer(template):
        if m.start() != pos:
            fault(entry.where, "path template %r cannot be read at %r" % (template, template[pos:]))
        pos = m.end()
        optional = m.group(1) is not None
        text = m.group(1) if optional else m.group(2)
        brace = re.fullmatch(r"(?:(\w+)/)?\{(\w+)\}", text)
        if brace and (optional or not brace.group(1)):
            entry.pieces.append(("part", brace.group(2), optional, brace.group(1)))
        elif "{" in text or "}" in text or optional:
            fault(entry.where, "path piece %r is neither a literal nor one part" % text)
        else:
            entry.pieces.append(("literal", text, False, None))
    if pos != len(template):
        fault(entry.where, "path template %r cannot be read" % template)


def parse(path):
    entries, group, dialect = [], None, None
    current = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            where = (path, number)
            line = raw.split("#", 1)[0].rstrip()
            if not line.strip():
                continue
            words = line.split()
            if not raw.startswith(" "):
                current = None
            if words[0] == "group":
                group = words[1]
                options = dict(w.split("=", 1) for w in words[2:])
                dialect = options.get("dialect")
                if dialect not in DIALECTS:
                    fault(where, "unknown escaping dialect %r" % dialect)
            elif words[0] == "entry":
                if group is None:
                    fault(where, "entry before the group line")
                if len(words) != 6:
                    fault(where, "an entry line is: entry Type Place@n name METHOD path")
                current = Entry(where, group)
                current.dialect = dialect
                current.type, place, current.name, current.method, template = words[1:]
                m = re.fullmatch(r"(\w+)\.(\w+)@(\d+)", place)
                if not m:
                    fault(where, "table place %r is not Namespace.Field@position" % place)
                current.ns, current.member, current.position = m.group(1), m.group(2), int(m.group(3))
                current.template = template
                parse_path(current, template)
                entries.append(current)
            elif current is None:
                fault(where, "field line outside an entry")
            elif words[0] == "options":
                for w in words[1:]:
                    if w != "bare":
                        fault(where, "unknown entry option %r" % w)
                current.bare = True
            elif words[0] == "args":
                current.args = words[1:]
                current.args_where = where
            else:
                name, kind = words[0], words[1]
                if kind not in KINDS:
                    fault(where, "unknown kind %r" % kind)
                field = {"name": name, "kind": kind, "key": None, "part": None, "required": False, "where": where}
                for w in words[2:]:
                    if w.startswith("@"):
                        field["part"] = w[1:]
                    elif w == "required":
                        field["required"] = True
                    elif w == "unrecorded":
                        field["unrecorded"] = True
                    elif w == "+query":
                        field["alsoquery"] = True
                    elif field["key"] is None:
                        field["key"] = w
                    else:
                        fault(where, "unexpected word %r" % w)
                if field.get("alsoquery"):
                    field["key"] = field["part"]
                current.fields.append(field)
    return entries


def check(entries, seen_types, seen_places):
    for e in entries:
        if e.type in seen_types:
            fault(e.where, "type %s given twice (first at %s:%d)" % ((e.type,) + seen_types[e.type]))
        seen_types[e.type] = e.where
        place = (e.ns, e.position)
        if place in seen_places or (e.ns, e.member) in seen_places:
            first = seen_places.get(place) or seen_places.get((e.ns, e.member))
            fault(e.where, "table place %s.%s@%d given twice (first at %s:%d)" % ((e.ns, e.member, e.position) + first))
        seen_places[place] = seen_places[(e.ns, e.member)] = e.where
        names = {f["name"] for f in e.fields}
        if len(names) != len(e.fields):
            fault(e.where, "a field name is given twice")
        parts = {f["part"]: f for f in e.fields if f["part"]}
        used = set()
        for kind, text, _, _ in e.pieces:
            if kind == "part":
                if text not in parts:
                    fault(e.where, "unknown brace name {%s}" % text)
                if text in used:
                    fault(e.where, "brace name {%s} written twice" % text)
                used.add(text)
        keys = {}
        for f in e.fields:
            if f["part"] and f["part"] not in used:
                fault(f["where"], "field %s names part %r, which the path does not use" % (f["name"], f["part"]))
            if not f["part"] and not f["key"] and f["kind"] != "body":
                fault(f["where"], "field %s is neither a path part, a query key nor the body" % f["name"])
            if f["key"]:
                if f["key"] in keys or f["key"] in ("pretty", "human", "error_trace", "filter_path"):
                    fault(f["where"], "duplicate key %r" % f["key"])
                keys[f["key"]] = f
            if f["required"] and f["kind"] not in ("list", "oint"):
                fault(f["where"], "a required part must be a list or an optional integer, not %s" % f["kind"])
            if f["required"] and not f["part"]:
                fault(f["where"], "only path parts can be required")
        for a in e.args:
            if a not in names:
                fault(e.args_where, "unknown positional field %s" % a)
        m = re.fullmatch(r"([A-Z]+)(?:\?\{(\w+)\}:([A-Z]+))?", e.method)
        if not m:
            fault(e.where, "method %r cannot be read" % e.method)
        if m.group(2) and m.group(2) not in parts:
            fault(e.where, "method chosen by unknown part {%s}" % m.group(2))
        e.method_parts = m.groups()


def c_str(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def emit_group(e_list, group, outdir):
    stem = "Tvq" + group[0].upper() + group[1:]
    h, c = [], []
    h.append("// Generated from endpoints/%s.tvq by endpoints/generate.py; do not edit.\n#pragma once\n" % group)
    h.append('#include "TvqBase.h"\n\nnamespace trovex::tvqapi {\n')
    c.append('// Generated from endpoints/%s.tvq by endpoints/generate.py; do not edit.\n#include "%s.h"\n' % (group, stem))
    c.append("namespace trovex::tvqapi {\nnamespace {\nusing engine::Kind;\n")
    for e in e_list:
        index = {f["name"]: i for i, f in enumerate(e.fields)}
        h.append("struct %sRequest {" % e.type)
        for f in e.fields:
            init = "{0}" if f["kind"] == "dur" else ""
            h.append("  %s %s%s;" % (KINDS[f["kind"]][0], f["name"], init))
        h.append("  bool Pretty = false;\n  bool Human = false;\n  bool ErrorTrace = false;\n"
                 "  std::vector<std::string> FilterPath;\n  ::trovex::Header Header;\n  ContextPtr ctx;\n"
                 "  std::shared_ptr<Instrumentation> instrument;\n"
                 "  Result<Response> Do(const ContextPtr& context, Transport& transport) const;\n};\n")
        params = ", ".join("%s %s" % (KINDS[e.fields[index[a]]["kind"]][0], a.lower() + "_") for a in e.args)
        fwd = "".join("std::move(%s_), " % a.lower() for a in e.args)
        h.append("struct %s : CommonOptions {" % e.type)
        h.append("  using Request = %sRequest;\n  static constexpr const char* kEndpoint = %s;\n"
                 "  Transport* transport = nullptr;" % (e.type, c_str(e.name)))
        for i, f in enumerate(e.fields):
            h.append("  static Option With%s(%s value);" % (f["name"], ARG[f["kind"]]))
        h.append("  template <class... O>\n  Result<Response> operator()(%sO&&... options) const {\n"
                 "    std::initializer_list<Option> list{Option(std::forward<O>(options))...};\n"
                 "    return Call(%slist.begin(), list.size());\n  }" % (params + ", " if params else "", fwd))
        h.append("  Result<Response> Call(%sconst Option* options, size_t count) const;\n};\n" % (params + ", " if params else ""))
        # descriptor
        c.append("const engine::Field k%sFields[] = {" % e.type)
        for f in e.fields:
            c.append("    {Kind::%s, %s, %s, %s, %s}," % (KINDS[f["kind"]][1], c_str(f["key"]) if f["key"] else "nullptr",
                                                         c_str(f["part"]) if f["part"] else "nullptr", "true" if f["required"] else "false",
                                                         "true" if f.get("unrecorded") else "false"))
        if not e.fields:
            c.append("    {Kind::Text, nullptr, nullptr, false, false},")
        c.append("};")
        parts = {f["part"]: index[f["name"]] for f in e.fields if f["part"]}
        c.append("const engine::Piece k%sPieces[] = {" % e.type)
        for kind, text, optional, lead in e.pieces:
            if kind == "literal":
                c.append("    {%s, -1, false, nullptr}," % c_str(text))
            else:
                c.append("    {nullptr, %d, %s, %s}," % (parts[text], "true" if optional else "false", c_str(lead) if lead else "nullptr"))
        if not e.pieces:
            c.append("    {nullptr, -1, false, nullptr},")
        c.append("};")
        m1, mpart, m2 = e.method_parts
        body = next((index[f["name"]] for f in e.fields if f["kind"] == "body"), -1)
        c.append("const engine::Endpoint k%s = {%s, %s, %s, %d, k%sPieces, %d, k%sFields, %d, engine::Dialect::%s, %d, %s};\n" % (
            e.type, c_str(e.name), c_str(m1), c_str(m2) if m2 else "nullptr", parts[mpart] if mpart else -1,
            e.type, len(e.pieces), e.type, len(e.fields), DIALECTS[e.dialect], body, "true" if e.bare else "false"))
    c.append("}  // namespace\n")
    for e in e_list:
        refs = ", ".join("&%s" % f["name"] for f in e.fields) or "nullptr"
        c.append("Result<Response> %sRequest::Do(const ContextPtr& context, Transport& transport) const {\n"
                 "  const void* fields[] = {%s};\n"
                 "  return engine::Perform(k%s, fields, {Pretty, Human, ErrorTrace, &FilterPath, &Header, &instrument}, context, transport);\n}" % (
                     e.type, refs, e.type))
        for i, f in enumerate(e.fields):
            c.append("Option %s::With%s(%s value) { return Option::Make(%d, value); }" % (e.type, f["name"], ARG[f["kind"]], i))
        index = {f["name"]: i for i, f in enumerate(e.fields)}
        params = "".join("%s %s_, " % (KINDS[e.fields[index[a]]["kind"]][0], a.lower()) for a in e.args)
        sets = "".join("  r.%s = std::move(%s_);\n" % (a, a.lower()) for a in e.args)
        rrefs = ", ".join("&r.%s" % f["name"] for f in e.fields) or "nullptr"
        c.append("Result<Response> %s::Call(%sconst Option* options, size_t count) const {\n  %sRequest r;\n%s"
                 "  void* fields[] = {%s};\n"
                 "  engine::Apply(k%s, fields, {&r.Pretty, &r.Human, &r.ErrorTrace, &r.FilterPath, &r.Header, &r.ctx}, options, count);\n"
                 "  r.instrument = engine::InstrumentOf(transport);\n  return r.Do(r.ctx, *transport);\n}\n" % (
                     e.type, params, e.type, sets, rrefs, e.type))
    # namespace records of this group
    namespaces = {}
    for e in e_list:
        if e.ns != "API":
            namespaces.setdefault(e.ns, []).append(e)
    for ns, members in sorted(namespaces.items()):
        h.append("// Namespace record %s, in table order.\nstruct %s {" % (ns, ns))
        for e in sorted(members, key=lambda x: x.position):
            h.append("  ::trovex::tvqapi::%s %s;" % (e.type, e.member))
        h.append("};\n")
    h.append("}  // namespace trovex::tvqapi")
    c.append("}  // namespace trovex::tvqapi")
    write(os.path.join(outdir, stem + ".h"), "\n".join(h) + "\n")
    write(os.path.join(outdir, stem + ".cpp"), "\n".join(c) + "\n")
    return stem, namespaces


NAMESPACES = ["Cat", "Cluster", "Indices", "Ingest", "Nodes", "Remote", "Snapshot", "Tasks", "AsyncSearch", "CCR", "ILM",
              "Migration", "ML", "Monitoring", "Rollup", "Security", "SQL", "SSL", "Watcher", "Quendle"]


def emit_table(all_entries, stems, outdir):
    ns_owner = {}
    for stem, namespaces in stems:
        for ns in namespaces:
            if ns in ns_owner:
                fault(namespaces[ns][0].where, "namespace %s is split over two files" % ns)
            ns_owner[ns] = stem
    top = sorted((e for e in all_entries if e.ns == "API"), key=lambda e: e.position)
    for e in all_entries:
        if e.ns != "API" and e.ns not in NAMESPACES:
            fault(e.where, "unknown namespace %s" % e.ns)
    top_stems = sorted({"Tvq" + e.group[0].upper() + e.group[1:] for e in top})
    h = ["// Generated by endpoints/generate.py; do not edit.\n#pragma once\n", "#include <memory>\n"]
    h += ['#include "%s.h"' % s for s in top_stems]
    h.append("\nnamespace trovex::tvqapi {\n")
    for ns in NAMESPACES:
        if ns not in ns_owner:
            h.append("struct %s {};" % ns)
        else:
            h.append("struct %s;" % ns)
    h.append("\n// The table: namespace records (in their own headers, Tvq<group>.h), then the functions of no namespace.\nstruct API {")
    for ns in NAMESPACES:
        h.append("  std::shared_ptr<::trovex::tvqapi::%s> %s;" % (ns, ns))
    for e in top:
        h.append("  ::trovex::tvqapi::%s %s;" % (e.type, e.member))
    h.append("};\n\n// Every function of the table sends through the transport, which must outlive the table.\n"
             "API New(Transport* transport);\n\n// Table place of every generated entry, in table order: namespace (\"\" at the top), field.\n"
             "struct TablePlace {\n  const char* ns;\n  const char* field;\n  const char* endpoint;\n};\n"
             "const std::vector<TablePlace>& Places();\n\n}  // namespace trovex::tvqapi")
    c = ["// Generated by endpoints/generate.py; do not edit.\n#include \"TvqTable.h\"\n"]
    c += ['#include "%s.h"' % s for s, _ in stems]
    c.append("\nnamespace trovex::tvqapi {\n\nAPI New(Transport* transport) {\n  API api;")
    by_ns = {}
    for e in all_entries:
        by_ns.setdefault(e.ns, []).append(e)
    for ns in NAMESPACES:
        c.append("  api.%s = std::make_shared<::trovex::tvqapi::%s>();" % (ns, ns))
        for e in sorted(by_ns.get(ns, []), key=lambda x: x.position):
            c.append("  api.%s->%s.transport = transport;" % (ns, e.member))
    for e in top:
        c.append("  api.%s.transport = transport;" % e.member)
    c.append("  return api;\n}\n\nconst std::vector<TablePlace>& Places() {\n  static const std::vector<TablePlace> places = {")
    for ns in NAMESPACES:
        for e in sorted(by_ns.get(ns, []), key=lambda x: x.position):
            c.append('      {%s, %s, %s},' % (c_str(ns), c_str(e.member), c_str(e.name)))
    for e in top:
        c.append('      {"", %s, %s},' % (c_str(e.member), c_str(e.name)))
    c.append("  };\n  return places;\n}\n\n}  // namespace trovex::tvqapi")
    write(os.path.join(outdir, "TvqTable.h"), "\n".join(h) + "\n")
    write(os.path.join(outdir, "TvqTable.cpp"), "\n".join(c) + "\n")


# Where a harness value keeps each kind: as a positional argument (optional kinds may be absent), for a maker.
HARNESS_ARG = {"text": "text", "list": "list", "obool": "flag", "oint": "number", "dur": "duration", "any": "any",
               "body": "body"}
HARNESS_MAKE = dict(HARNESS_ARG, oint="number.value()", any="any.value()")


def emit_harness(groups, outdir):
    """Test-only handles: each entry's fields with their makers, and its function called by position."""
    h = ["// Generated by endpoints/generate.py for the request tests; do not edit.\n#pragma once\n",
         "#include <vector>\n\n#include \"TvqTable.h\"\n\nnamespace trovex::tvqapi::harness {\n",
         "// One value of any kind, for a positional argument or a maker.\nstruct Arg {\n  std::string text;\n"
         "  std::vector<std::string> list;\n  bool flag = false;\n  std::optional<int64_t> number;\n"
         "  std::chrono::nanoseconds duration{0};\n  std::optional<AnyValue> any;\n  std::shared_ptr<::trovex::Body> body;\n};\n",
         "struct FieldHandle {\n  const char* name;\n  const char* kind;\n  Option (*make)(const Arg&);\n};\n",
         "struct EntryHandle {\n  const char* ns;  // \"API\" at the top\n  const char* member;\n  const char* type;\n"
         "  std::vector<const char*> args;\n  std::vector<FieldHandle> fields;\n"
         "  Result<Response> (*call)(const API&, const std::vector<Arg>& positional, const std::vector<Option>& options);\n};\n"]
    for group, _ in groups:
        h.append("const std::vector<EntryHandle>& %sEntries();" % group)
    h.append("// Every entry, file by file.\nstd::vector<const EntryHandle*> Entries();\n\n}  // namespace trovex::tvqapi::harness")
    write(os.path.join(outdir, "TvqHarness.h"), "\n".join(h) + "\n")
    for group, entries in groups:
        stem = "Tvq" + group[0].upper() + group[1:]
        c = ["// Generated from endpoints/%s.tvq by endpoints/generate.py; do not edit.\n" % group,
             '#include "TvqHarness.h"\n#include "%s.h"\n' % stem, "namespace trovex::tvqapi::harness {\n",
             "const std::vector<EntryHandle>& %sEntries() {\n  static const std::vector<EntryHandle> entries = {" % group]
        for e in entries:
            index = {f["name"]: i for i, f in enumerate(e.fields)}
            fields = ", ".join('{%s, %s, [](const Arg& v) { return %s::With%s(%s); }}' % (
                c_str(f["name"]), c_str(f["kind"]), e.type, f["name"], "v." + HARNESS_MAKE[f["kind"]])
                for f in e.fields)
            target = ("a.%s" % e.member) if e.ns == "API" else ("a.%s->%s" % (e.ns, e.member))
            pos = "".join("p.at(%d).%s, " % (i, HARNESS_ARG[e.fields[index[a]]["kind"]]) for i, a in enumerate(e.args))
            c.append("      {%s, %s, %s, {%s}, {%s},\n       [](const API& a, const std::vector<Arg>& p, const std::vector<Option>& o) {\n"
                     "         (void)p;\n         return %s.Call(%so.data(), o.size());\n       }}," % (
                         c_str(e.ns), c_str(e.member), c_str(e.type), ", ".join(c_str(a) for a in e.args), fields, target, pos))
        c.append("  };\n  return entries;\n}\n\n}  // namespace trovex::tvqapi::harness")
        write(os.path.join(outdir, stem + "Harness.cpp"), "\n".join(c) + "\n")
    c = ['// Generated by endpoints/generate.py; do not edit.\n#include "TvqHarness.h"\n',
         "namespace trovex::tvqapi::harness {\n", "std::vector<const EntryHandle*> Entries() {\n  std::vector<const EntryHandle*> all;"]
    for group, _ in groups:
        c.append("  for (const auto& e : %sEntries()) all.push_back(&e);" % group)
    c.append("  return all;\n}\n\n}  // namespace trovex::tvqapi::harness")
    write(os.path.join(outdir, "TvqHarness.cpp"), "\n".join(c) + "\n")


def write(path, text):
    # Unchanged outputs keep their time stamps, so a data edit rebuilds only what it touches.
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    outdir, files = argv[1], argv[2:]
    os.makedirs(outdir, exist_ok=True)
    try:
        seen_types, seen_places, groups = {}, {}, []
        for path in files:
            entries = parse(path)
            check(entries, seen_types, seen_places)
            groups.append((os.path.splitext(os.path.basename(path))[0], entries))
        stems = [emit_group(entries, group, outdir) for group, entries in groups]
        emit_table([e for _, es in groups for e in es], stems, outdir)
        emit_harness(groups, outdir)
    except Fault as f:
        print(f, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
