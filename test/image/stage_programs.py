#!/usr/bin/env python3
"""The programs scripts/build-image.sh runs, and the Dockerfile's build stage that must have them.

  stage_programs.py <source dir>
      Reads build-image.sh and every script it sources (following their own sources), finds
      each program they call by name or path, or look up with `command -v`, and checks that the
      Debian package it comes from on this machine is one the build stage installs by name or
      one that Debian's base image carries (priority required, as a minimal bootstrap has).
  stage_programs.py --view <source dir> -- <command>...
      As root: enters a mount namespace of its own, private, before it mounts anything, so that
      nothing it mounts is seen where it was started; there hides from /usr/bin, /usr/sbin,
      /usr/local/bin and /usr/local/sbin every program that the stage's packages and what they
      depend on do not ship, and runs the command with the stage's PATH.
"""

import ctypes
import os
import re
import subprocess
import sys

STAGE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
BIN_DIRS = ("/usr/bin", "/usr/sbin")


class Command:
    def __init__(self, words, line, func):
        self.words, self.line, self.func = words, line, func


class Parser:
    """A reader of the shell these scripts are written in: enough to tell the words that
    start a command (also in command substitutions, process substitutions and the bodies of
    functions) from arguments, strings, case patterns, for lists, tests, arithmetic and
    here-documents."""

    def __init__(self, text):
        self.s, self.i, self.line = text, 0, 1
        # runners: a function that runs its arguments as a command -> the arguments it shifts first
        self.commands, self.functions, self.runners, self.shifts = [], set(), {}, {}
        self.func_stack = []  # (name, brace depth of its body)
        self.depth = 0
        self.heredocs = []

    def error(self, what):
        raise SyntaxError("line %d: %s" % (self.line, what))

    def peek(self, n=0):
        j = self.i + n
        return self.s[j] if j < len(self.s) else ""

    def advance(self, n=1):
        for _ in range(n):
            if self.i < len(self.s) and self.s[self.i] == "\n":
                self.line += 1
            self.i += 1

    def skip_blanks(self):
        while self.peek() in (" ", "\t") or (self.peek() == "\\" and self.peek(1) == "\n"):
            self.advance(2 if self.peek() == "\\" else 1)

    def skip_balanced(self, open_, close):
        depth = 0
        while self.i < len(self.s):
            c = self.peek()
            if c == "\\":
                self.advance(2)
                continue
            if c == "'" and open_ != "{":
                self.single_quoted()
                continue
            if c == '"':
                self.double_quoted()
                continue
            if c == "$" and self.peek(1) == "(" and self.peek(2) != "(":
                self.advance(2)
                self.sequence(")")
                continue
            if c == open_:
                depth += 1
            elif c == close:
                depth -= 1
                if depth == 0:
                    self.advance()
                    return
            self.advance()
        self.error("unbalanced " + open_)

    def single_quoted(self):
        self.advance()
        while self.peek() != "'":
            if not self.peek():
                self.error("unterminated '")
            self.advance()
        self.advance()

    def double_quoted(self):
        self.advance()
        while self.peek() != '"':
            if not self.peek():
                self.error('unterminated "')
            if self.peek() == "\\":
                self.advance(2)
            elif self.peek() == "$" or self.peek() == "`":
                self.expansion()
            else:
                self.advance()
        self.advance()

    def expansion(self):
        """At a $ or a backtick: skips the expansion, reading the commands inside it."""
        if self.peek() == "`":
            self.advance()
            start = self.i
            while self.peek() != "`":
                if not self.peek():
                    self.error("unterminated `")
                self.advance(2 if self.peek() == "\\" else 1)
            inner = Parser(self.s[start:self.i])
            inner.sequence("")
            self.take(inner)
            self.advance()
        elif self.peek(1) == "(" and self.peek(2) == "(":
            self.advance()
            self.skip_balanced("(", ")")
        elif self.peek(1) == "(":
            self.advance(2)
            self.sequence(")")
        elif self.peek(1) == "{":
            self.advance()
            self.skip_balanced("{", "}")
        elif self.peek(1) == "'":
            self.advance(2)
            while self.peek() != "'":
                self.advance(2 if self.peek() == "\\" else 1)
            self.advance()
        else:
            self.advance()

    def take(self, inner):
        for c in inner.commands:
            c.line += self.line - 1
            c.func = c.func or (self.func_stack[-1][0] if self.func_stack else None)
        self.commands += inner.commands
        self.functions |= inner.functions
        self.runners.update(inner.runners)

    def word(self, test=False):
        """Reads one word and returns its text as written. In a test ([[ ]]) or an array's
        list, only blanks and newlines end it (and a ")" an array's list)."""
        start = self.i
        stops = " \t\n" if test else " \t\n|&;()<>"
        while self.i < len(self.s):
            c = self.peek()
            if c == "\\" and self.peek(1) == "\n":
                break
            if test is True and self.s[start:self.i] == "]]" and c in ";)|&":
                break
            if c in stops:
                if c in "<>" and self.peek(1) == "(" and self.i == start:
                    self.advance(2)
                    self.sequence(")")
                    continue
                break
            if test == "array" and c == ")":
                break
            if c == "\\":
                self.advance(2)
            elif c == "'":
                self.single_quoted()
            elif c == '"':
                self.double_quoted()
            elif c in "$`":
                self.expansion()
            else:
                self.advance()
        return self.s[start:self.i]

    def redirection(self):
        """At < or >: reads the operator and its target; a here-document's body is skipped at
        the end of the line."""
        m = re.match(r"<<<|<<-|<<|<>|<&|>&|>>|>\||<|>", self.s[self.i:])
        op = m.group(0)
        self.advance(len(op))
        self.skip_blanks()
        target = self.word()
        if op in ("<<", "<<-"):
            self.heredocs.append((re.sub(r"['\"\\]", "", target), op == "<<-"))

    def newline(self):
        self.advance()
        for delim, tabs in self.heredocs:
            while self.i < len(self.s):
                end = self.s.find("\n", self.i)
                end = len(self.s) if end < 0 else end
                text = self.s[self.i:end]
                self.line += 1
                self.i = end + 1
                if (text.lstrip("\t") if tabs else text) == delim:
                    break
        self.heredocs = []

    def sequence(self, until):
        """Reads commands up to the unmatched `until` (")" for a substitution, "" for the end)."""
        expect = "cmd"  # cmd, args, pattern (of a case), words (of a for), end
        words, cases = [], []
        start_line = self.line

        def finish():
            nonlocal words
            if words:
                func = self.func_stack[-1][0] if self.func_stack else None
                self.commands.append(Command(words, start_line, func))
                if func and words[0] == "shift":
                    self.shifts[func] = self.shifts.get(func, 0) + int(words[1] if len(words) > 1 else 1)
                if words[0].strip('"') == "$@" or (words[0] == "exec" and '"$@"' in words):
                    if func:
                        self.runners[func] = self.shifts.get(func, 0)
            words = []

        while True:
            self.skip_blanks()
            c = self.peek()
            if not c:
                if until:
                    self.error("missing " + until)
                finish()
                return
            if c == "#" and expect != "pattern":
                while self.peek() not in ("\n", ""):
                    self.advance()
                continue
            if c == "\n":
                finish()
                self.newline()
                if expect != "pattern":
                    expect = "cmd"
                continue
            if c == ")" and until == ")" and expect != "pattern" and not cases:
                finish()
                self.advance()
                return
            if expect == "pattern":
                if c == "(":
                    self.advance()
                    continue
                if c == ")":
                    self.advance()
                    expect = "cmd"
                    continue
                if c == "|":
                    self.advance()
                    continue
                w = self.word()
                if w == "esac":
                    cases.pop()
                    expect = "end"
                continue
            if c in ";&|":
                finish()
                if self.s.startswith(";;", self.i) and cases:
                    self.advance(3 if self.s.startswith(";;&", self.i) else 2)
                    expect = "pattern"
                    continue
                self.advance(2 if self.peek(1) in "&|" and c != ";" else 1)
                if c == ";" and self.peek() == "&" and cases:
                    self.advance()
                    expect = "pattern"
                    continue
                expect = "cmd"
                continue
            if c == "(":
                if expect == "cmd" and self.peek(1) == "(":
                    self.skip_balanced("(", ")")
                    expect = "end"
                    continue
                self.advance()
                if expect == "cmd":
                    self.sequence(")")
                    expect = "end"
                    continue
                if expect == "args" and self.peek() == ")" and len(words) == 1:
                    # name() { ...: a function's definition.
                    self.advance()
                    self.functions.add(words[0])
                    self.func_stack.append((words[0], self.depth + 1))
                    words = []
                    expect = "cmd"
                    continue
                self.error("unexpected (")
            if c == ")":
                self.error("unexpected )")
            if c in "<>" and self.peek(1) != "(":
                self.redirection()
                continue
            if expect == "words":
                w = self.word()
                continue
            w = self.word()
            if c in "<>" and not w:
                continue
            if re.fullmatch(r"[0-9]+|\{[A-Za-z_][A-Za-z0-9_]*\}", w) and self.peek() in "<>":
                self.redirection()
                continue
            if expect == "end":
                if w in ("}", "fi", "done", "esac"):
                    self.close(w, cases)
                    continue
                if w in ("then", "do", "else", "elif"):
                    expect = "cmd"
                    continue
                continue
            if expect == "cmd":
                if w in ("if", "then", "elif", "else", "do", "while", "until", "!", "time"):
                    continue
                if w == "{":
                    self.depth += 1
                    continue
                if w in ("}", "fi", "done", "esac"):
                    self.close(w, cases)
                    expect = "end"
                    continue
                if w == "function":
                    self.skip_blanks()
                    name = self.word()
                    self.functions.add(name)
                    self.func_stack.append((name, self.depth + 1))
                    continue
                if w in ("for", "select"):
                    self.skip_blanks()
                    if self.peek() == "(":
                        self.skip_balanced("(", ")")
                    expect = "words"
                    continue
                if w == "case":
                    self.skip_blanks()
                    self.word()
                    self.skip_blanks()
                    if self.word() != "in":
                        self.error("case without in")
                    cases.append(True)
                    expect = "pattern"
                    continue
                if w == "[[":
                    while True:
                        while self.peek() in (" ", "\t", "\n"):
                            self.advance()
                        if self.word(test=True) == "]]":
                            break
                    expect = "end"
                    continue
                if re.match(r"[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])?\+?=", w):
                    self.array(w)
                    continue
                start_line = self.line
                words = [w]
                expect = "args"
                continue
            # An argument of declare or local may be an array too.
            if re.match(r"[A-Za-z_][A-Za-z0-9_]*\+?=$", w):
                self.array(w)
            words.append(w)

    def array(self, w):
        """After name= or name+=: an array's list, when one follows."""
        if w.endswith("=") and self.peek() == "(":
            self.advance()
            while True:
                while self.peek() in (" ", "\t", "\n"):
                    self.advance()
                if self.peek() == ")":
                    self.advance()
                    return
                self.word(test="array")

    def close(self, w, cases):
        if w == "}":
            if self.func_stack and self.func_stack[-1][1] == self.depth:
                self.func_stack.pop()
            self.depth -= 1
        elif w == "esac" and cases:
            cases.pop()


