#!/usr/bin/env python3
"""Stand-alone installer for the Lumbra plugin from a plugin source directory.

The supported path is `grellix quarn plugin install`; this script is for a source tree on a
machine where that is not at hand. It copies the source into Quarn's plugin cache, writes the
grellix hint when a grellix is found and enables the plugin in Quarn's config.toml.

    python3 scripts/install_plugin.py [--source DIR] [--marketplace NAME]
                                      [--quarn-home DIR] [--grellix-bin PATH]
"""

import argparse
import json
import os
import re
import shutil
import stat
import sys
import tempfile

SEGMENT_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$")

# Manifests of other coding agents' plugin formats, read for a name when the source has no
# .quarn-plugin/plugin.json.
FALLBACK_MANIFESTS = (
    os.path.join(".agent-plugin", "plugin.json"),
    os.path.join(".plugin", "plugin.json"),
    "plugin.json",
)


class InstallError(Exception):
    pass


class ArgumentParser(argparse.ArgumentParser):
    """Usage errors end with status 1, like every other failure."""

    def error(self, message):
        self.print_usage(sys.stderr)
        print("install_plugin.py: %s" % message, file=sys.stderr)
        sys.exit(1)


def validate_segment(value, label):
    if not isinstance(value, str) or not value.strip():
        raise InstallError("%s must be a non-empty string" % label)
    if value != value.strip() or value in (".", "..") or not SEGMENT_RE.match(value):
        raise InstallError(
            "%s must use letters, numbers, '.', '_' or '-' and must not contain path separators"
            % label
        )


def read_name(path):
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        raise InstallError("read plugin manifest %s: %s" % (path, e))
    name = doc.get("name") if isinstance(doc, dict) else None
    return name if isinstance(name, str) else ""


def plugin_name(source):
    """The manifest's name, and whether a minimal manifest has to be written."""
    manifest = os.path.join(source, ".quarn-plugin", "plugin.json")
    if os.path.isfile(manifest):
        return read_name(manifest), False
    for rel in FALLBACK_MANIFESTS:
        path = os.path.join(source, rel)
        if os.path.isfile(path):
            name = read_name(path)
            if name.strip():
                return name, True
    raise InstallError("no plugin manifest with a name found in %s" % source)


