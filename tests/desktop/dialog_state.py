#!/usr/bin/python3
"""Prints what assistive technology reads of a GTK dialog on the display.

Usage: dialog_state.py TITLE [TEXT]

With TEXT, the dialog's visible text field is first set to hold exactly TEXT,
through the same interface a screen reader's user edits it with: typed keys would
go through the X keyboard map, which has no key for most letters of a name such as
"ươ đ", and a typing tool that remaps a key for each such letter races with the
dialog reading it on a busy machine.

One JSON line about the visible top-level window titled exactly TITLE, of any
program on the accessibility bus: "rows" and "selected" of its file list, "entry"
(the text) and "entryFocused" of its visible text field, each only when the dialog
has one. Nothing at all when no such window shows. The window tests wait on this
instead of on the time a dialog takes to draw, load a folder or take keys.
"""
import json
import os
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def has(node, state):
    return node.get_state_set().contains(state)


def find(node, want, depth=0):
    """The first showing descendant (depth first) for which want() holds."""
    if depth > 40:
        return None
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None or not has(child, Atspi.StateType.SHOWING):
            continue
        if want(child):
            return child
        found = find(child, want, depth + 1)
        if found is not None:
            return found
    return None


def describe(window):
    state = {}
    files = find(window, lambda n: n.get_role() in (Atspi.Role.TABLE, Atspi.Role.TREE_TABLE))
    if files is not None:
        state["rows"] = Atspi.Table.get_n_rows(files)
        state["selected"] = Atspi.Table.get_n_selected_rows(files)
    entry = find(window, lambda n: n.get_role() == Atspi.Role.TEXT and has(n, Atspi.StateType.EDITABLE))
    if entry is not None:
        state["entry"] = Atspi.Text.get_text(entry, 0, -1)
        state["entryFocused"] = has(entry, Atspi.StateType.FOCUSED)
    return state


def set_entry(window, text):
    entry = find(window, lambda n: n.get_role() == Atspi.Role.TEXT and has(n, Atspi.StateType.EDITABLE))
    if entry is not None:
        Atspi.EditableText.set_text_contents(entry, text)


def main():
    title = sys.argv[1]
    text = sys.argv[2] if len(sys.argv) > 2 else None
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            if window is None or window.get_name() != title or not has(window, Atspi.StateType.SHOWING):
                continue
            if text is not None:
                set_entry(window, text)
            print(json.dumps(describe(window), ensure_ascii=False))
            return


if __name__ == "__main__":
    try:
        main()
    except GLib.Error:
        pass  # a program that went away while being read: nothing to say
    # At once: the accessibility library's own ending can wait on programs that are
    # busy or gone.
    sys.stdout.flush()
    os._exit(0)