def unquoted(raw):
    """The word's value when it holds no expansion, else None."""
    out, i = [], 0
    while i < len(raw):
        c = raw[i]
        if c == "'":
            j = raw.index("'", i + 1)
            out.append(raw[i + 1:j])
            i = j + 1
        elif c == '"':
            i += 1
            while raw[i] != '"':
                if raw[i] in "$`":
                    return None
                if raw[i] == "\\" and raw[i + 1] in '"\\$`':
                    i += 1
                out.append(raw[i])
                i += 1
            i += 1
        elif c in "$`*?[":
            return None
        elif c == "\\":
            out.append(raw[i + 1])
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def builtins():
    out = subprocess.run(["bash", "-c", "compgen -b; compgen -k"], capture_output=True,
                         text=True, check=True).stdout
    return set(out.split())


def calls(commands, functions, runners):
    """(how, name, line, script) for each program run or looked up: how is "run" or "lookup"."""
    skip = builtins() | functions
    out = []

    def command(words, line, where):
        if not words:
            return
        name = unquoted(words[0])
        rest = words[1:]
        if name is None:
            return
        if name in ("exec", "command", "builtin"):
            lookup = False
            while rest and unquoted(rest[0]) is not None and unquoted(rest[0]).startswith("-"):
                flag = unquoted(rest.pop(0))
                if name == "exec" and flag == "-a":
                    rest = rest[1:]
                lookup = lookup or (name == "command" and flag in ("-v", "-V"))
            if lookup:
                for w in rest:
                    v = unquoted(w)
                    if v is not None and v != "--":
                        out.append(("lookup", v, line, where))
                return
            if name != "builtin":
                command(rest, line, where)
            return
        if name in runners:
            command(rest[runners[name]:], line, where)
            return
        if name in skip and "/" not in name:
            return
        out.append(("run", name, line, where))
        if name == "env":
            while rest and (unquoted(rest[0]) or "").startswith("-") or (
                    rest and re.match(r"[A-Za-z_][A-Za-z0-9_]*=", rest[0])):
                rest = rest[1:]
            command(rest, line, where)
        elif name in ("setpriv", "xargs", "nice", "nohup", "timeout", "stdbuf"):
            if "--" in rest:
                command(rest[rest.index("--") + 1:], line, where)
        elif name == "find":
            for k, w in enumerate(rest):
                if w in ("-exec", "-execdir", "-ok", "-okdir"):
                    command(rest[k + 1:], line, where)
        elif name in ("bash", "sh") and "-c" in rest:
            code = unquoted(rest[rest.index("-c") + 1]) if rest.index("-c") + 1 < len(rest) else None
            if code is not None:
                inner = Parser(code)
                inner.sequence("")
                for c in inner.commands:
                    command(c.words, line, where)

    for c in commands:
        command(c.words, c.line, c.script)
    return out