def is_exec_file(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def trusted_place(path):
    """Owned by the user or root, in a directory that not everyone can write."""
    try:
        st = os.stat(path)
        dst = os.stat(os.path.dirname(os.path.abspath(path)))
    except OSError:
        return False
    owner_ok = st.st_uid in (0, os.getuid()) if hasattr(os, "getuid") else True
    return owner_ok and not (dst.st_mode & stat.S_IWOTH)


def find_grellix(explicit, source):
    """The grellix to name in the hint, or None. An explicit path must be usable."""
    if explicit:
        if not is_exec_file(explicit):
            raise InstallError("--grellix-bin %s is not an executable file" % explicit)
        return explicit
    env_bin = os.environ.get("GRELLIX_BIN", "")
    if env_bin:
        if not is_exec_file(env_bin):
            raise InstallError("GRELLIX_BIN %s is not an executable file" % env_bin)
        return env_bin
    hint = os.path.join(source, ".grellix-bin")
    if os.path.isfile(hint):
        try:
            with open(hint, encoding="utf-8") as f:
                first = f.readline().strip()
        except UnicodeDecodeError as e:
            raise InstallError("read grellix hint %s: not UTF-8 text (%s)" % (hint, e.reason))
        # Only an absolute path: an empty or relative one would be looked for in whatever the
        # current directory is.
        if os.path.isabs(first) and is_exec_file(first):
            return first
    candidates = [os.path.join(source, rel)
                  for rel in ("grellix", "grellix.exe", os.path.join("bin", "grellix"),
                              os.path.join("bin", "grellix.exe"))]
    parts = os.path.normpath(source).split(os.sep)
    if parts[-3:] == ["src", "plugins", "lumbra"]:
        checkout = os.sep.join(parts[:-3]) or os.sep
        candidates += [os.path.join(checkout, "build", "release", "grellix"),
                       os.path.join(checkout, "build", "ci", "grellix")]
    for c in candidates:
        if is_exec_file(c) and trusted_place(c):
            return c
    for name in ("grellix", "grellix.exe"):
        found = shutil.which(name)
        if found:
            return found
    return None


def check_inside(target, cache):
    """The target must stay inside the plugin cache once links are followed."""
    real_cache = os.path.realpath(cache)
    real_target = os.path.realpath(target)
    if os.path.commonpath([real_cache, real_target]) != real_cache or real_target == real_cache:
        raise InstallError("plugin target %s resolves to %s, outside %s"
                           % (target, real_target, real_cache))


def replace_tree(source, target):
    """Puts a copy of source at target: the copy goes into a temporary sibling, the old target
    is renamed away, the copy renamed in and the old one removed. The installed copy's own
    installer (source is target) copies nothing."""
    if os.path.realpath(source) == os.path.realpath(target):
        return
    parent = os.path.dirname(target)
    os.makedirs(parent, mode=0o755, exist_ok=True)
    new = tempfile.mkdtemp(prefix=".local.new-", dir=parent)
    old = None
    try:
        skip = {os.path.realpath(new), os.path.realpath(target)}

        def ignore(directory, names):
            return [n for n in names
                    if os.path.realpath(os.path.join(directory, n)) in skip]

        shutil.copytree(source, new, symlinks=True, ignore=ignore, dirs_exist_ok=True)
        if os.path.lexists(target):
            old = tempfile.mkdtemp(prefix=".local.old-", dir=parent)
            os.rename(target, os.path.join(old, "local"))
        try:
            os.rename(new, target)
        except OSError:
            if old is not None:
                os.rename(os.path.join(old, "local"), target)
            raise
    finally:
        if os.path.lexists(new):
            shutil.rmtree(new, ignore_errors=True)
        if old is not None:
            shutil.rmtree(old, ignore_errors=True)


# config.toml, edited as lines: a header is a line outside every multi-line string and array
# that, without blanks, a trailing CR and a trailing comment, starts with "[" and ends with "]".
# The plugin's sections and the dotted keys that define its table go; every other line stays
# as it is.

def _drop_comment(s):
    quote = None
    i = 0
    while i < len(s):
        c = s[i]
        if quote == '"' and c == "\\":
            i += 2
            continue
        if quote:
            if c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif c == "#":
            return s[:i]
        i += 1
    return s


def header_name(line):
    s = _drop_comment(line.rstrip(" \t\r").strip(" \t")).strip(" \t")
    if len(s) >= 2 and s.startswith("[") and s.endswith("]"):
        return s[1:-1]
    return None


def _key_parts(key):
    parts, cur, quote, quoted = [], "", None, False
    for c in key:
        if quote:
            if c == quote:
                quote = None
            else:
                cur += c
            continue
        if c == ".":
            parts.append(cur if quoted else cur.strip(" \t"))
            cur, quoted = "", False
        elif c in "\"'":
            if cur.strip(" \t"):
                return None
            cur, quote, quoted = "", c, True
        elif quoted:
            if c not in " \t":
                return None
        else:
            cur += c
    if quote:
        return None
    parts.append(cur if quoted else cur.strip(" \t"))
    return parts


def is_plugin_key(name, plugin, marketplace):
    if name == 'plugins."%s@%s"' % (plugin, marketplace):
        return True
    return _key_parts(name) == ["plugins", "%s@%s" % (plugin, marketplace)]


class _LineScanner:
    """Knows whether the next line starts outside every multi-line value: a \"\"\" or '''
    string, or an array or inline table left open. Only such a line can be a header or start a
    key. Header lines are not fed."""

    def __init__(self):
        self.multi = None  # the quote of an open multi-line string
        self.depth = 0  # brackets and braces open

    def clear(self):
        return self.multi is None and self.depth == 0

    def feed(self, line):
        i, n = 0, len(line)
        while i < n:
            if self.multi:
                i = self._close_multi(line, i)
                continue
            c = line[i]
            if c == "#":
                return
            if c in "\"'":
                if line[i:i + 3] == c * 3:
                    self.multi = c
                    i += 3
                else:
                    i = self._close_single(line, i + 1, c)
                continue
            if c in "[{":
                self.depth += 1
            elif c in "]}" and self.depth > 0:
                self.depth -= 1
            i += 1

    @staticmethod
    def _close_single(line, i, quote):
        while i < len(line):
            if quote == '"' and line[i] == "\\":
                i += 2
                continue
            if line[i] == quote:
                return i + 1
            i += 1
        return len(line)

    def _close_multi(self, line, i):
        q = self.multi
        while i < len(line):
            if q == '"' and line[i] == "\\":
                i += 2
                continue
            if line[i:i + 3] == q * 3:
                end = i + 3
                while end < len(line) and end - i < 5 and line[end] == q:
                    end += 1
                self.multi = None
                return end
            i += 1
        return len(line)


def _line_key(line):
    """The parts of the dotted key a line starts with, or None."""
    quote = None
    i = 0
    while i < len(line):
        c = line[i]
        if quote == '"' and c == "\\":
            i += 2
            continue
        if quote:
            if c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif c == "#":
            return None
        elif c == "=":
            key = line[:i].strip(" \t")
            return _key_parts(key) if key else None
        i += 1
    return None


def _drop_keys(lines, has_header, prefix):
    """The lines without the keys that start with prefix (and the lines their values go on
    over), and how many keys were dropped."""
    kept, dropped, dropping = [], 0, False
    scan = _LineScanner()
    for i, line in enumerate(lines):
        if i == 0 and has_header:
            kept.append(line)
            continue
        if scan.clear():
            parts = _line_key(line)
            dropping = parts is not None and parts[:len(prefix)] == prefix
            if dropping:
                dropped += 1
        scan.feed(line)
        if not dropping:
            kept.append(line)
    return kept, dropped


def drop_plugin(sections, plugin, marketplace):
    """What is not the plugin's: its sections go, and so do the dotted keys that define its
    table elsewhere (in the preamble and under [plugins])."""
    part = "%s@%s" % (plugin, marketplace)
    kept = []
    for i, (name, lines) in enumerate(sections):
        if i == 0:
            lines, _ = _drop_keys(lines, False, ["plugins", part])
        elif is_plugin_key(name, plugin, marketplace):
            continue
        elif _key_parts(name) == ["plugins"]:
            lines, _ = _drop_keys(lines, True, [part])
        kept.append((name, lines))
    return kept


def split_sections(text):
    sections = [(None, [])]
    scan = _LineScanner()
    for line in text.split("\n"):
        name = header_name(line) if scan.clear() else None
        if name is not None:
            sections.append((name, []))
        else:
            scan.feed(line)
        sections[-1][1].append(line)
    return sections


def render_sections(sections):
    # The file's own line end, that of its first line, also for the lines and blank lines put
    # in, as grellix's editor writes them.
    count = sum(len(lines) for _, lines in sections)
    crlf = False
    for _, lines in sections:
        if lines:
            crlf = count > 1 and lines[0].endswith("\r")
            break
    eol = "\r\n" if crlf else "\n"
    parts = []
    for _, lines in sections:
        cut = [l[:-1] if crlf and l.endswith("\r") else l for l in lines]
        b, e = 0, len(cut)
        while b < e and cut[b] == "":
            b += 1
        while e > b and cut[e - 1] == "":
            e -= 1
        if b < e:
            parts.append(eol.join(cut[b:e]))
    return (eol + eol).join(parts) + eol


def update_config(path, plugin, marketplace):
    # Bytes that are not UTF-8 pass through unchanged, as they do in grellix's editor.
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "surrogateescape")
    except FileNotFoundError:
        text = ""
    except OSError as e:
        raise InstallError("read Quarn config %s: %s" % (path, e))
    kept = drop_plugin(split_sections(text), plugin, marketplace)
    key = 'plugins."%s@%s"' % (plugin, marketplace)
    kept.append((key, ["[%s]" % key, "enabled = true"]))
    target = os.path.realpath(path)  # a link keeps pointing at the file it names
    os.makedirs(os.path.dirname(target), mode=0o755, exist_ok=True)
    try:
        mode = stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        mode = 0o644
    fd, tmp = tempfile.mkstemp(prefix=".config.toml.", dir=os.path.dirname(target))
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(render_sections(kept).encode("utf-8", "surrogateescape"))
        os.chmod(tmp, mode)
        os.replace(tmp, target)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def default_quarn_home():
    home = os.environ.get("QUARN_HOME", "").strip()
    return home if home else os.path.join("~", ".quarn")


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = ArgumentParser(description="Install the Lumbra plugin into Quarn's home.")
    parser.add_argument("--source", default=os.path.dirname(here),
                        help="plugin source directory (default: the plugin holding this script)")
    parser.add_argument("--marketplace", default="debug", help="marketplace segment (default: debug)")
    parser.add_argument("--quarn-home", default=None, help="Quarn's home (default: QUARN_HOME or ~/.quarn)")
    parser.add_argument("--grellix-bin", default="", help="the grellix the plugin should run")
    args = parser.parse_args(argv)

    try:
        validate_segment(args.marketplace, "marketplace")
        source = os.path.realpath(os.path.expanduser(args.source))
        if not os.path.isdir(source):
            raise InstallError("plugin source %s is not a directory" % source)
        name, needs_manifest = plugin_name(source)
        validate_segment(name, "plugin manifest name")
        quarn_home = os.path.realpath(os.path.expanduser(args.quarn_home or default_quarn_home()))
        cache = os.path.join(quarn_home, "plugins", "cache")
        target = os.path.join(cache, args.marketplace, name, "local")
        config = os.path.join(quarn_home, "config.toml")
        check_inside(target, cache)

        replace_tree(source, target)
        if needs_manifest:
            os.makedirs(os.path.join(target, ".quarn-plugin"), mode=0o755, exist_ok=True)
            with open(os.path.join(target, ".quarn-plugin", "plugin.json"), "w",
                      encoding="utf-8") as f:
                json.dump({"name": name}, f)
                f.write("\n")
        grellix = find_grellix(args.grellix_bin, source)
        if grellix:
            grellix = os.path.realpath(os.path.abspath(grellix))
            hint = os.path.join(target, ".grellix-bin")
            if os.path.lexists(hint):
                os.unlink(hint)
            fd = os.open(hint, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(grellix + "\n")
        update_config(config, name, args.marketplace)
    except (InstallError, OSError) as e:
        print("install_plugin.py: %s" % e, file=sys.stderr)
        return 1

    print("Installed %s@%s" % (name, args.marketplace))
    print("Target: %s" % target)
    print("Config: %s" % config)
    if grellix:
        print("Grellix: %s" % grellix)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
