"""Helpers shared by the generators: C++ string literals of arbitrary bytes, and writing the
generated source."""

_PLAIN = set(range(0x20, 0x7F)) - {ord("\\"), ord('"'), ord("?")}


def bytes_literal(data, width=96):
    """A C++ string literal (split over lines) holding exactly the given bytes.

    Bytes outside printable ASCII are written as three-digit octal escapes, which never
    swallow a following digit; "?" is escaped so no trigraph-like sequence appears.
    """
    if not data:
        return '""'
    pieces, line = [], ""
    for b in data:
        if b in _PLAIN:
            piece = chr(b)
        elif b == 0x0A:
            piece = "\\n"
        else:
            piece = "\\%03o" % b
        line += piece
        if len(line) >= width or b == 0x0A:
            pieces.append('"' + line + '"')
            line = ""
    if line:
        pieces.append('"' + line + '"')
    return "\n    ".join(pieces)


def text_literal(text):
    return bytes_literal(text.encode("utf-8"))


def write_if_changed(out, source):
    """Writes the generated source to the path `out`, creating its folder.

    Rewrites only on change, so an unchanged file does not recompile its users.
    """
    out.parent.mkdir(parents=True, exist_ok=True)
    if not out.exists() or out.read_text() != source:
        out.write_text(source)