def read_scripts(src, first="scripts/build-image.sh"):
    """Parses the script and every script it sources, and those they source."""
    todo, seen = [first], {}
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        p = Parser(open(os.path.join(src, path)).read())
        try:
            p.sequence("")
        except SyntaxError as e:
            sys.exit("%s: cannot read %s" % (path, e))
        seen[path] = p
        for c in p.commands:
            c.script = path
            if c.words[0] in (".", "source") and len(c.words) > 1:
                m = re.search(r"([A-Za-z0-9_.-]+\.sh)\"?$", c.words[1])
                if not m:
                    sys.exit("%s:%d sources %s, which this test cannot follow" % (path, c.line, c.words[1]))
                todo.append(os.path.join(os.path.dirname(path), m.group(1)))
    return seen


def dockerfile_packages(src):
    """The packages the first stage's `apt-get install` names."""
    text = re.sub(r"\\\n", " ", open(os.path.join(src, "Dockerfile")).read())
    text = "\n".join(l for l in text.splitlines() if not l.lstrip().startswith("#"))
    stage = re.split(r"^FROM ", text, flags=re.M)[1]
    m = re.search(r"apt-get install ([^&\n]*)", stage)
    if not m:
        sys.exit("the Dockerfile's build stage has no apt-get install")
    return [w for w in m.group(1).split() if not w.startswith("-")]


