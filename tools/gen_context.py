#!/usr/bin/env python3
"""Generates the application context's constants (qmr::context::generated::constants()).

Inputs: the application configuration and the capabilities in config/, the permission list
of the shell's command namespaces, the 32x32 product mark (decoded to RGBA for the default
window icon) and the four page scripts, embedded as constant text in their given order.

The capabilities are expanded here: each permission set they name is resolved to its
commands, and every command gets the grant entries of every capability that grants it. The
running program holds only that expansion.
"""

import argparse
import json
import pathlib
import struct
import sys
import zlib

from cpp_literal import bytes_literal, text_literal, write_if_changed


def fail(message):
    raise SystemExit("gen_context: " + message)


# --- PNG decoding (8-bit RGBA, non-interlaced: what tools/make_icons.py writes) ---------------

def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode_png_rgba(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("icon is not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if header is None:
        fail("icon has no IHDR chunk")
    width, height, depth, color, _, _, interlace = header
    if (depth, color, interlace) != (8, 6, 0):
        fail("icon must be 8-bit RGBA without interlacing")
    raw, stride, bpp = zlib.decompress(idat), width * 4, 4
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up, corner = prev[i], prev[i - bpp] if i >= bpp else 0
            pred = [0, left, up, (left + up) // 2, _paeth(left, up, corner)][kind]
            line[i] = (line[i] + pred) & 0xFF
        rows.append(bytes(line))
        prev = line
    return width, height, b"".join(rows)


# --- permissions and capabilities ------------------------------------------------------------

def permission_id(prefix, command):
    return prefix + "-" + command.replace("_", "-")


def load_namespaces(path):
    namespaces = {}
    for ns in json.loads(path.read_text())["namespaces"]:
        commands = ns["commands"]
        if commands != sorted(commands) or len(set(commands)) != len(commands):
            fail("commands of %s must be unique and in identifier order" % ns["name"])
        members = []
        for member in ns["default"]:
            if ":" in member:
                members.append(member)  # a set of another namespace
            elif member in commands:
                members.append(permission_id("allow", member))
            else:
                fail("default set of %s names unknown command %s" % (ns["name"], member))
        namespaces[ns["name"]] = {"commands": commands, "default": members}
    if list(namespaces) != sorted(namespaces):
        fail("namespaces must be listed in name order")
    return namespaces


def resolve(namespaces, reference, seen=()):
    """The (namespace, command) pairs a permission or set reference stands for, in order."""
    ns_name, _, ident = reference.rpartition(":")
    if ns_name not in namespaces:
        fail("unknown namespace in " + reference)
    if reference in seen:
        fail("set references itself: " + reference)
    ns = namespaces[ns_name]
    if ident == "default":
        pairs = []
        for member in ns["default"]:
            target = member if ":" in member else ns_name + ":" + member
            pairs += resolve(namespaces, target, seen + (reference,))
        return pairs
    for command in ns["commands"]:
        if ident == permission_id("allow", command):
            return [(ns_name, command)]
    fail("unknown permission " + reference)


def command_key(ns_name, command):
    short = ns_name[len("core:"):] if ns_name.startswith("core:") else ns_name
    return "plugin:" + short + "|" + command


def expand_capabilities(namespaces, capabilities, site_origin):
    grants = {}
    for cap in capabilities:
        entries = []
        for page in cap["pages"]:
            pattern = None if page == "local" else page.replace("{{SITE_ORIGIN}}", site_origin)
            entries.append((pattern, tuple(cap["windows"]), tuple(cap.get("webviews", []))))
        for reference in cap["permissions"]:
            for ns_name, command in resolve(namespaces, reference):
                listed = grants.setdefault(command_key(ns_name, command), [])
                for entry in entries:
                    if entry not in listed:
                        listed.append(entry)
    return dict(sorted(grants.items(), key=lambda item: item[0].encode()))


# --- C++ output -------------------------------------------------------------------------------

def sv_list(values):
    return "{" + ", ".join(text_literal(v) + "sv" for v in values) + "}"


def json_expr(value):
    """An expression building the JSON value in code."""
    if isinstance(value, dict):
        inner = ", ".join("{%s, %s}" % (text_literal(k), json_expr(v)) for k, v in value.items())
        return "nlohmann::json::object({%s})" % inner
    if isinstance(value, list):
        return "nlohmann::json::array({%s})" % ", ".join(json_expr(v) for v in value)
    if isinstance(value, bool):
        return "nlohmann::json(%s)" % ("true" if value else "false")
    if value is None:
        return "nlohmann::json(nullptr)"
    if isinstance(value, (int, float)):
        return "nlohmann::json(%r)" % value
    return "nlohmann::json(std::string(%s))" % text_literal(value)


def generate(args):
    config = json.loads((args.config_dir / "app.json").read_text())
    namespaces = load_namespaces(args.permissions)
    capabilities = [json.loads(p.read_text()) for p in args.capability]
    grants = expand_capabilities(namespaces, capabilities, args.site_origin)
    width, height, pixels = decode_png_rgba(args.icon.read_bytes())
    if any(pixels[i] != 255 for i in range(3, len(pixels), 4)):
        fail("the window icon must be fully opaque")
    scripts = [p.read_bytes() for p in args.script]

    out = ["// Generated by tools/gen_context.py from config/. Do not edit.",
           '#include "context/constants.hpp"', "",
           "using namespace std::string_view_literals;", "",
           "namespace qmr::context::generated {", "namespace {", ""]

    ns_refs = []
    for index, (name, ns) in enumerate(namespaces.items()):
        spans = []
        for kind, values in (("Commands", ns["commands"]), ("Default", ns["default"])):
            if values:
                out.append("constexpr std::string_view k%s%d[] = %s;" % (kind, index, sv_list(values)))
                spans.append("std::span(k%s%d)" % (kind, index))
            else:
                spans.append("std::span<const std::string_view>()")
        ns_refs.append("    {%s, %s, %s}," % (text_literal(name) + "sv", spans[0], spans[1]))
    out += ["", "constexpr NamespaceConstants kNamespaces[] = {"] + ns_refs + ["};", ""]

    # Identical entry lists are shared between keys; every key gets its own compiled copy.
    lists, grant_refs = {}, []
    for key, entries in grants.items():
        signature = tuple(entries)
        if signature not in lists:
            index = len(lists)
            lists[signature] = index
            rows = []
            for e, (pattern, windows, webviews) in enumerate(entries):
                out.append("constexpr std::string_view kWindows%d_%d[] = %s;" % (index, e, sv_list(windows)))
                webview_span = "std::span<const std::string_view>()"
                if webviews:
                    out.append("constexpr std::string_view kWebviews%d_%d[] = %s;" % (index, e, sv_list(webviews)))
                    webview_span = "std::span(kWebviews%d_%d)" % (index, e)
                rows.append("    {%s, %s, std::span(kWindows%d_%d), %s}," % (
                    "false" if pattern else "true", text_literal(pattern or "") + "sv", index, e,
                    webview_span))
            out += ["constexpr GrantEntryConstants kEntries%d[] = {" % index] + rows + ["};", ""]
        grant_refs.append("    {%s, std::span(kEntries%d)}," % (text_literal(key), lists[signature]))
    out += ["constexpr GrantConstants kGrants[] = {"] + grant_refs + ["};", ""]

    out.append("const unsigned char kWindowIcon[] =\n    %s;" % bytes_literal(pixels))
    for index, script in enumerate(scripts):
        out.append("constexpr std::string_view kScript%d =\n    %ssv;" % (index, bytes_literal(script)))
    out.append("constexpr std::string_view kScripts[] = {%s};" %
               ", ".join("kScript%d" % i for i in range(len(scripts))))
    out.append("constexpr std::string_view kIcons[] = %s;" % sv_list(config["bundle"]["icons"]))

    services = config.get("services", {})
    out += ["", "std::map<std::string, nlohmann::json> make_services() {",
            "    std::map<std::string, nlohmann::json> services;"]
    for name, value in services.items():
        out.append("    services.emplace(%s, %s);" % (text_literal(name), json_expr(value)))
    out += ["    return services;", "}", "", "}  // namespace", ""]

    app, security = config["application"], config["application"]["security"]
    if app.get("windows"):
        fail("the configuration declares no windows; the app creates its windows in code")
    identifier = config["identifier"].replace("{{APP_IDENTIFIER}}", args.app_identifier)
    fields = [
        ("product_name", text_literal(config["product_name"]) + "sv"),
        ("version_text", text_literal(config["version"]) + "sv"),
        ("app_identifier", text_literal(identifier) + "sv"),
        ("content_security_policy", text_literal(security["content_security_policy"]) + "sv"),
        ("freeze_object_prototype", str(security["freeze_object_prototype"]).lower()),
        ("asset_policy_rewrite_disabled", str(security["asset_policy_rewrite_disabled"]).lower()),
        ("macos_private_interface", str(app["macos_private_interface"]).lower()),
        ("global_script_injection", str(app["global_script_injection"]).lower()),
        ("gtk_application_id", str(app["gtk_application_id"]).lower()),
        ("frontend_source", text_literal(config["build"]["frontend_source"]) + "sv"),
        ("bundle_active", str(config["bundle"]["active"]).lower()),
        ("bundle_icons", "std::span(kIcons)"),
        ("make_services", "&make_services"),
        ("authors", text_literal(args.authors) + "sv"),
        ("description", text_literal(config["package"]["description"]) + "sv"),
        ("package_name", text_literal(config["package"]["package_name"]) + "sv"),
        ("namespaces", "std::span(kNamespaces)"),
        ("grants", "std::span(kGrants)"),
        ("window_icon", "std::span<const std::uint8_t>(kWindowIcon, sizeof kWindowIcon - 1)"),
        ("window_icon_width", "%du" % width),
        ("window_icon_height", "%du" % height),
        ("injected_scripts", "std::span(kScripts)"),
    ]
    out += ["const ContextConstants& constants() {",
            "    static const ContextConstants kConstants{"]
    out += ["        .%s = %s," % (name, value) for name, value in fields]
    out += ["    };", "    return kConstants;", "}", "", "}  // namespace qmr::context::generated", ""]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--config-dir", required=True, type=pathlib.Path)
    parser.add_argument("--capability", required=True, action="append", type=pathlib.Path)
    parser.add_argument("--permissions", required=True, type=pathlib.Path)
    parser.add_argument("--icon", required=True, type=pathlib.Path)
    parser.add_argument("--script", required=True, action="append", type=pathlib.Path)
    parser.add_argument("--app-identifier", required=True)
    parser.add_argument("--site-origin", required=True)
    parser.add_argument("--authors", required=True)
    parser.add_argument("--out", required=True, type=pathlib.Path)
    args = parser.parse_args()
    write_if_changed(args.out, generate(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
