#!/usr/bin/env python3
"""Fails when a statement awaits a fallible call and drops its result.

g++ does not warn for `co_await f();` when f returns an awaitable of a
std::expected (or of an alias of one), although the same call without
co_await would be an unused-result error. This check finds such statements in
the sources: it collects every function declared to return
`awaitable<std::expected<...>>` or an awaitable of an alias of std::expected,
then reports each statement that is a bare `co_await name(...);` of one of
them. An explicit `(void)co_await ...` is taken as meant.
"""
import os
import re
import sys

ROOTS = ("ashare", "tessary", "cmd", "tests", "fuzz", "bench")
IDENT = r"[A-Za-z_]\w*"


def strip(text):
    """Blanks comments, string and character literals, keeping line breaks."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", "", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def sources(top):
    for root in ROOTS:
        for dirpath, dirs, files in os.walk(os.path.join(top, root)):
            # The check's own planted cases are run on their own.
            dirs[:] = [d for d in dirs if os.path.join(dirpath, d) != os.path.join(top, "tests", "source_checks", "planted")]
            for f in files:
                if f.endswith((".hpp", ".cpp")):
                    yield os.path.join(dirpath, f)


def matching_angle(text, i):
    """Index just past the '>' that closes the '<' at i."""
    depth = 0
    while i < len(text):
        if text[i] == "<":
            depth += 1
        elif text[i] == ">":
            depth -= 1
            if depth == 0:
                return i + 1
        elif text[i] in ";{}":
            return -1
        i += 1
    return -1


def main(top):
    texts = {path: strip(open(path, encoding="utf-8").read()) for path in sources(top)}
    fallible_types = {"expected"}
    alias = re.compile(r"using\s+(" + IDENT + r")\s*=\s*(?:std::)?expected\s*<")
    for text in texts.values():
        fallible_types.update(alias.findall(text))

    # Names declared in the file itself decide first: programs declare their
    # own command functions under the same names.
    fallible, plain = set(), set()
    local = {}
    for path, text in texts.items():
        mine = local.setdefault(path, (set(), set()))
        for m in re.finditer(r"\bawaitable\s*<", text):
            end = matching_angle(text, m.end() - 1)
            if end < 0:
                continue
            inner = text[m.end():end - 1].strip()
            head = re.match(r"(?:std::)?(" + IDENT + r")", inner)
            name = re.match(r"\s*(?:" + IDENT + r"::)*(" + IDENT + r")\s*\(", text[end:])
            if not head or not name:
                continue
            is_fallible = head.group(1) in fallible_types
            (fallible if is_fallible else plain).add(name.group(1))
            mine[0 if is_fallible else 1].add(name.group(1))

    found = []
    statement = re.compile(r"co_await\s+((?:" + IDENT + r"\s*(?:::|\.|->)\s*)*)(" + IDENT + r")\s*(?:<[^;()]*>)?\s*\(")
    for path, text in texts.items():
        for m in statement.finditer(text):
            before = text[:m.start()].rstrip()
            if re.search(r"\(\s*void\s*\)$", before):
                continue
            starts_statement = before == "" or before[-1] in ";{}:" or before[-1] == ")" or before.endswith("else")
            callee = m.group(2)
            mine_fallible, mine_plain = local[path]
            if callee in mine_fallible:
                is_fallible = True
            elif callee in mine_plain:
                is_fallible = False
            else:
                is_fallible = callee in fallible
            if not starts_statement or not is_fallible:
                continue
            # The statement must end at the call's closing parenthesis.
            depth, j = 0, m.end() - 1
            while j < len(text):
                if text[j] == "(":
                    depth += 1
                elif text[j] == ")":
                    depth -= 1
                    if depth == 0:
                        break
                j += 1
            if text[j + 1:].lstrip().startswith(";"):
                line = text.count("\n", 0, m.start()) + 1
                found.append(f"{os.path.relpath(path, top)}:{line}: the result of co_await {callee}(...) is dropped")
    for line in sorted(found):
        print(line)
    if found:
        print(f"{len(found)} awaited error value(s) dropped: use the result, or write (void)co_await where dropping it is meant")
        return 1
    print(f"no awaited error value is dropped ({len(fallible)} asynchronous fallible functions)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.getcwd()))