def installed():
    """Package -> (priority, essential, dependencies as lists of alternatives, provides)."""
    fmt = "${Package}\t${Status}\t${Priority}\t${Essential}\t${Pre-Depends}, ${Depends}\t${Provides}\n"
    out = subprocess.run(["dpkg-query", "-W", "-f=" + fmt], capture_output=True, text=True,
                         check=True).stdout
    pkgs, provided = {}, {}
    for line in out.splitlines():
        name, status, priority, essential, deps, provides = line.split("\t")
        if not status.endswith(" installed"):
            continue
        alts = []
        for dep in deps.split(","):
            names = [re.sub(r"[ (].*|:any$", "", a.strip()) for a in dep.split("|")]
            names = [re.sub(r":any$", "", n) for n in names if n]
            if names:
                alts.append(names)
        pkgs[name] = (priority, essential, alts)
        for p in provides.split(","):
            p = re.sub(r"[ (].*", "", p.strip())
            if p:
                provided.setdefault(p, []).append(name)
    return pkgs, provided


def owners():
    """Each file of an installed package, by its path under merged /usr, -> the package."""
    out = {}
    info = "/var/lib/dpkg/info"
    for f in os.listdir(info):
        if not f.endswith(".list"):
            continue
        pkg = f[:-5].split(":")[0]
        for path in open(os.path.join(info, f), errors="replace").read().splitlines():
            out.setdefault(merged(path), pkg)
    return out


def merged(path):
    for top in ("/bin", "/sbin", "/lib"):
        if path == top or path.startswith(top + "/"):
            return "/usr" + path
    return path


def base(pkgs):
    # The debian image is a minimal bootstrap: every package of priority required, and apt.
    return {n for n, (prio, ess, _) in pkgs.items() if prio == "required" or ess == "yes"} | {"apt"}


def closure(names, pkgs, provided):
    out, todo = set(), list(names)
    while todo:
        n = todo.pop()
        if n in out:
            continue
        if n not in pkgs:
            continue
        out.add(n)
        for alts in pkgs[n][2]:
            pick = next((a for a in alts if a in pkgs), None)
            if pick is None:
                pick = next((p for a in alts for p in provided.get(a, []) if p in pkgs), None)
            if pick:
                todo.append(pick)
    return out


def program_path(name):
    if "/" in name:
        return name if name.startswith("/") else None
    for d in STAGE_PATH.split(":"):
        p = os.path.join(d, name)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    return None


