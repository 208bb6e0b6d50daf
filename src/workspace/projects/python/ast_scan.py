"""Syntax-tree reading of a project script for the risk scan.

Reads the script on standard input and prints one JSON object: the imports, the calls of a
bare name or of an attribute of a bare name, and the endless-looking while loops, in
breadth-first order with their line numbers; or the parser's message on a syntax error.
The verdicts are made by the program, not here.
"""

import ast
import json
import sys


def literal_text(node):
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return node.value
    return None


def describe(node):
    line = getattr(node, "lineno", 0) or 0
    if isinstance(node, ast.Import):
        return {"kind": "import", "modules": [a.name for a in node.names], "line": line}
    if isinstance(node, ast.ImportFrom):
        return {"kind": "import_from", "module": node.module or "", "level": node.level or 0, "line": line}
    if isinstance(node, ast.Call):
        func = node.func
        if isinstance(func, ast.Name):
            mode_kw = None
            for kw in node.keywords:
                if kw.arg == "mode":
                    mode_kw = literal_text(kw.value)
            mode_arg = literal_text(node.args[1]) if len(node.args) > 1 else None
            return {"kind": "call", "name": func.id, "mode_arg": mode_arg, "mode_kw": mode_kw, "line": line}
        if isinstance(func, ast.Attribute) and isinstance(func.value, ast.Name):
            return {"kind": "call", "base": func.value.id, "attr": func.attr, "line": line}
        return None
    if isinstance(node, ast.While):
        test = node.test
        if isinstance(test, ast.Constant) and test.value is True:
            exits = any(isinstance(inner, (ast.Break, ast.Return, ast.Raise))
                        for inner in ast.walk(node) if inner is not node)
            return {"kind": "while", "has_exit": exits, "line": line}
    return None


def main():
    source = sys.stdin.buffer.read().decode("utf-8", errors="replace")
    try:
        tree = ast.parse(source)
    except SyntaxError as e:
        print(json.dumps({"syntax_error": {"message": str(e.msg or e), "line": e.lineno or 0}}))
        return
    nodes = []
    for node in ast.walk(tree):
        item = describe(node)
        if item is not None:
            nodes.append(item)
    print(json.dumps({"nodes": nodes}))


if __name__ == "__main__":
    try:
        main()
    except BaseException as e:  # noqa: BLE001 - any failure is reported, never a clean scan
        print(json.dumps({"failure": "%s: %s" % (type(e).__name__, e)}))
        sys.exit(1)
