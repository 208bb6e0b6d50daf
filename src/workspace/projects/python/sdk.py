"""Builders of the objects a project script returns: form fields, dashboard widgets and
progress events. Each returns a plain dict; optional keys appear only when given."""

import copy
import math

__all__ = [
    "field_text", "field_select", "field_number", "field_select_linked", "field_dynamic_list",
    "stat", "table", "bars", "status", "markdown", "progress", "step", "log",
]


def _with(obj, **optional):
    for key, value in optional.items():
        if value is not None:
            obj[key] = value
    return obj


def field_text(id, label, required=False, default=""):
    return {"id": id, "type": "text", "label": label, "required": required, "default": default}


def field_select(id, label, options, default=None):
    return _with({"id": id, "type": "select", "label": label, "options": list(options)}, default=default)


def field_number(id, label, default=0, min=None, max=None):
    return _with({"id": id, "type": "number", "label": label, "default": default}, min=min, max=max)


def field_select_linked(id, label, source, options_map, required=False, placeholder=None):
    field = {"id": id, "type": "select-linked", "label": label, "source": source,
             "options_map": copy.deepcopy(dict(options_map)), "required": required}
    return _with(field, placeholder=placeholder)


def field_dynamic_list(id, label, item_fields, min=0, max=20, add_label="Ajouter"):
    return {"id": id, "type": "dynamic-list", "label": label, "item_fields": copy.deepcopy(list(item_fields)),
            "min": min, "max": max, "add_label": add_label}


def stat(label, value, delta=None, status=None):
    return _with({"type": "stat", "label": label, "value": value}, delta=delta, status=status)


def table(columns, rows, label=None):
    return _with({"type": "table", "columns": list(columns), "rows": rows}, label=label)


def bars(items, label=None):
    return _with({"type": "bars", "items": copy.deepcopy(list(items))}, label=label)


def status(label, state, detail=None):
    return _with({"type": "status", "label": label, "state": state}, detail=detail)


def markdown(content):
    return {"type": "markdown", "content": content}


def progress(value, label=None):
    number = 0
    if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value):
        number = round(value)
    return _with({"event": "progress", "value": max(0, min(100, int(number)))}, label=label)


def step(label, state="running"):
    return {"event": "step", "label": label, "state": state}


def log(line, level="info"):
    return {"event": "log", "line": line, "level": level}