def package_of(path, own):
    """The package that ships the program, through links that are not a package's own
    (the alternatives)."""
    seen = set()
    while path not in seen:
        seen.add(path)
        pkg = own.get(merged(path))
        if pkg:
            return pkg
        if not os.path.islink(path):
            return None
        path = os.path.join(os.path.dirname(path), os.readlink(path))
        path = os.path.normpath(path)
    return None


def check(src):
    scripts = read_scripts(src)
    commands, functions, runners = [], set(), {}
    for p in scripts.values():
        commands += p.commands
        functions |= p.functions
        runners.update(p.runners)
    found = calls(commands, functions, runners)
    listed = dockerfile_packages(src)
    pkgs, provided = installed()
    own = owners()
    # What apt-get install gives the stage: the packages named, what they depend on, and the
    # base image.
    carried = closure(base(pkgs), pkgs, provided)
    have = closure(set(listed), pkgs, provided) | carried
    bad, seen = [], {}
    for how, name, line, script in found:
        if name.startswith(("scripts/", "./")):
            continue  # the repository's own
        path = program_path(name)
        if path is None:
            if how == "run":
                bad.append("%s:%d runs %s, which is no program on this machine" % (script, line, name))
            continue
        pkg = package_of(path, own)
        seen.setdefault(name, (pkg, "%s:%d" % (script, line)))
        if pkg is None:
            bad.append("%s:%d runs %s (%s), which no Debian package ships" % (script, line, name, path))
        elif pkg not in have:
            bad.append("%s:%d runs %s, from the package %s, which the Dockerfile's build stage does "
                       "not install (add it to its apt-get install)" % (script, line, name, pkg))
    for name, (pkg, where) in sorted(seen.items()):
        note = ("" if pkg in listed else "  (base image)" if pkg in carried else
                "  (a dependency)" if pkg in have else "  (missing)")
        print("%-16s %-18s %s%s" % (name, pkg, where, note))
    print("scripts read: " + " ".join(sorted(scripts)), flush=True)
    missing = [p for p in listed if p not in pkgs]
    if missing:
        bad.append("packages the Dockerfile installs but this machine has not, so their programs "
                   "were not judged: " + " ".join(missing))
    if bad:
        print("\n".join(bad), file=sys.stderr)
        return 1
    print("ok: %d programs, each from a package of the build stage" % len(seen))
    return 0


def own_namespace():
    """Enters a mount namespace of this process's own, whose mounts reach no other."""
    before = os.stat("/proc/self/ns/mnt").st_ino
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        sys.exit("--view mounts in a mount namespace of its own, which it cannot make (%s): run it as root"
                 % os.strerror(ctypes.get_errno()))
    if os.stat("/proc/self/ns/mnt").st_ino == before:
        sys.exit("--view: unshare gave no mount namespace of its own; nothing was mounted")
    # A copy of a shared mount is a peer of the original: what is mounted on it would be seen
    # where this was started, unless made private first.
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


def view(src, argv):
    own_namespace()
    pkgs, provided = installed()
    own = owners()
    stage = closure(set(dockerfile_packages(src)) | base(pkgs), pkgs, provided)
    work = subprocess.run(["mktemp", "-d", "/tmp/trelvix-stage-XXXXXX"], capture_output=True,
                          text=True, check=True).stdout.strip()
    # The whiteouts on a tmpfs of this namespace's, which the overlays keep after it is detached.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0700", "tmpfs", work], check=True)
    for d in BIN_DIRS:
        hide = os.path.join(work, d.strip("/").replace("/", "-"))
        os.mkdir(hide)
        for name in os.listdir(d):
            path = os.path.join(d, name)
            pkg = own.get(path) or own.get(merged(path))
            if pkg is None and os.path.islink(path):
                pkg = package_of(path, own)
            if pkg not in stage:
                os.mknod(os.path.join(hide, name), 0o600 | 0o020000, os.makedev(0, 0))
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o", "ro,lowerdir=%s:%s" % (hide, d), d],
                       check=True)
    subprocess.run(["umount", "-l", work], check=True)
    os.rmdir(work)
    for d in ("/usr/local/bin", "/usr/local/sbin"):
        if os.path.isdir(d):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,mode=0755", "tmpfs", d], check=True)
    env = {k: v for k, v in os.environ.items()}
    env["PATH"] = STAGE_PATH
    os.execvpe(argv[0], argv, env)


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "--view" and sys.argv[3] == "--":
        view(sys.argv[2], sys.argv[4:])
    elif len(sys.argv) == 2:
        sys.exit(check(sys.argv[1]))
    else:
        sys.exit(__doc__)
